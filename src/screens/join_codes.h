#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Which texts the join pages accept as a join code. The group holder's join
// reads the text it is given further (a JSON object with "joinCode" and
// "groupId", or a bare code).
namespace JoinCodes {

// The code-input form of the join page: the text trimmed and in capitals.
struct TypedCode
{
    enum Verdict { Empty, WrongLength, Accepted };
    Verdict verdict;
    QString code; // when accepted
};
TypedCode typedCode(const QString &text);

// The join page's scanner: the first code of a capture, exactly as read;
// none when the capture has no code or its text is empty.
std::optional<QString> firstScannedText(const QStringList &capture);

// The scan page's rule, code by code in order: the payload
// {"type": "palimo_group_join", "joinCode": 8 characters} gives its code; a
// text that is not a JSON object and is 8 characters after trimming is the
// code itself. Case is kept.
std::optional<QString> scanPageCode(const QStringList &capture);

// The scan page's typed code: exactly 8 characters after trimming.
std::optional<QString> manualCode(const QString &text);

constexpr qsizetype kScanPageCodeLength = 8;
constexpr qsizetype kTypedCodeMinLength = 4;
constexpr qsizetype kTypedCodeMaxLength = 20;

} // namespace JoinCodes
