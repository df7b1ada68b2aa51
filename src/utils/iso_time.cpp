#include "utils/iso_time.h"

#include <QRegularExpression>
#include <QTimeZone>

std::optional<QDateTime> IsoTime::parse(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral(R"(^(\d{4})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)"
                       R"(( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?$)"));
    const auto match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;

    const auto number = [&](int group) { return match.capturedView(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    if (!date.isValid())
        return std::nullopt;

    int msec = 0;
    if (match.hasCaptured(7)) {
        // Keep milliseconds; finer digits are dropped, not rounded, so a
        // round trip never moves a time forward.
        const QString fraction = (match.captured(7) + QStringLiteral("00")).left(3);
        msec = fraction.toInt();
    }
    const QTime time(number(4), number(5), number(6), msec);
    if (!time.isValid())
        return std::nullopt;

    if (!match.hasCaptured(8))
        return QDateTime(date, time, Qt::LocalTime);
    if (!match.hasCaptured(9))
        return QDateTime(date, time, QTimeZone::utc());

    const int hours = number(10);
    const int minutes = match.hasCaptured(11) ? number(11) : 0;
    if (hours > 23 || minutes > 59)
        return std::nullopt;
    const int sign = match.capturedView(9) == u'-' ? -1 : 1;
    return QDateTime(date, time, QTimeZone(sign * (hours * 3600 + minutes * 60)));
}

QString IsoTime::toUtcString(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

QString IsoTime::toLocalString(const QDateTime &time)
{
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}
