/*
 * Keeps one table for the process, from a conversation and local id to the upload's request.
 * hold() enters a send, setAbort() adds its request, and the Hold's release or destruction takes
 * it out. carries() asks only whether the entry exists, while cancel() also needs a request in it.
 */
#include "conversation/sends_in_flight.h"

#include "net/request_abort.h"
#include "storage/message_record.h"
#include "utils/json_id.h"

#include <QHash>

#include <utility>

namespace {
// Held ids by conversation and local id, with the upload's request where there is one.
QHash<QString, std::shared_ptr<RequestAbort>> &held()
{
    static QHash<QString, std::shared_ptr<RequestAbort>> sends;
    return sends;
}

QString keyOf(const QString &conversationId, const QString &localId)
{
    // The line break between the parts keeps pairs such as "a", "bc" and "ab", "c" from sharing a
    // key.
    return conversationId + QLatin1Char('\n') + localId;
}
} // namespace

SendsInFlight::Hold::Hold(Hold &&other) noexcept
    : m_key(std::exchange(other.m_key, QString()))
{ }

SendsInFlight::Hold &SendsInFlight::Hold::operator=(Hold &&other) noexcept
{
    if (this != &other) {
        // The entry held so far goes first; overwriting its key would leave it in the table for
        // good.
        release();
        m_key = std::exchange(other.m_key, QString());
    }
    return *this;
}

void SendsInFlight::Hold::setAbort(std::shared_ptr<RequestAbort> abort)
{
    // An empty key means nothing is held, and inserting then would add an entry that no Hold
    // removes.
    if (!m_key.isEmpty())
        held().insert(m_key, std::move(abort));
}

void SendsInFlight::Hold::release()
{
    // The key is cleared along with the entry, so the destructor after an explicit release() does
    // nothing.
    if (!m_key.isEmpty())
        held().remove(std::exchange(m_key, QString()));
}

SendsInFlight::Hold SendsInFlight::hold(const QString &conversationId, const QString &localId)
{
    QString key = keyOf(conversationId, localId);
    // The null request already counts as carried, but cancel() answers false until setAbort()
    // replaces it.
    held().insert(key, nullptr);
    return Hold(std::move(key));
}

bool SendsInFlight::carries(const QString &conversationId, const QString &localId)
{
    return held().contains(keyOf(conversationId, localId));
}

bool SendsInFlight::cancel(const QString &conversationId, const QString &localId)
{
    // value() gives null both for an unknown key and for a send without a request. The copied
    // pointer keeps the request alive through abort(), even if that releases the Hold.
    const std::shared_ptr<RequestAbort> abort = held().value(keyOf(conversationId, localId));
    if (!abort)
        return false;
    abort->abort();
    return true;
}

bool SendsInFlight::isOnItsWay(const QJsonObject &record)
{
    const DeliveryState::Value state = MessageRecord::deliveryState(record.value(MessageRecordKeys::kStatus));
    const QString id = idOf(record);
    // A missing or non-boolean flag does not equal true, so such a record is not taken as this
    // device's own.
    return record.value(MessageRecordKeys::kIsMe) == QJsonValue(true)
        && (state == DeliveryState::Sending || state == DeliveryState::Uploading)
        && (id.startsWith(kTextIdPrefix) || id.startsWith(kFileIdPrefix));
}

std::optional<QJsonObject> SendsInFlight::failedUnlessCarried(const QString &conversationId, const QJsonObject &record)
{
    if (!isOnItsWay(record) || carries(conversationId, idOf(record)))
        return std::nullopt;
    return QJsonObject { { MessageRecordKeys::kStatus, MessageRecord::statusText(DeliveryState::Failed) },
        { QStringLiteral("isTemporary"), false } };
}
