#pragma once

#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

class RequestAbort;

// The sends of this process that are on their way. Each holds its optimistic
// record's local id, from before the record enters the conversation until it
// is settled (sent, failed or cancelled), whichever screen started it and
// whether or not that screen is still open. So a record of this device that
// is still "sending" or "uploading" and whose id no send here holds was left
// so by a run that ended before its send did: nothing carries it any more,
// and it is failed where its conversation is read (failedUnlessCarried).
//
// Also reaches an upload's request from any screen of its conversation, so a
// cancel stops it even when the screen that started it has closed.
// Process-wide, used on the UI thread only.
class SendsInFlight
{
public:
    // A send's hold on its record's id, for as long as the object lives.
    class Hold
    {
    public:
        Hold() = default;
        ~Hold() { release(); }
        Hold(Hold &&other) noexcept;
        Hold &operator=(Hold &&other) noexcept;
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

        // The upload's request, which cancel() stops.
        void setAbort(std::shared_ptr<RequestAbort> abort);
        void release();

    private:
        friend class SendsInFlight;
        explicit Hold(QString key)
            : m_key(std::move(key))
        { }
        QString m_key;
    };

    SendsInFlight() = delete;

    // A send's record has a local id, the prefix and the epoch milliseconds,
    // until the server's id replaces it.
    static constexpr QLatin1String kTextIdPrefix { "local_" };
    static constexpr QLatin1String kFileIdPrefix { "temp_file_" };

    static Hold hold(const QString &conversationId, const QString &localId);
    static bool carries(const QString &conversationId, const QString &localId);
    // Stops the upload of the record; false when no upload here carries it.
    static bool cancel(const QString &conversationId, const QString &localId);

    // Whether a record is one of this device's sends not settled yet: its own,
    // with a send's local id, "sending" or "uploading". Any thread.
    static bool isOnItsWay(const QJsonObject &record);
    // The change that fails such a record when no send here carries it (what a
    // failed send writes); none for every other record.
    static std::optional<QJsonObject> failedUnlessCarried(const QString &conversationId, const QJsonObject &record);
};
