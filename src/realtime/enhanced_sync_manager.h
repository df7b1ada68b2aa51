#pragma once

#include "realtime/websocket_manager.h"
#include "utils/broadcast_stream.h"
#include "utils/clock.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoroTask>

#include <deque>
#include <memory>
#include <optional>

class LocalStorageService;
class OfflineSyncService;
class PreferencesStore;

// The outcome of a start-up catch-up sync.
struct EnhancedSyncResult
{
    bool success = false; // the sync ran, or was skipped because one is running
    std::optional<QString> error; // the failure's text, or the skip notice
    int fetchedCount = 0; // messages received in the REST phases
    int processedCount = 0; // messages counted by the merge
    QStringList phases;

    static EnhancedSyncResult succeeded(int fetchedCount, int processedCount);
    static EnhancedSyncResult failed(QString error);
    static EnhancedSyncResult skipped();
};

// Announced after a batch of synced messages was stored.
struct SyncUIUpdateEvent
{
    QString type;
    std::optional<QString> conversationId;
    int messageCount = 0;
    QString syncType;

    QString toString() const;
};

// Catches the device up with the messages that arrived while the application
// was closed or offline, and feeds the local conversations with the message
// lists that the backend pushes on the socket:
//  - at start, once: a REST offline sync since a sync point derived from the
//    stored times, then a socket request for everything since that point;
//  - whenever the connection comes up: a request for the global state;
//  - every 600 s while connected: a quick-sync request;
//  - always: the message lists of sync replies and generic message events.
// Every batch goes through one de-duplication by id (ids seen in the last two
// hours are dropped) and is merged into the stored conversations, each as one
// serialised update of the conversation store.
class EnhancedSyncManager : public QObject
{
    Q_OBJECT

public:
    using MessageList = QList<QJsonObject>;

    static constexpr int _maxCacheSize = 1000;

    EnhancedSyncManager(OfflineSyncService &offlineSync, LocalStorageService &localStorage,
        WebSocketManager &webSocketManager, PreferencesStore &preferences, Clock clock = systemClock(),
        QObject *parent = nullptr);
    static EnhancedSyncManager &instance();

    // Loads the seen ids and this device's server id, listens to the
    // connection and starts the quick-sync timer. Only the first call acts.
    void initialize();
    // Never fails: a failure is an error result, a call while one runs the skip result.
    QCoro::Task<EnhancedSyncResult> performAppStartupSync();

    bool isSyncing() const { return _isSyncing; }
    std::optional<QDateTime> lastFullSyncTime() const { return _lastFullSyncTime; }
    // Two events per stored batch: "sync_completed", then 500 ms later "force_refresh_all".
    BroadcastStream<SyncUIUpdateEvent> &onSyncUIUpdate() { return _uiUpdateController; }

    // --- De-duplication and merge ---------------------------------------------
    // Drops messages that cannot be read (ServerBatch: logged, not taken as
    // seen), seen ids and messages that belong to no conversation; merges the
    // rest, as they came, into their conversations. Answers how many
    // messages reached a conversation's file (also those it already held); a
    // conversation whose file refused the merge is not counted, and the store
    // writes it with the conversation's next save.
    QCoro::Task<int> _processMessagesWithEnhancedDeduplication(MessageList messages);
    void _loadProcessedMessageIds();
    void _cleanupMessageIdCache();
    bool hasSeen(const QString &messageId) const { return _processedMessageIds.contains(messageId); }
    qsizetype seenCount() const { return _processedMessageIds.size(); }

    // "group_" + group id, or "private_" + the two device ids in ascending
    // order; none for a message that names neither.
    static std::optional<QString> _getConversationId(const QJsonObject &message);

private:
    QDateTime _chooseSyncPoint();
    std::optional<QDateTime> _readStoredTime(const QString &key) const;
    QCoro::Task<EnhancedSyncResult> _performMultiPhaseSync(QDateTime since);

    void _onConnectionStateChanged(ConnectionState state);
    void _performConnectionRestoreSync();
    void _onMessageReceived(const QJsonObject &envelope);
    void _handleMessageList(const QJsonObject &envelope);
    void _processGatheredMessages();
    void _startPeriodicSync();

    void _requestWebSocketSync(const QDateTime &since);
    void _requestQuickSync();
    void _requestGlobalStateSync();
    void _sendWebSocketMessage(const QString &event, const QJsonObject &payload);
    // The server device id for the requests; read again while none is known.
    QJsonValue _deviceIdForRequests();
    QString _now() const;

    void _notifyUIUpdate(const SyncUIUpdateEvent &event);

    OfflineSyncService &_offlineSyncService;
    LocalStorageService &_localStorage;
    WebSocketManager &_webSocketManager;
    PreferencesStore &_preferences;
    Clock _clock;

    bool _initialized = false;
    bool _isSyncing = false;
    std::optional<QDateTime> _lastFullSyncTime;
    QTimer _periodicSyncTimer;
    // Generic message events that arrived in one pass of the event loop, merged
    // together at the next: a flood costs one merge and one save per pass, not per message.
    MessageList _gatheredMessages;
    QTimer _gatheredMessagesTimer;
    std::optional<QString> _cachedDeviceId;

    QSet<QString> _processedMessageIds;
    // The ids seen since start-up with the time first seen (ms since the epoch
    // on the manager's clock), oldest first; the cache is trimmed from the front.
    std::deque<std::pair<qint64, QString>> _seenOrder;
    BroadcastStream<SyncUIUpdateEvent> _uiUpdateController;

    BroadcastStream<ConnectionState>::Subscription _stateSubscription;
    BroadcastStream<QJsonObject>::Subscription _messageSubscription;
};
