#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>

#include <optional>

// Local date and time texts for the timestamps of messages and groups.
class TimeUtils
{
public:
    TimeUtils() = delete;

    // A zone-less text is taken as UTC; the result is in the machine's zone.
    static std::optional<QDateTime> parseToLocal(const QString &text);
    // "MM-dd HH:mm:ss" beside a message, or an empty text.
    static QString formatChatDateTime(const QVariant &value);
    // "yyyy-MM-dd HH:mm" on the group pages, or unknownText.
    static QString formatDateTime(const QVariant &value, const QString &unknownText);
    // The same, with the current table's "unknown" text.
    static QString formatDateTime(const QVariant &value);
};
