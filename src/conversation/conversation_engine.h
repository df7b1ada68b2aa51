#pragma once

#include "api/chat_service.h"
#include "conversation/conversation_catch_up.h"
#include "conversation/conversation_loader.h"
#include "conversation/conversation_model.h"
#include "conversation/conversation_state.h"
#include "conversation/live_message_intake.h"
#include "conversation/notice_kind.h"
#include "realtime/websocket_manager.h"
#include "storage/conversation_document.h"
#include "utils/broadcast_stream.h"
#include "utils/clock.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <memory>
#include <optional>

class LocalStorageService;
class PreferencesStore;
class WebSocketService;

// The working core of one open conversation: it opens the conversation's
// shared document (repairing what the load finds), catches up with the server
// on open, after a reconnection, when the live stream falls silent and when
// older history is asked for, and takes in the live messages, lists,
// confirmations and status updates of the chat stream. The list itself is the
// document, shown through `model()`.
//
// The engine owns the conversation's shared state (ConversationState: its
// target and services, the document, the ids the catch-up passes recorded,
// where the list stands) and holds its life: the order of the start, the
// connection it follows, the poll for what the share sender stored, and
// dispose(). Its three parts do the work on that state: ConversationLoader
// (the local store), ConversationCatchUp (the server) and LiveMessageIntake
// (the chat stream); what they tell the view comes out as the engine's signals.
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
    void holdDocumentRead() { m_state.setDocumentReadHeld(!m_started); }
    void releaseDocumentRead() { m_state.releaseDocumentRead(); }
    // The screen has closed: stops every timer and subscription.
    void dispose();
    bool isDisposed() const { return !m_state.alive(); }

    const ConversationTarget &target() const { return m_state.target(); }
    ConversationModel *model() { return &m_state.model(); }
    // Null until the first load has opened it.
    const std::shared_ptr<ConversationDocument> &document() const { return m_state.document(); }
    bool isLoadingMore() const { return m_catchUp.isLoadingMore(); }
    bool hasMoreHistory() const { return m_catchUp.hasMoreHistory(); }
    bool wasConnected() const { return m_wasConnected; }
    bool initialScrollDone() const { return m_state.initialScrollDone(); }
    void setInitialScrollDone(bool done) { m_state.setInitialScrollDone(done); }

    // The view reports where the list stands: whether it is laid out and how
    // far (pixels) its position is from the end.
    Q_INVOKABLE void setScrollState(bool laidOut, qreal distanceToEnd)
    {
        m_state.setScrollState(laidOut, distanceToEnd);
    }
    // Whether rows added now should take the list to its end: it is not laid
    // out yet, or it stands within 150 px of the end.
    bool followsTheEnd() const { return m_state.followsTheEnd(); }

    // --- Local store (ConversationLoader) ------------------------------------------
    // Opens the document (first time), converts records stored in the backend's
    // form, repairs file paths, seeds the URL cache, fails the sends that no
    // send of this process carries; saves when it changed anything.
    QCoro::Task<> loadLocalMessages() { return m_loader.loadLocalMessages(); }
    QCoro::Task<> saveMessages() { return m_state.save(); }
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
    QCoro::Task<> processSyncedMessages(QJsonArray serverRecords, QString type)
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
    bool updateRecord(const QString &id, const QJsonObject &changes) { return m_state.updateRecord(id, changes); }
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
    void onConnectionState(ConnectionState state);
    void checkForNewSharedFiles();

    // The order matters: the state comes first and the parts last (the
    // catch-up after the loader and the intake it uses), since each part is
    // made from the members above it and uses them until it ends.
    ConversationState m_state;
    BroadcastStream<ConnectionState> &m_connectionStates;
    PreferencesStore &m_preferences;

    bool m_wasConnected = false;
    bool m_started = false;

    QTimer m_sharePollTimer;
    QTimer m_deferredStart;
    BroadcastStream<ConnectionState>::Subscription m_connectionSubscription;

    ConversationLoader m_loader { m_state };
    LiveMessageIntake m_intake { m_state };
    ConversationCatchUp m_catchUp;
};
