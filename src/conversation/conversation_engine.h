#pragma once

#include "api/chat_service.h"
#include "conversation/conversation_catch_up.h"
#include "conversation/conversation_loader.h"
#include "conversation/conversation_model.h"
#include "conversation/live_message_intake.h"
#include "conversation/notice_kind.h"
#include "realtime/websocket_manager.h"
#include "storage/conversation_document.h"
#include "utils/broadcast_stream.h"
#include "utils/clock.h"

#include <QDateTime>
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
// The engine itself holds the conversation's shared state (its target and
// services, the document, the ids the catch-up passes recorded) and its life:
// the order of the start, the connection it follows, the poll for what the
// share sender stored, and dispose(). Its three parts do the work:
// ConversationLoader (the local store), ConversationCatchUp (the server) and
// LiveMessageIntake (the chat stream).
//
// Sending and downloads plug in through the seams below: appendOptimistic(),
// settleOwnSend(), updateRecord(), recordProcessedId(), requestJumpToEnd(), the
// URL cache and the autoDownloadRequested() signal.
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
    // Called before start() by a view that draws the newest records shown
    // while the document is read: the read of the whole document waits until
    // releaseDocumentRead(), so that its workers do not compete with the frame
    // that first shows them (newestRecordsShown() says when they are shown).
    void holdDocumentRead() { m_documentReadHeld = !m_started; }
    void releaseDocumentRead();
    // The screen has closed: stops every timer and subscription.
    void dispose();
    bool isDisposed() const { return m_disposed; }

    const ConversationTarget &target() const { return m_target; }
    ConversationModel *model() { return &m_model; }
    // Null until the first load has opened it.
    const std::shared_ptr<ConversationDocument> &document() const { return m_document; }
    bool isLoadingMore() const { return m_catchUp.isLoadingMore(); }
    bool hasMoreHistory() const { return m_catchUp.hasMoreHistory(); }
    bool wasConnected() const { return m_wasConnected; }
    bool initialScrollDone() const { return m_initialScrollDone; }
    void setInitialScrollDone(bool done) { m_initialScrollDone = done; }

    // The view reports where the list stands: whether it is laid out and how
    // far (pixels) its position is from the end.
    Q_INVOKABLE void setScrollState(bool laidOut, qreal distanceToEnd);
    // Whether rows added now should take the list to its end: it is not laid
    // out yet, or it stands within 150 px of the end.
    bool followsTheEnd() const;

    // --- Local store (ConversationLoader) ------------------------------------------
    // Opens the document (first time), converts records stored in the backend's
    // form, repairs file paths, seeds the URL cache; saves when it changed anything.
    QCoro::Task<> loadLocalMessages() { return m_loader.loadLocalMessages(); }
    QCoro::Task<> saveMessages() { return m_loader.saveMessages(); }
    // Attaches a local copy to the record with this id (a finished download).
    void updateMessageFilePath(const QString &id, const QString &localPath)
    {
        m_loader.updateMessageFilePath(id, localPath);
    }
    void addToCache(const QString &fileUrl, const QString &localPath) { m_loader.addToCache(fileUrl, localPath); }
    std::optional<QString> getFromCache(const QString &fileUrl) { return m_loader.getFromCache(fileUrl); }

    // --- Catch-up (ConversationCatchUp) ---------------------------------------------
    QCoro::Task<> syncLatestMessages() { return m_catchUp.syncLatestMessages(); }
    QCoro::Task<> forceRefreshCurrentConversation() { return m_catchUp.forceRefreshCurrentConversation(); }
    Q_INVOKABLE void loadMoreHistory();

    // --- Live messages (LiveMessageIntake) ---------------------------------------------
    void handleChatItem(const QJsonObject &item) { m_intake.handleChatItem(item); }
    QCoro::Task<> processSyncedMessages(QList<QJsonObject> serverRecords, QString type)
    {
        return m_intake.processSyncedMessages(std::move(serverRecords), std::move(type));
    }
    Q_INVOKABLE void forceClearDuplicationRecords();
    // Figures of the live de-duplication records, for the diagnostics dialog.
    using DuplicationState = LiveMessageIntake::DuplicationState;
    DuplicationState debugDuplicationState() const { return m_intake.debugDuplicationState(); }
    // The sizes of the two de-duplication records and the last live arrival.
    int processedMessageIdCount() const { return m_intake.processedMessageIdCount(); }
    int messageIdTimestampCount() const { return m_intake.messageIdTimestampCount(); }
    std::optional<QDateTime> lastMessageReceivedTime() const { return m_intake.lastMessageReceivedTime(); }

    // --- Seams for sending, downloads and the view -----------------------------------
    // Appends an optimistic record of a send at the end of the list and saves.
    bool appendOptimistic(const QJsonObject &record);
    // The server accepted the send of the optimistic record `localId` as
    // `serverId`: the record takes the server id and `changes`, and an echo of
    // it that arrived first (queued or listed) is dropped, so one record remains.
    bool settleOwnSend(const QString &localId, const QString &serverId, const QJsonObject &changes = {});
    // Changes keys of one record (null removes a key); false when no record has the id.
    // While the document is being read, the change is made once it is read
    // (and shown at once when the newest records shown hold the record).
    bool updateRecord(const QString &id, const QJsonObject &changes);
    // A live message with this id is dropped from now on (an own send's id).
    void recordProcessedId(const QString &id);
    // The list jumps to its end: after an own send, or live messages while it was there.
    void requestJumpToEnd() { emit jumpToEndRequested(); }

    bool hasProcessed(const QString &id) const { return m_intake.hasProcessed(id); }
    qsizetype pendingCount() const { return m_intake.pendingCount(); }

signals:
    void isLoadingMoreChanged();
    void hasMoreHistoryChanged();
    void connectedChanged();
    // The first load has opened the conversation's document.
    void documentOpened();
    // The newest records are shown, read from the end of the file, and the
    // document's read waits for releaseDocumentRead().
    void newestRecordsShown();
    // releaseDocumentRead() lets the held read go on.
    void documentReadReleased();
    // A record received from another device that carries a file, for the download queue.
    void autoDownloadRequested(const QJsonObject &record);
    // The list should jump (no animation) to its end.
    void jumpToEndRequested();
    // The first scroll to the newest message is due.
    void initialScrollRequested();
    // A notice for the view (success, warning or error); the history failure
    // carries the retry action.
    void noticeRequested(NoticeKind::Value kind, const QString &text, int durationMs, bool offersHistoryRetry);
    // The batch of live messages was merged (count records).
    void liveBatchMerged(int count);

private:
    friend class ConversationLoader;
    friend class ConversationCatchUp;
    friend class LiveMessageIntake;

    bool alive() const { return !m_disposed; }
    QDateTime now() const { return m_clock(); }
    // What the parts report to the view; the engine alone emits its signals.
    void requestNotice(NoticeKind::Value kind, const QString &text, int durationMs, bool offersHistoryRetry = false)
    {
        emit noticeRequested(kind, text, durationMs, offersHistoryRetry);
    }
    void reportLoadingMoreChanged() { emit isLoadingMoreChanged(); }
    void reportHasMoreHistoryChanged() { emit hasMoreHistoryChanged(); }
    void reportDocumentOpened() { emit documentOpened(); }
    void reportNewestRecordsShown() { emit newestRecordsShown(); }
    void reportLiveBatchMerged(int count) { emit liveBatchMerged(count); }
    void requestInitialScroll() { emit initialScrollRequested(); }
    // The conversation's document from the store, shared with its other writers, once read.
    QCoro::Task<std::shared_ptr<ConversationDocument>> openDocument();
    // This device's server id, as the records name their sender.
    std::optional<QString> ownDeviceId() const;
    void onConnectionState(ConnectionState state);
    void checkForNewSharedFiles();
    // Inserts records the engine itself brings, by time, without taking them
    // for another writer's; returns those that were new.
    QList<QJsonObject> insertOwnRecords(ConversationDocument &document, const QList<QJsonObject> &records);
    void requestAutoDownloads(const QList<QJsonObject> &records);

    ConversationTarget m_target;
    LocalStorageService &m_storage;
    WebSocketService &m_socket;
    BroadcastStream<ConnectionState> &m_connectionStates;
    PreferencesStore &m_preferences;
    QUrl m_serverRoot;
    Clock m_clock;

    std::shared_ptr<ConversationDocument> m_document;
    ConversationModel m_model;
    // Set while the engine itself inserts into the document.
    bool m_ownInsert = false;
    // Changes of records, and a save, asked for while the document is read.
    QList<std::pair<QString, QJsonObject>> m_updatesWhileReading;
    bool m_saveWhenRead = false;
    // Ids the catch-up passes recorded that the document may not hold (a record
    // without id counts as "null"); the document's own ids are known by its index.
    QSet<QString> m_knownMessageIds;
    std::optional<QDateTime> m_lastDisconnectTime;
    bool m_wasConnected = false;
    bool m_initialScrollDone = false;
    bool m_listLaidOut = false;
    qreal m_distanceToEnd = 0;
    bool m_started = false;
    bool m_disposed = false;
    bool m_documentReadHeld = false;

    QTimer m_sharePollTimer;
    QTimer m_deferredStart;
    BroadcastStream<ConnectionState>::Subscription m_connectionSubscription;

    ConversationLoader m_loader { *this };
    ConversationCatchUp m_catchUp;
    LiveMessageIntake m_intake { *this };
};
