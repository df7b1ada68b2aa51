#pragma once

#include "storage/delivery_state.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>

class PreferencesStore;

// The keys of a conversation's record that its readers share.
namespace MessageRecordKeys {
inline constexpr QLatin1String kId { "id" };
inline constexpr QLatin1String kFileName { "fileName" };
inline constexpr QLatin1String kFileUrl { "fileUrl" };
inline constexpr QLatin1String kIsMe { "isMe" };
inline constexpr QLatin1String kStatus { "status" };
} // namespace MessageRecordKeys

// The rules of a conversation's records: the message time in its stored form,
// file type words, file URL completion, the delivery state's stored text, this
// device's own records and the conversion of a server record into the record a
// conversation holds.
class MessageRecord
{
public:
    MessageRecord() = delete;

    // ISO-8601 in UTC with milliseconds, and microseconds when the instant has
    // any: "2024-05-01T08:00:00.000Z", "2024-05-01T08:00:00.123456Z". A text
    // without a zone is read as UTC; an unreadable text gives `now`.
    static QString normalizeTimestamp(const QString &text, const QDateTime &now);
    // Microseconds since the epoch of a timestamp text; nullopt when unreadable.
    static std::optional<qint64> timeKey(const QString &text);
    // The time a stored record sorts by: its "timestamp", else (a record still
    // in the backend's form) its "createdAt", when readable.
    static std::optional<qint64> sortKey(const QJsonObject &record);

    // "image", "video", "audio", "document" or "other".
    static QString fileType(const std::optional<QString> &fileName);
    // A "/api/..." path below the server root; anything else as it is.
    static QString completeFileUrl(const QString &fileUrl, const QUrl &serverRoot);

    // The delivery state a record's "status" names: Unknown for a value that is
    // no text or a text no state stores (a server's own word).
    static DeliveryState::Value deliveryState(const QJsonValue &status);
    // The text a record stores for a state ("sending", "uploading", "sent",
    // "read", "failed", "cancelled"); empty for Unknown, which nothing writes.
    static QString statusText(DeliveryState::Value state);

    // This device's server id: the "id" of the preference "server_device_data".
    static std::optional<QString> ownDeviceId(const PreferencesStore &preferences);
    // A server record sent by this device (without a known id: one that names
    // no sender; a sender's id that is neither text nor a number names none).
    static bool isOwn(const QJsonObject &serverRecord, const std::optional<QString> &ownDeviceId);

    enum class Source {
        // Every path but the reconnect refresh.
        Standard,
        // Also takes "text" for "content" and "timestamp" for "createdAt"; status always "sent".
        ReconnectRefresh,
    };
    // What keeps a server record from being read: "id" when it has no id (text
    // or a number), else its time key ("createdAt", or the refresh's
    // "timestamp" in its place) when that holds anything but text; absent and
    // null values are none. Empty when the record can be read: any other key
    // of another kind than the backend gives it costs that key alone.
    static QString unreadableKey(const QJsonObject &serverRecord, Source source = Source::Standard);
    // The conversation's record of a server record: id, text, fileType,
    // fileName, fileUrl, fileSize, timestamp, isMe, status, sourceDeviceId.
    // An optional key of another kind reads as absent (the status as "sent"),
    // except a "fileSize" text that holds a whole number, read as that number.
    // nullopt when the record cannot be read (unreadableKey).
    static std::optional<QJsonObject> fromServer(const QJsonObject &serverRecord,
        const std::optional<QString> &ownDeviceId, const QDateTime &now, Source source = Source::Standard);
    // A stored record that the start-up catch-up wrote in the backend's form
    // ("content"/"createdAt", no "timestamp" or "isMe").
    static bool isBackendForm(const QJsonObject &record);
    // A stored record in the backend's form that no conversion can read
    // (unreadableKey): earlier versions stored such records as they came.
    static bool isUnreadableBackendForm(const QJsonObject &record);
};
