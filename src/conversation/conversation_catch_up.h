#pragma once

#include "api/chat_service.h"
#include "storage/server_batch.h"

#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <memory>
#include <optional>

class ConversationDocument;
class ConversationLoader;
class FileCache;
class ConversationState;
class LiveMessageIntake;

// The engine's catch-up with the server: the REST pass on open, the steps
// after a reconnection, the resync when the live stream has fallen silent
// (the 120 s health check) and the pages of older history, with the socket
// requests that ask the server to send again what was missed.
//
// Part of a ConversationEngine: works on its ConversationState, reloads
// through its loader and records what it took with its live intake (all
// three outlive it). A reply that arrives after the engine is gone or
// disposed changes nothing; its coroutines hold on to the catch-up itself.
class ConversationCatchUp : public QObject
{
    Q_OBJECT

public:
    ConversationCatchUp(
        ConversationState &state, ConversationLoader &loader, LiveMessageIntake &intake, ChatService chat);

    bool isLoadingMore() const { return m_isLoadingMore; }
    bool hasMoreHistory() const { return m_hasMoreHistory; }

    QCoro::Task<> syncLatestMessages();
    QCoro::Task<> handleWebSocketReconnected();
    QCoro::Task<> performReconnectMessageSync();
    void requestOfflineMessageSync();
    QCoro::Task<> forceRefreshCurrentConversation();
    void requestMissedMessages();
    QCoro::Task<> loadMoreHistoryTask();
    void startConnectionHealthCheck();
    void checkWebSocketHealth();
    QCoro::Task<> performWebSocketReconnectSync();
    void requestWebSocketCompleteSync();
    void stop();

private:
    // The conversation's id for requests: the group or the peer; empty when unknown.
    QString requestTargetId() const;
    QCoro::Task<RestResult<MessageListResponse>> fetchLatest(int limit, std::optional<QString> before = {});
    void attemptWebSocketRecovery();
    // A send an earlier run left on their way that the backend took, settled;
    // for a file, its address (completed), the device's own copy and its name.
    struct SettledSend
    {
        QString url;
        QString path;
        QString name;
    };
    // Settles the sends an earlier run left on their way that the device's own
    // records in `fetched` are (OwnSendMatch); one entry for each.
    QList<SettledSend> settleSendsLeftBehind(
        ConversationDocument &document, const QList<ServerBatch::Record> &fetched, const std::optional<QString> &ownId);
    // Indexes each settled file's own copy as the cached file of its URL; the
    // store's cache outlives the engine, so this goes on once the engine is gone.
    static QCoro::Task<> indexSettledFiles(FileCache &cache, QList<SettledSend> files);
    // A history page without one readable record: its oldest readable time
    // anchors the next page. False when it names none older than the anchor.
    bool rememberUnreadablePage(const QJsonArray &page);

    ConversationState &m_state;
    ConversationLoader &m_loader;
    LiveMessageIntake &m_intake;
    // Shared with the requests in flight, which may outlive the engine.
    std::shared_ptr<ChatService> m_chat;
    bool m_connectionStale = false;
    bool m_isLoadingMore = false;
    bool m_hasMoreHistory = true;
    // The oldest time of the last history page that held nothing readable.
    std::optional<qint64> m_unreadablePageTime;
    QString m_unreadablePageBefore;
    QTimer m_healthTimer;
};
