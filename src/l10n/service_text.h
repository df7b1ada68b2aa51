#pragma once

#include <QHash>
#include <QList>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QRegularExpression>
#include <QString>

#include <optional>

class AppLocalizations;

// The texts a server sends (a refusal's "message", a reply body) for
// FailureText::fromServer: a backend that speaks Chinese may send one of the
// app's own table texts, which a person then reads in their language. The app's
// own failures never come here; they name their key (FailureText). The Chinese
// table is the catalogue: a text equal to one of its texts is that key's text
// in the other table, a text its pattern matches (a key with arguments) is
// that key's text with the arguments found. A text joined from a head and a
// detail ("加入群组失败: ...") is read head and detail apart, each the same way.
// Anything else stays as it is.
class ServiceText
{
public:
    // The catalogue of the Chinese table, built on first use.
    static const ServiceText &chinese();

    explicit ServiceText(const AppLocalizations &source);

    // `text` in the language of `target`. Into the source's own table every
    // text comes back unchanged.
    QString translate(const QString &text, const AppLocalizations &target) const;

private:
    struct Pattern
    {
        QRegularExpression expression;
        QMetaMethod method;
        // For each argument of the method, the capture that holds it (0: none).
        QList<int> captures;
        qsizetype literalLength = 0;
    };

    // The pattern of a text with arguments; none when its fixed part holds no Chinese.
    static std::optional<Pattern> patternOf(const QMetaMethod &method, const AppLocalizations &source);
    QString translateWhole(const QString &text, const AppLocalizations &target) const;
    QString fill(const Pattern &pattern, const QRegularExpressionMatch &match, const AppLocalizations &target) const;

    QHash<QString, QMetaProperty> m_fixed;
    QList<Pattern> m_patterns; // the most specific (longest fixed part) first
};
