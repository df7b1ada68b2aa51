/*
 * Turns timestamps, given as date-time values or as text, into local display strings. Both kinds
 * are first reduced to text by textOf(), then parseToLocal() checks the text, settles its zone and
 * converts it, and the formatters lay out the fields. Input that is null or cannot be parsed ends
 * in an empty text or the caller's substitute, not in an error.
 */
#include "utils/time_utils.h"

#include "l10n/l10n.h"
#include "utils/iso_time.h"

namespace {
QString textOf(const QVariant &value)
{
    if (value.metaType().id() == QMetaType::QDateTime)
        return IsoTime::toUtcString(value.toDateTime());
    return value.toString();
}

QString twoDigits(int value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}
} // namespace

std::optional<QDateTime> TimeUtils::parseToLocal(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    auto parsed = IsoTime::parse(text);
    if (!parsed)
        return std::nullopt;

    // The dashes of the date part do not mark a zone: a "-" counts only from
    // the eleventh character on, and a shorter text cannot carry one.
    if (text.size() < 10)
        return std::nullopt;
    // In "2024-05-01T08:00:00-03:00" the search from index 10 passes over the date's dashes at 4
    // and 7 and finds the one at 19.
    const bool hasZone
        = text.contains(QLatin1Char('Z')) || text.contains(QLatin1Char('+')) || text.indexOf(QLatin1Char('-'), 10) >= 0;
    if (!hasZone) {
        // The first parse only proved the text readable; this one, with the Z, fixes it as UTC, so
        // 08:00 shows as 16:00 on a UTC+8 machine.
        parsed = IsoTime::parse(text + QLatin1Char('Z'));
        if (!parsed)
            return std::nullopt;
    }
    return parsed->toLocalTime();
}

QString TimeUtils::formatChatDateTime(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return {};
    const auto time = parseToLocal(textOf(value));
    if (!time)
        return {};
    return twoDigits(time->date().month()) + QLatin1Char('-') + twoDigits(time->date().day()) + QLatin1Char(' ')
        + twoDigits(time->time().hour()) + QLatin1Char(':') + twoDigits(time->time().minute()) + QLatin1Char(':')
        + twoDigits(time->time().second());
}

QString TimeUtils::formatDateTime(const QVariant &value, const QString &unknownText)
{
    const auto time = value.isValid() && !value.isNull() ? parseToLocal(textOf(value)) : std::nullopt;
    if (!time)
        return unknownText;
    return QString::number(time->date().year()) + QLatin1Char('-') + twoDigits(time->date().month()) + QLatin1Char('-')
        + twoDigits(time->date().day()) + QLatin1Char(' ') + twoDigits(time->time().hour()) + QLatin1Char(':')
        + twoDigits(time->time().minute());
}

QString TimeUtils::formatDateTime(const QVariant &value)
{
    return formatDateTime(value, L10n::instance().texts()->unknown());
}
