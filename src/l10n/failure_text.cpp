/*
 * Each failure pairs a log text fixed at construction with an optional function that makes the
 * shown text from a table given later. withDetail() and prefixedBy() build both sides in parallel
 * and capture copies of their parts, so a combined failure outlives them and resolves recursively.
 */
#include "l10n/failure_text.h"

#include "l10n/l10n.h"
#include "l10n/service_text.h"

FailureText::FailureText(QString logged, Reading reading)
    : m_logged(std::move(logged))
    , m_reading(std::move(reading))
{
    Q_ASSERT(m_reading);
}

FailureText::FailureText(QString shownAsLogged)
    : m_logged(std::move(shownAsLogged))
{ }

FailureText FailureText::fromServer(QString text)
{
    // The lambda needs its own copy: arguments are evaluated in no fixed order, so capturing
    // `text` beside the move could catch it already emptied.
    const QString sent = text;
    return FailureText(std::move(text),
        [sent](const AppLocalizations &texts) { return ServiceText::chinese().translate(sent, texts); });
}

FailureText FailureText::asIs(QString text)
{
    return FailureText(std::move(text));
}

FailureText FailureText::withoutKey(QString logged)
{
    return FailureText(std::move(logged));
}

FailureText FailureText::withDetail(const FailureText &detail) const
{
    const QString separator = QStringLiteral(": ");
    return FailureText(
        m_logged + separator + detail.m_logged, [head = *this, separator, detail](const AppLocalizations &texts) {
            return head.shown(texts) + separator + detail.shown(texts);
        });
}

FailureText FailureText::prefixedBy(const QString &prefix) const
{
    return FailureText(prefix + m_logged,
        [prefix, rest = *this](const AppLocalizations &texts) { return prefix + rest.shown(texts); });
}

QString FailureText::shown(const AppLocalizations &texts) const
{
    return m_reading ? m_reading(texts) : m_logged;
}

QString FailureText::shown() const
{
    return shown(*L10n::instance().texts());
}
