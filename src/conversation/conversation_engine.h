#pragma once

#include "conversation/conversation_model.h"
#include "api/chat_service.h"
#include "storage/conversation_document.h"
#include "realtime/websocket_manager.h"
#include "utils/broadcast_stream.h"
#include "utils/clock.h"

#include <QCache>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <memory>
#include <optional>

class LocalStorageService;
class PreferencesStore;
class WebSocketService;

// Which conversation an engine shows: the storage id ("group_" + group id),
// and the group or the peer device the requests name.
struct ConversationTarget
{
    QString id;
    bool isGroup = true;
    QString groupId; // groupData's id
    QString peerId; // deviceData's id, for a device-to-device conversation

    // From a ConversationRecord map ("id", "type", "groupData", "deviceData").
    static ConversationTarget fromRecord(const QVariantMap &conversation);
};

// The working core of one open conversation: it opens the conversation's
// shared document (repairing what the load finds), catches up with the server
// on open, after a reconnection, when the live stream falls silent and when
// older history is asked for, and takes in the live messages, lists,
// confirmations and status updates of the chat stream. The list itself is the
// document, shown through `model()`.
//
// Sending and downloads plug in through the seams below: appendOptimistic(),
// settleOwnSend(), updateRecord(), recordProcessedId(), the URL cache and the
// autoDownloadRequested() signal.
//
// After dispose() (or destruction) nothing it started changes anything:
// timers and subscriptions stop, and replies that arrive later are dropped.
class ConversationEngine : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("An engine belongs to a conversation")
    Q_PROPERTY(ConversationModel *model READ model CONSTANT)
    Q_PROPERTY(bool isLoadingMore READ isLoadingMore NOTIFY isLoadingMoreChanged)
    Q_PROPERTY(bool hasMoreHistory READ hasMoreHistory NOTIFY hasMoreHistoryChanged)
    Q_PROPERTY(bool connected READ wasConnected NOTIFY connectedChanged)

public:
    struct Services
    {
        LocalStorageService &storage;
        WebSocketService &socket;
        // The connection's state changes (WebSocketManager::onConnectionStateChanged).
        BroadcastStream<ConnectionState> &connectionStates;
        PreferencesStore &preferences;
        ChatService chat;
        QUrl serverRoot;
        Clock clock = systemClock();
    };
    // The application's services (the single instances and the settings' addresses).
    static Services applicationServices();

    ConversationEngine(ConversationTarget target, Services services, QObject *parent = nullptr);
    ~ConversationEngine() override;

    // The screen has opened: loads, and starts the listeners and timers.
    void start();
    // The screen has closed: stops every timer and subscription.
    void dispose();
    bool isDisposed() const { return m_disposed; }

    const ConversationTarget &target() const { return m_target; }
    ConversationModel *model() { return &m_model; }
    // Null until the first load has opened it.
    const std::shared_ptr<ConversationDocument> &document() const { return m_document; }
    bool isLoadingMore() const { return m_isLoadingMore; }
    bool hasMoreHistory() const { return m_hasMoreHistory; }
    bool wasConnected() const { return m_wasConnected; }
    bool initialScrollDone() const { return m_initialScrollDone; }
    void setInitialScrollDone(bool done) { m_initialScrollDone = done; }

    // The view reports where the list stands: whether it is laid out and how
    // far (pixels) its position is from the end.
    Q_INVOKABLE void setScrollState(bool laidOut, qreal distanceToEnd);

    // --- Local store -----------------------------------------------------------
    // Opens the document (first time), converts records stored in the backend's
    // form, repairs file paths, seeds the URL cache; saves when it changed anything.
    QCoro::Task<> loadLocalMessages();
    QCoro::Task<> saveMessages();
    // Attaches cached local copies to file records that lack them.
    void forceRefreshFileStates();
    // Attaches a local copy to the record with this id (a finished download).
    void updateMessageFilePath(const QString &id, const QString &localPath);
    void addToCache(const QString &fileUrl, const QString &localPath);
    std::optional<QString> getFromCache(const QString &fileUrl);

    // --- Catch-up ---------------------------------------------------------------
    QCoro::Task<> syncLatestMessages();
    QCoro::Task<> handleWebSocketReconnected();
    QCoro::Task<> performReconnectMessageSync();
    void requestOfflineMessageSync();
    QCoro::Task<> forceRefreshCurrentConversation();
    void requestMissedMessages();
    Q_INVOKABLE void loadMoreHistory();
    QCoro::Task<> loadMoreHistoryTask();
    void checkWebSocketHealth();
    QCoro::Task<> performWebSocketReconnectSync();
    void requestWebSocketCompleteSync();

    // --- Live messages -------------------------------------------------------------
    void handleChatItem(const QJsonObject &item);
    QCoro::Task<> processSyncedMessages(QList<QJsonObject> serverRecords, QString type);
    Q_INVOKABLE void forceClearDuplicationRecords();
    // Figures of the live de-duplication records, for the diagnostics dialog.
    struct DuplicationState
    {
        int recentIds = 0; // recorded less than 10 minutes ago
        int oldIds = 0; // recorded 3 hours ago or more
        std::optional<qint64> secondsSinceLastMessage;
    };
    DuplicationState debugDuplicationState() const;
    // The sizes of the two de-duplication records and the last live arrival.
    int processedMessageIdCount() const { return int(m_processedMessageIds.size()); }
    int messageIdTimestampCount() const { return int(m_messageIdTimestamps.size()); }
    std::optional<QDateTime> lastMessageReceivedTime() const { return m_lastMessageReceivedTime; }

    // --- Seams for sending, downloads and the view -----------------------------------
    // Appends an optimistic record of a send at the end of the list and saves.
    bool appendOptimistic(const QJsonObject &record);
    // The server accepted the send of the optimistic record `localId` as
    // `serverId`: the record takes the server id and `changes`, and an echo of
    // it that arrived first (queued or listed) is dropped, so one record remains.
    bool settleOwnSend(const QString &localId, const QString &serverId, const QJsonObject &changes = {});
    // Changes keys of one record (null removes a key); false when no record has the id.
    bool updateRecord(const QString &id, const QJsonObject &changes);
    // A live message with this id is dropped from now on (an own send's id).
    void recordProcessedId(const QString &id);

    bool hasProcessed(const QString &id) const { return m_processedMessageIds.contains(id); }
    qsizetype pendingCount() const { return m_pendingMessages.size(); }

signals:
    void isLoadingMoreChanged();
    void hasMoreHistoryChanged();
    void connectedChanged();
    // The first load has opened the conversation's document.
    void documentOpened();
    // A record received from another device that carries a file, for the download queue.
    void autoDownloadRequested(const QJsonObject &record);
    // The list should jump (no animation) to its end.
    void jumpToEndRequested();
    // The first scroll to the newest message is due.
    void initialScrollRequested();
    // A notice for the view: kind is "success", "warning" or "error"; the
    // history failure carries the retry action.
    void noticeRequested(const QString &kind, const QString &text, int durationMs, bool offersHistoryRetry);
    // The batch of live messages was merged (count records).
    void liveBatchMerged(int count);

private:
    bool alive() const { return !m_disposed; }
    // The conversation's id for requests: the group or the peer; empty when unknown.
    QString requestTargetId() const;
    QCoro::Task<RestResult<MessageListResponse>> fetchLatest(int limit, std::optional<QString> before = {});
    QDateTime now() const { return m_clock(); }
    void markProcessed(const QString &id);
    void subscribeToChatMessages();
    void startConnectionHealthCheck();
    void onConnectionState(ConnectionState state);
    void attemptWebSocketRecovery();
    void handleIncomingMessage(const QJsonObject &item, bool isGroup);
    bool isMessageForCurrentConversation(const QJsonObject &message, bool isGroup) const;
    void addMessageToChat(const QJsonObject &message);
    void scheduleBatchUpdate();
    void processPendingMessages();
    void handleMessageList(const QJsonObject &item);
    void handleMessageSentConfirmation(const QJsonObject &item);
    void handleMessageStatusUpdate(const QJsonObject &item);
    QList<QJsonObject> insertOwnRecords(ConversationDocument &document, const QList<QJsonObject> &records);
    void requestAutoDownloads(const QList<QJsonObject> &records);
    // Records other writers inserted into the document while it was shown.
    void onDocumentRowsInserted(qsizetype first, qsizetype last);
    void convertForeignRecords();
    void checkForNewSharedFiles();
    QString cacheDirectory() const;

    ConversationTarget m_target;
    LocalStorageService &m_storage;
    WebSocketService &m_socket;
    BroadcastStream<ConnectionState> &m_connectionStates;
    PreferencesStore &m_preferences;
    // Shared with the requests in flight, which may outlive the engine.
    std::shared_ptr<ChatService> m_chat;
    QUrl m_serverRoot;
    Clock m_clock;

    std::shared_ptr<ConversationDocument> m_document;
    ConversationModel m_model;
    // Set while the engine itself inserts into the document.
    bool m_ownInsert = false;
    QSet<QString> m_foreignIds;

    // Ids the catch-up passes recorded that the document may not hold (a record
    // without id counts as "null"); the document's own ids are known by its index.
    QSet<QString> m_knownMessageIds;
    QSet<QString> m_processedMessageIds;
    QHash<QString, QDateTime> m_messageIdTimestamps;
    QList<QJsonObject> m_pendingMessages;
    std::optional<QDateTime> m_lastMessageReceivedTime;
    std::optional<QDateTime> m_lastDisconnectTime;
    bool m_wasConnected = false;
    bool m_connectionStale = false;
    bool m_isLoadingMore = false;
    bool m_hasMoreHistory = true;
    bool m_initialScrollDone = false;
    bool m_listLaidOut = false;
    qreal m_distanceToEnd = 0;
    bool m_started = false;
    bool m_disposed = false;
    // File URL (completed) -> local copy, the least recently used dropped beyond 100.
    QCache<QString, QString> m_urlPathCache;

    QTimer m_batchTimer;
    QTimer m_healthTimer;
    QTimer m_sharePollTimer;
    QTimer m_deferredStart;
    BroadcastStream<QJsonObject>::Subscription m_chatSubscription;
    BroadcastStream<ConnectionState>::Subscription m_connectionSubscription;
};
