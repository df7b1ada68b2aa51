// The engine's intake of the chat stream: what each item does, the 50 ms
// batch of live messages, and the records of the ids already taken.
#include "conversation/live_message_intake.h"

#include "config/delay_scale.h"
#include "conversation/conversation_state.h"
#include "realtime/websocket_service.h"
#include "storage/message_record.h"
#include "storage/server_batch.h"
#include "utils/json_id.h"
#include "utils/lifetime_guard.h"

#include <QJsonArray>

#include <algorithm>

using namespace std::chrono_literals;
using MessageRecordKeys::kStatus;

namespace {
constexpr auto kBatchDelay = 50ms;

// A list, confirmation or status item's key: at the top level (the generic
// "message" event), else under "data" (the dedicated socket events).
QJsonValue itemValue(const QJsonObject &item, QLatin1String key)
{
    // A null at the top level counts as missing, so a value under "data" still wins over it. When
    // neither place has the key, the result is undefined, and the callers' type or emptiness
    // checks drop the item.
    const QJsonValue top = item.value(key);
    if (!top.isUndefined() && !top.isNull())
        return top;
    return item.value(QLatin1String("data")).toObject().value(key);
}
} // namespace

LiveMessageIntake::LiveMessageIntake(ConversationState &state)
    : m_state(state)
{
    m_batchTimer.setSingleShot(true);
    connect(&m_batchTimer, &QTimer::timeout, this, [this] { processPendingMessages(); });
}

void LiveMessageIntake::stop()
{
    m_chatSubscription.cancel();
    m_batchTimer.stop();
}

// The set decides whether a live message is a duplicate; the timestamps only feed the diagnostics.
// Both must be filled and cleared together, or the figures stop matching the set.
void LiveMessageIntake::markProcessed(const QString &id)
{
    m_processedMessageIds.insert(id);
    m_messageIdTimestamps.insert(id, m_state.now());
}

void LiveMessageIntake::dropPending(const QString &id)
{
    m_pendingMessages.removeIf([&id](const QJsonObject &queued) { return idOf(queued) == id; });
}

void LiveMessageIntake::subscribeToChatMessages()
{
    m_chatSubscription
        = m_state.socket().onChatMessage().listen(this, [this](const QJsonObject &item) { handleChatItem(item); });
}

void LiveMessageIntake::resubscribe()
{
    // The old subscription is cancelled first, so that no item is handled twice.
    m_chatSubscription.cancel();
    subscribeToChatMessages();
}

void LiveMessageIntake::handleChatItem(const QJsonObject &item)
{
    if (!m_state.alive())
        return;
    const QString type = item.value(QLatin1String("type")).toString();
    if (type == QLatin1String("new_private_message"))
        handleIncomingMessage(item, false);
    else if (type == QLatin1String("new_group_message"))
        handleIncomingMessage(item, true);
    else if (type == QLatin1String("recent_messages") || type == QLatin1String("offline_messages")
        || type == QLatin1String("group_messages_synced") || type == QLatin1String("private_messages_synced")
        || type == QLatin1String("sync_group_messages_response")
        || type == QLatin1String("sync_private_messages_response"))
        handleMessageList(item);
    else if (type == QLatin1String("message_sent_confirmation")
        || type == QLatin1String("group_message_sent_confirmation"))
        handleMessageSentConfirmation(item);
    else if (type == QLatin1String("message_status_updated"))
        handleMessageStatusUpdate(item);
}

void LiveMessageIntake::handleIncomingMessage(const QJsonObject &item, bool isGroup)
{
    const QJsonValue messageValue = item.value(QLatin1String("message"));
    if (!messageValue.isObject())
        return;
    const QJsonObject message = messageValue.toObject();
    // Set before the duplicate check, so a repeated or unreadable message still counts as a sign
    // that the stream is delivering.
    m_lastMessageReceivedTime = m_state.now();
    // A backend may number its messages: the id is taken in its text form,
    // as the catch-up and every other reader take it.
    if (m_processedMessageIds.contains(idOf(message)))
        return;
    // One that cannot be read is not taken as seen: a catch-up pass can still bring it.
    const QList<ServerBatch::Record> read = ServerBatch::read(QList<QJsonObject> { message }, m_state.ownDeviceId(),
        m_state.now(), item.value(QLatin1String("type")).toString());
    if (read.isEmpty())
        return;
    // Marked before the conversation is checked: a message for another conversation is remembered
    // here too, but is neither queued nor acknowledged by this intake.
    markProcessed(read.first().id);
    if (!isMessageForCurrentConversation(message, isGroup))
        return;
    addMessageToChat(read.first().id, read.first().converted);
}

bool LiveMessageIntake::isMessageForCurrentConversation(const QJsonObject &message, bool isGroup) const
{
    // An empty target id is refused first, so two empty ids never count as a match.
    if (isGroup)
        return m_state.target().isGroup && !m_state.target().groupId.isEmpty()
            && JsonId::text(message.value(QLatin1String("groupId"))) == m_state.target().groupId;
    if (m_state.target().isGroup || m_state.target().peerId.isEmpty())
        return false;
    // Either end may be the peer: the source for a message received from it, the target for one
    // sent to it, for example from another device.
    return JsonId::text(message.value(QLatin1String("sourceDeviceId"))) == m_state.target().peerId
        || JsonId::text(message.value(QLatin1String("targetDeviceId"))) == m_state.target().peerId;
}

void LiveMessageIntake::addMessageToChat(const QString &id, const QJsonObject &record)
{
    // Already listed, or already waiting for the batch: acknowledged, not added twice.
    const bool listed = (m_state.document() && m_state.document()->contains(id))
        || std::any_of(m_pendingMessages.cbegin(), m_pendingMessages.cend(),
            [&id](const QJsonObject &queued) { return idOf(queued) == id; });
    if (!listed) {
        m_pendingMessages.append(record);
        scheduleBatchUpdate();
    }
    // Sent for duplicates as well, since the server may be repeating a message whose first
    // acknowledgement it did not get.
    m_state.socket().sendMessageReceived(id);
}

void LiveMessageIntake::scheduleBatchUpdate()
{
    // Starting a running timer begins its wait again. With an unscaled delay, messages at 0, 30
    // and 60 ms are merged together at 110 ms.
    m_batchTimer.start(DelayScale::scaled(kBatchDelay));
}

void LiveMessageIntake::processPendingMessages()
{
    if (m_pendingMessages.isEmpty() || !m_state.alive())
        return;
    if (!m_state.document()) {
        // The list is still being read: the batch waits for it.
        scheduleBatchUpdate();
        return;
    }
    // Asked before the insertion, while the reader's position still refers to the old end of the
    // list.
    const bool follow = m_state.followsTheEnd();
    // The queue is emptied before the merge, so anything queued while the calls below run belongs
    // to the next batch and is not lost or inserted twice.
    const QList<QJsonObject> taken = std::exchange(m_pendingMessages, {});
    const QList<QJsonObject> inserted = m_state.insertOwnRecords(*m_state.document(), taken);
    m_state.requestAutoDownloads(inserted);
    m_state.save();
    emit m_state.liveBatchMerged(int(inserted.size()));
    if (follow && m_state.listLaidOut())
        emit m_state.jumpToEndRequested();
}

void LiveMessageIntake::handleMessageList(const QJsonObject &item)
{
    const QJsonValue messages = itemValue(item, QLatin1String("messages"));
    if (!messages.isArray() || messages.toArray().isEmpty())
        return;
    processSyncedMessages(messages.toArray(), item.value(QLatin1String("type")).toString());
}

// Merges a requested list straight into the document, without the batch timer or acknowledgements.
// Its ids go to the known ids and not to the processed ones, so a live copy arriving later is
// stopped by the document check in addMessageToChat().
QCoro::Task<> LiveMessageIntake::processSyncedMessages(QJsonArray serverRecords, QString type)
{
    const LifetimeGuard self(this);
    const std::shared_ptr<ConversationDocument> document = co_await m_state.openDocument();
    // The guard is tested first, because m_state may only be read while the intake still exists.
    if (!self || !m_state.alive() || !document)
        co_return;
    const std::optional<QString> ownId = m_state.ownDeviceId();
    const QList<ServerBatch::Record> readable = ServerBatch::read(serverRecords, ownId, m_state.now(), type);
    // An empty document, no known ids and at least one own record in the list together mean that
    // this device has lost its history. Own records are then restored with the rest: a list with
    // one own and one peer message gives two records here, but only the peer's in the usual case.
    const bool reinstall = document->isEmpty() && !m_state.hasKnownIds() && ownId
        && std::any_of(readable.cbegin(), readable.cend(),
            [&ownId](const ServerBatch::Record &record) { return MessageRecord::isOwn(record.received, ownId); });
    QList<QJsonObject> batch;
    for (const ServerBatch::Record &record : readable) {
        if (!reinstall && MessageRecord::isOwn(record.received, ownId))
            continue;
        // The two checks differ: an id that is known but no longer in the document, such as that
        // of a removed message, stays out and is not brought back by a sync.
        if (!m_state.isKnownId(record.id) && !document->contains(record.id))
            batch.append(record.converted);
    }
    if (batch.isEmpty())
        co_return;
    // Known from now on: each is in the conversation.
    const QList<QJsonObject> inserted = m_state.insertOwnRecords(*document, batch);
    // Only what was really inserted becomes known, not the whole batch.
    for (const QJsonObject &record : inserted)
        m_state.addKnownId(idOf(record));
    m_state.requestAutoDownloads(inserted);
    co_await document->save();
}

void LiveMessageIntake::handleMessageSentConfirmation(const QJsonObject &item)
{
    const QString id = JsonId::text(itemValue(item, QLatin1String("messageId")));
    // A confirmation without a usable id changes nothing.
    if (!id.isEmpty())
        m_state.updateRecord(id, QJsonObject { { kStatus, MessageRecord::statusText(DeliveryState::Sent) } });
}

void LiveMessageIntake::handleMessageStatusUpdate(const QJsonObject &item)
{
    const QString id = JsonId::text(itemValue(item, QLatin1String("messageId")));
    // Kept as the server wrote it: a state this app does not know draws nothing.
    const QJsonValue status = itemValue(item, kStatus);
    if (!id.isEmpty() && status.isString())
        m_state.updateRecord(id, QJsonObject { { kStatus, status } });
}

// Lets ids that were already processed in again. Messages still in the document or the queue are
// not doubled, because addMessageToChat() looks there as well.
void LiveMessageIntake::forceClearDuplicationRecords()
{
    if (!m_state.alive())
        return;
    m_processedMessageIds.clear();
    m_messageIdTimestamps.clear();
    resubscribe();
}

LiveMessageIntake::DuplicationState LiveMessageIntake::debugDuplicationState() const
{
    DuplicationState state;
    const QDateTime current = m_state.now();
    for (const QDateTime &recorded : m_messageIdTimestamps) {
        const qint64 seconds = recorded.secsTo(current);
        // Each comparison adds 0 or 1. An id recorded 540 seconds ago is recent, one at 7200
        // seconds counts in neither figure, and one at exactly 10800 seconds is old.
        state.recentIds += seconds < 10 * 60;
        state.oldIds += seconds >= 3 * 3600;
    }
    if (m_lastMessageReceivedTime)
        state.secondsSinceLastMessage = m_lastMessageReceivedTime->secsTo(current);
    return state;
}
