#pragma once

#include "utils/broadcast_stream.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <optional>

class ConversationState;

// The engine's intake of the chat stream: live messages (acknowledged, and
// merged into the list in one batch 50 ms after the last), the message lists
// the server sends on request, send confirmations and status updates, and the
// records of the ids already taken that keep a message from coming in twice.
//
// Part of a ConversationEngine, working on its ConversationState (which
// outlives it); nothing reaches the list after the engine is disposed. Its
// coroutines, timer and subscription hold on to the intake itself.
class LiveMessageIntake : public QObject
{
    Q_OBJECT

public:
    explicit LiveMessageIntake(ConversationState &state);

    void subscribeToChatMessages();
    // A new subscription in place of the current one.
    void resubscribe();
    // Cancels the subscription and the pending batch.
    void stop();
    void handleChatItem(const QJsonObject &item);
    // A list the server sent on request: its new readable records are merged;
    // `type` names the list in the log of what could not be read.
    QCoro::Task<> processSyncedMessages(QJsonArray serverRecords, QString type);
    void forceClearDuplicationRecords();

    // Figures of the de-duplication records, for the diagnostics dialog.
    struct DuplicationState
    {
        int recentIds = 0; // recorded less than 10 minutes ago
        int oldIds = 0; // recorded 3 hours ago or more
        std::optional<qint64> secondsSinceLastMessage;
    };
    DuplicationState debugDuplicationState() const;

    // A live message with this id is dropped from now on.
    void markProcessed(const QString &id);
    bool hasProcessed(const QString &id) const { return m_processedMessageIds.contains(id); }
    int processedMessageIdCount() const { return int(m_processedMessageIds.size()); }
    int messageIdTimestampCount() const { return int(m_messageIdTimestamps.size()); }
    std::optional<QDateTime> lastMessageReceivedTime() const { return m_lastMessageReceivedTime; }
    qsizetype pendingCount() const { return m_pendingMessages.size(); }
    // Drops a queued live message with this id (the echo of an own send).
    void dropPending(const QString &id);

private:
    void handleIncomingMessage(const QJsonObject &item, bool isGroup);
    bool isMessageForCurrentConversation(const QJsonObject &message, bool isGroup) const;
    // Queues the conversion of a message for the batch, and acknowledges it.
    void addMessageToChat(const QString &id, const QJsonObject &record);
    void scheduleBatchUpdate();
    void processPendingMessages();
    void handleMessageList(const QJsonObject &item);
    void handleMessageSentConfirmation(const QJsonObject &item);
    void handleMessageStatusUpdate(const QJsonObject &item);

    ConversationState &m_state;
    QSet<QString> m_processedMessageIds;
    QHash<QString, QDateTime> m_messageIdTimestamps;
    QList<QJsonObject> m_pendingMessages;
    std::optional<QDateTime> m_lastMessageReceivedTime;
    QTimer m_batchTimer;
    BroadcastStream<QJsonObject>::Subscription m_chatSubscription;
};
