/*
 * Turns ISO-8601 text into times and back. A regular expression reads the accepted forms into a
 * QDateTime, while conversion to milliseconds first tries a scanner for the fixed zoned layout and
 * falls back to the expression when that refuses. Both paths drop digits finer than a millisecond,
 * so they agree on the instant.
 */
#include "utils/iso_time.h"

#include <QRegularExpression>
#include <QTimeZone>

std::optional<QDateTime> IsoTime::parse(const QString &text)
{
    // Groups 1 to 7 are year to fraction, 8 the whole zone, 9 its sign, 10 and 11 its hours and
    // minutes. The zone sits inside the optional time part, so a date alone cannot carry one.
    static const QRegularExpression pattern(
        QStringLiteral(R"(^(\d{4})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)"
                       R"(( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?$)"));
    const auto match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;

    // A group that took no part reads as 0, so a date alone means midnight.
    const auto number = [&](int group) { return match.capturedView(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    if (!date.isValid())
        return std::nullopt;

    int msec = 0;
    if (match.hasCaptured(7)) {
        // Keep milliseconds; finer digits are dropped, not rounded, so a
        // round trip never moves a time forward.
        const QString fraction = (match.captured(7) + QStringLiteral("00")).left(3);
        // Padding before the cut keeps the scale: "5" becomes "500", and "123456" becomes "123".
        msec = fraction.toInt();
    }
    const QTime time(number(4), number(5), number(6), msec);
    if (!time.isValid())
        return std::nullopt;

    if (!match.hasCaptured(8))
        return QDateTime(date, time, Qt::LocalTime);
    // A zone without a sign can only be the letter Z.
    if (!match.hasCaptured(9))
        return QDateTime(date, time, QTimeZone::utc());

    const int hours = number(10);
    const int minutes = match.hasCaptured(11) ? number(11) : 0;
    if (hours > 23 || minutes > 59)
        return std::nullopt;
    const int sign = match.capturedView(9) == u'-' ? -1 : 1;
    return QDateTime(date, time, QTimeZone(sign * (hours * 3600 + minutes * 60)));
}

namespace {
// The value of `count` digits at `at`, or -1 when one of them is no digit.
int digits(QStringView text, qsizetype at, qsizetype count)
{
    // The caller makes sure that the range lies within the text.
    int value = 0;
    for (qsizetype i = at; i < at + count; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

// "yyyy-MM-ddTHH:mm:ss", optional fraction, then "Z" or "+hh:mm"/"-hh:mm".
std::optional<qint64> zonedFastPath(QStringView text)
{
    // 19 characters of date and time plus at least one of zone; this length check must come first,
    // as it covers the fixed positions read below, text[19] included.
    if (text.size() < 20 || text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':'
        || text[16] != u':')
        return std::nullopt;
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0
        || second > 59 || !QDate::isValid(year, month, day))
        return std::nullopt;
    qsizetype at = 19;
    int msec = 0;
    if (text[at] == u'.') {
        const qsizetype start = ++at;
        while (at < text.size() && text[at] >= u'0' && text[at] <= u'9')
            ++at;
        if (at == start)
            return std::nullopt;
        // Milliseconds; finer digits are dropped, as parse() does.
        for (qsizetype i = start; i < start + 3; ++i)
            msec = msec * 10 + (i < at ? text[i].unicode() - u'0' : 0);
    }
    qint64 offsetMs = 0;
    // Empty when the text ends after the fraction; such a time has no zone and is refused below.
    const QStringView zone = text.mid(at);
    if (zone == u"Z" || zone == u"z") {
        offsetMs = 0;
    } else if (zone.size() == 6 && (zone[0] == u'+' || zone[0] == u'-') && zone[3] == u':') {
        const int offsetHours = digits(zone, 1, 2);
        const int offsetMinutes = digits(zone, 4, 2);
        if (offsetHours < 0 || offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59)
            return std::nullopt;
        offsetMs = (offsetHours * 60 + offsetMinutes) * 60000LL * (zone[0] == u'-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    constexpr qint64 kUnixEpochJulianDay = 2440588;
    const qint64 days = QDate(year, month, day).toJulianDay() - kUnixEpochJulianDay;
    // Local time is UTC plus the offset, so the offset is taken away: 1970-01-01T08:00:00+08:00
    // gives 28800000 - 28800000 = 0.
    return days * 86400000LL + ((hour * 60LL + minute) * 60 + second) * 1000 + msec - offsetMs;
}
} // namespace

std::optional<qint64> IsoTime::toMSecsSinceEpoch(const QString &text)
{
    // An empty result only means another layout, such as a missing zone or surrounding spaces, so
    // parse() still decides.
    if (std::optional<qint64> fast = zonedFastPath(text))
        return fast;
    if (std::optional<QDateTime> time = parse(text))
        return time->toMSecsSinceEpoch();
    return std::nullopt;
}

QString IsoTime::toUtcString(const QDateTime &time)
{
    // The conversion must precede the formatting, because the Z is appended as plain text.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

QString IsoTime::toLocalString(const QDateTime &time)
{
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}
