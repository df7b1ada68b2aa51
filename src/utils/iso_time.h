#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// ISO-8601 as the backend and the stored files use it.
class IsoTime
{
public:
    // Accepts a date with an optional time ("T" or a space), fractions of any
    // length, and "Z", "+hh", "+hhmm", "+hh:mm" or no zone (then local time).
    // Anything else, including out-of-range fields, is nullopt.
    static std::optional<QDateTime> parse(const QString &text);
    // The same text as milliseconds since the epoch. Times with "Z" or a
    // "+hh:mm" offset in the form the backend writes are read without building
    // a QDateTime, which makes ordering long lists by time cheap.
    static std::optional<qint64> toMSecsSinceEpoch(const QString &text);

    // "2024-05-01T08:30:00.000Z"
    static QString toUtcString(const QDateTime &time);
    // Local wall-clock time without a zone, "2024-05-01T16:30:00.000": the form
    // of the timestamps the application emits on the socket.
    static QString toLocalString(const QDateTime &time);
};
