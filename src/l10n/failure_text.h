#pragma once

#include <QString>

#include <functional>

class AppLocalizations;

// A failure as the app reports it: the text its log line keeps, and what a
// person is told. The app's own failures log their Chinese text and show
// their key's text in the reader's table, with its arguments, read when the
// failure is shown; what the app was given (a server's words, a name, the
// network layer's description) is logged and shown as it came.
class FailureText
{
public:
    // The text of a failure in one table.
    using Reading = std::function<QString(const AppLocalizations &texts)>;

    // One of the app's own failures, e.g.
    // FailureText(QStringLiteral("群组不存在"), &AppLocalizations::groupNotFound).
    FailureText(QString logged, Reading reading);

    // A text a server sent: its refusal's "message", a reply body. Shown as
    // it came, or as the reader's text where it is one of the Chinese table's
    // (see ServiceText).
    static FailureText fromServer(QString text);
    // A name, an id, a path, or the description the network layer, the file
    // system or the platform gave: shown as it is.
    static FailureText asIs(QString text);
    // One of the app's own failures that no table has a text for: shown, where
    // a notice shows it, as logged.
    static FailureText withoutKey(QString logged);

    // "this: detail", the way a failure names what it is about.
    FailureText withDetail(const FailureText &detail) const;
    // `prefix` + this, where the prefix reads alike in every language ("Exception: ").
    FailureText prefixedBy(const QString &prefix) const;

    const QString &logText() const { return m_logged; }
    QString shown(const AppLocalizations &texts) const;
    // In the current table.
    QString shown() const;

private:
    explicit FailureText(QString shownAsLogged);

    QString m_logged;
    Reading m_reading; // none: shown as logged
};
