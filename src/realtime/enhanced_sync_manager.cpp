/*
 * Catches up on missed messages over two routes: a REST fetch awaited by the start-up sync, and
 * requests sent on the socket whose replies come in later through the message stream. Both routes
 * end in _processMessagesWithEnhancedDeduplication. The stored close and full-sync times choose
 * where the start-up sync begins, and a successful run stores a new full-sync time. initialize()
 * must run before pushed messages or connection changes are noticed, since it makes the
 * subscriptions. _isSyncing ties the parts together: it turns away a second start-up sync and
 * holds back the periodic request.
 */
#include "realtime/enhanced_sync_manager.h"

#include "api/offline_sync_service.h"
#include "config/delay_scale.h"
#include "storage/local_storage_service.h"
#include "storage/preferences_store.h"
#include "storage/stored_credentials.h"
#include "utils/app_lifetime.h"
#include "utils/iso_time.h"
#include "utils/lifetime_guard.h"

#include <QDebug>
#include <QJsonArray>

using namespace std::chrono_literals;

namespace {
const QString kLastFullSyncKey = QStringLiteral("last_full_sync_time");
const QString kLastCloseKey = QStringLiteral("last_app_close_time");
constexpr std::chrono::milliseconds kQuickSyncInterval = 600s;
constexpr std::chrono::milliseconds kRestoreSyncDelay = 2s;
// Overlap before the recorded close: a close at 12:00 gives a sync point of 11:30, so messages
// around the close are asked for again rather than missed.
constexpr qint64 kCloseMarginSecs = 30 * 60;
constexpr qint64 kFullSyncMarginSecs = 15 * 60;
// Used when neither time is stored or readable, which limits a first sync to one day back.
constexpr qint64 kFirstSyncSpanSecs = 24 * 60 * 60;
} // namespace

// The phase list is the same for each successful run, whatever the single phases brought in.
EnhancedSyncResult EnhancedSyncResult::succeeded(int fetchedCount, int processedCount)
{
    return { true, std::nullopt, fetchedCount, processedCount,
        { QStringLiteral("offline_sync"), QStringLiteral("group_history"), QStringLiteral("websocket_request") } };
}

EnhancedSyncResult EnhancedSyncResult::failed(QString error)
{
    return { false, std::move(error), 0, 0, {} };
}

// A skip has success set and a text in error, so a caller that tests success alone takes it for a
// finished sync with zero messages.
EnhancedSyncResult EnhancedSyncResult::skipped()
{
    return { true, QStringLiteral("同步已在进行中"), 0, 0, {} };
}

QString SyncUIUpdateEvent::toString() const
{
    return QStringLiteral("SyncUIUpdateEvent(type: ") + type + QStringLiteral(", conversationId: ")
        + conversationId.value_or(QStringLiteral("null")) + QStringLiteral(", messageCount: ")
        + QString::number(messageCount) + QStringLiteral(", syncType: ") + syncType + u')';
}

// Wires both timers but starts neither: the periodic one starts in initialize(), the gathering one
// with the first generic message. The four services are held by reference and must outlive the
// manager.
EnhancedSyncManager::EnhancedSyncManager(OfflineSyncService &offlineSync, LocalStorageService &localStorage,
    WebSocketManager &webSocketManager, PreferencesStore &preferences, Clock clock, QObject *parent)
    : QObject(parent)
    , _offlineSyncService(offlineSync)
    , _localStorage(localStorage)
    , _webSocketManager(webSocketManager)
    , _preferences(preferences)
    , _clock(std::move(clock))
{
    // A tick that finds a sync running or the connection down is dropped, not postponed; the next
    // chance is a full interval later.
    connect(&_periodicSyncTimer, &QTimer::timeout, this, [this] {
        if (!_isSyncing && _webSocketManager.isConnected())
            _requestQuickSync();
    });
    // With interval 0 the timer fires once control is back in the event loop, and single shot
    // keeps it idle until another message starts it.
    _gatheredMessagesTimer.setSingleShot(true);
    _gatheredMessagesTimer.setInterval(0);
    connect(&_gatheredMessagesTimer, &QTimer::timeout, this, &EnhancedSyncManager::_processGatheredMessages);
}

EnhancedSyncManager &EnhancedSyncManager::instance()
{
    // Parented to the application, so its timer goes before the event loop does.
    static EnhancedSyncManager *manager = AppLifetime::adopt(new EnhancedSyncManager(OfflineSyncService::instance(),
        LocalStorageService::instance(), WebSocketManager::instance(), PreferencesStore::instance()));
    return *manager;
}

void EnhancedSyncManager::initialize()
{
    if (_initialized)
        return;
    // A second pass would subscribe again and handle each event twice.
    _initialized = true;
    // The stored ids are loaded before the subscriptions exist, so the first pushed message is
    // already checked against them.
    _loadProcessedMessageIds();
    _cachedDeviceId = StoredCredentials(_preferences).serverDeviceId(QStringLiteral("解析服务器设备ID失败: "));
    _stateSubscription = _webSocketManager.onConnectionStateChanged().listen(
        this, [this](ConnectionState state) { _onConnectionStateChanged(state); });
    _messageSubscription = _webSocketManager.onMessageReceived().listen(
        this, [this](const QJsonObject &envelope) { _onMessageReceived(envelope); });
    _startPeriodicSync();
}

// --- Start-up sync ------------------------------------------------------------

std::optional<QDateTime> EnhancedSyncManager::_readStoredTime(const QString &key) const
{
    const std::optional<QString> stored = _preferences.getString(key);
    if (!stored)
        return std::nullopt;
    const std::optional<QDateTime> time = IsoTime::parse(*stored);
    // An unreadable time would otherwise stop every later catch-up.
    if (!time)
        qDebug().noquote() << QStringLiteral("保存的时间无法解析，视为没有: ") + key + QStringLiteral(" = ") + *stored;
    return time;
}

// The close time wins over the full-sync time even when it is the older one: a close at 18:00
// gives 17:30 whatever the full-sync entry says. Without a close time, a full sync at 18:00 gives
// 17:45.
QDateTime EnhancedSyncManager::_chooseSyncPoint()
{
    const std::optional<QDateTime> lastClose = _readStoredTime(kLastCloseKey);
    // A missing or unreadable entry leaves the time in memory alone, so a sync finished earlier in
    // this process still counts.
    if (const std::optional<QDateTime> lastFull = _readStoredTime(kLastFullSyncKey))
        _lastFullSyncTime = lastFull;
    if (lastClose)
        return lastClose->addSecs(-kCloseMarginSecs);
    if (_lastFullSyncTime)
        return _lastFullSyncTime->addSecs(-kFullSyncMarginSecs);
    return _clock().addSecs(-kFirstSyncSpanSecs);
}

QCoro::Task<EnhancedSyncResult> EnhancedSyncManager::performAppStartupSync()
{
    if (_isSyncing)
        co_return EnhancedSyncResult::skipped();
    // Set before the first wait, so a call arriving during that wait gets the skip result. An exit
    // added below must clear it while the manager lives, or later start-up syncs and the periodic
    // requests stay blocked.
    _isSyncing = true;
    // The manager can be destroyed during a wait; after each one the guard has to be tested before
    // a member is touched.
    const LifetimeGuard self(this);

    const QDateTime since = _chooseSyncPoint();
    qDebug().noquote() << QStringLiteral("开始启动同步，同步点: ") + IsoTime::toLocalString(since);
    auto phases = _performMultiPhaseSync(since);
    EnhancedSyncResult result = co_await std::move(phases);
    if (!self)
        co_return result;

    // Only a run that got its messages moves the sync point on, so a failed
    // run does not skip the period it missed.
    if (result.success) {
        // This is the end of the run, not its start. Messages that arrive during a short run fall
        // within the 15-minute margin: a run from 12:00 to 12:01 stores 12:01, which leads back to
        // 11:46.
        const QDateTime now = _clock();
        _lastFullSyncTime = now;
        // If the write fails, the caller gets an error with zero counts, although the messages are
        // merged and the time in memory has moved on.
        if (!_preferences.setString(kLastFullSyncKey, IsoTime::toLocalString(now)))
            result = EnhancedSyncResult::failed(QStringLiteral("无法保存同步时间: 无法写入偏好设置文件"));
    }
    _isSyncing = false;
    qDebug().noquote() << QStringLiteral("启动同步结束: ")
            + (result.success
                    ? QStringLiteral("成功, 获取 %1 条, 处理 %2 条").arg(result.fetchedCount).arg(result.processedCount)
                    : QStringLiteral("失败, ") + result.error.value_or(QString()));
    co_return result;
}

// The sync point is taken by value so that it lives in the coroutine's frame across the waits.
QCoro::Task<EnhancedSyncResult> EnhancedSyncManager::_performMultiPhaseSync(QDateTime since)
{
    const LifetimeGuard self(this);
    int fetched = 0;
    int processed = 0;

    // Phase "offline_sync".
    auto offline = _offlineSyncService.syncOfflineMessages(since);
    const RestResult<OfflineMessagesResult> reply = co_await std::move(offline);
    if (!self)
        co_return EnhancedSyncResult::failed(QStringLiteral("同步管理器已销毁"));
    // A failed fetch ends the run here, before the socket request is sent.
    if (!reply)
        co_return EnhancedSyncResult::failed(reply.errorText());
    if (const MessageList &messages = reply.value().messages; !messages.isEmpty()) {
        auto merging = _processMessagesWithEnhancedDeduplication(messages);
        processed += co_await std::move(merging);
        // Counts what the server sent, while processed counts what was merged and saved: 10
        // messages with 3 ids already seen give fetched 10 and, if the saves succeed, processed 7.
        fetched += int(messages.size());
        if (!self)
            co_return EnhancedSyncResult::failed(QStringLiteral("同步管理器已销毁"));
    }

    // Phase "group_history": no source defines a set of active groups, so
    // there is no group whose history would be fetched.

    // Phase "websocket_request".
    _requestWebSocketSync(since);
    // The socket request is not awaited. Its messages arrive through _onMessageReceived and appear
    // in neither count.
    co_return EnhancedSyncResult::succeeded(fetched, processed);
}

// --- Connection and socket events ---------------------------------------------

void EnhancedSyncManager::_onConnectionStateChanged(ConnectionState state)
{
    // The connection may drop again during the delay, so the request methods test it once more.
    // Each connected state schedules its own call; passing this as context cancels it if the
    // manager is destroyed.
    if (state == ConnectionState::connected)
        QTimer::singleShot(DelayScale::scaled(kRestoreSyncDelay), this, [this] { _performConnectionRestoreSync(); });
}

void EnhancedSyncManager::_performConnectionRestoreSync()
{
    // No source defines a set of active groups, so no group history is fetched here.
    if (const std::optional<QDateTime> lastOnline = _offlineSyncService.getLastOnlineTime())
        _requestWebSocketSync(*lastOnline);
    // Sent even when no last online time is known; in that case it is the only request.
    _requestGlobalStateSync();
}

void EnhancedSyncManager::_onMessageReceived(const QJsonObject &envelope)
{
    static const QSet<QString> listTypes { QStringLiteral("offline_messages"), QStringLiteral("group_messages_synced"),
        QStringLiteral("private_messages_synced") };
    // A missing or non-string type becomes an empty string, which matches neither branch, so the
    // envelope is ignored.
    const QString type = envelope.value(QStringLiteral("type")).toString();
    if (listTypes.contains(type)) {
        _handleMessageList(envelope);
    } else if (type == QLatin1String("message")) {
        // A generic message event is itself the message.
        _gatheredMessages.append(envelope);
        // The first message arms the timer and later ones just join the list; restarting it each
        // time would push the merge back.
        if (!_gatheredMessagesTimer.isActive())
            _gatheredMessagesTimer.start();
    }
}

void EnhancedSyncManager::_processGatheredMessages()
{
    // The list is emptied before the merge starts, so messages arriving while the merge waits form
    // a new batch. The task is not awaited; it runs on by itself and its count is dropped.
    if (!_gatheredMessages.isEmpty())
        _processMessagesWithEnhancedDeduplication(std::exchange(_gatheredMessages, {}));
}

void EnhancedSyncManager::_handleMessageList(const QJsonObject &envelope)
{
    // A dedicated event carries its list under "data"; the same type sent
    // through the generic event carries it at the top level.
    const QJsonValue data = envelope.value(QStringLiteral("data"));
    // When "data" is an object, the top level is not consulted, even if that object has no
    // "messages".
    const QJsonValue list = data.isObject() ? data.toObject().value(QStringLiteral("messages"))
                                            : envelope.value(QStringLiteral("messages"));
    if (!list.isArray())
        return;
    MessageList messages;
    for (const QJsonValue &message : list.toArray()) {
        // An element that is not an object is left out alone; the rest of the list is still
        // merged.
        if (message.isObject())
            messages.append(message.toObject());
    }
    if (!messages.isEmpty())
        _processMessagesWithEnhancedDeduplication(std::move(messages));
}

void EnhancedSyncManager::_startPeriodicSync()
{
    _periodicSyncTimer.start(DelayScale::scaled(kQuickSyncInterval));
}

// --- Socket requests ----------------------------------------------------------

void EnhancedSyncManager::_requestWebSocketSync(const QDateTime &since)
{
    // Leaves before the device id is looked up. Nothing is queued, so the request is gone, not
    // delayed.
    if (!_webSocketManager.isConnected())
        return;
    _sendWebSocketMessage(QStringLiteral("sync_messages_since"),
        { { QStringLiteral("since"), IsoTime::toLocalString(since) }, { QStringLiteral("timestamp"), _now() },
            { QStringLiteral("device_id"), _deviceIdForRequests() } });
}

// Unlike sync_messages_since, this request carries no starting time.
void EnhancedSyncManager::_requestQuickSync()
{
    if (!_webSocketManager.isConnected())
        return;
    _sendWebSocketMessage(QStringLiteral("quick_sync"),
        { { QStringLiteral("timestamp"), _now() }, { QStringLiteral("device_id"), _deviceIdForRequests() } });
}

void EnhancedSyncManager::_requestGlobalStateSync()
{
    if (!_webSocketManager.isConnected())
        return;
    _sendWebSocketMessage(QStringLiteral("sync_global_state"),
        { { QStringLiteral("timestamp"), _now() }, { QStringLiteral("device_id"), _deviceIdForRequests() } });
}

void EnhancedSyncManager::_sendWebSocketMessage(const QString &event, const QJsonObject &payload)
{
    if (!_webSocketManager.isConnected()) {
        qDebug().noquote() << QStringLiteral("连接未建立，丢弃同步请求: ") + event;
        return;
    }
    qDebug().noquote() << QStringLiteral("发送同步请求: ") + event;
    _webSocketManager.emitEvent(event, payload);
}

QJsonValue EnhancedSyncManager::_deviceIdForRequests()
{
    // A device registered after start-up is known from its first request on.
    if (!_cachedDeviceId)
        _cachedDeviceId = StoredCredentials(_preferences).serverDeviceId(QStringLiteral("解析服务器设备ID失败: "));
    // An unknown id is sent as an explicit null, so the "device_id" key is present either way.
    // Once read, the id is kept for the manager's lifetime.
    return _cachedDeviceId ? QJsonValue(*_cachedDeviceId) : QJsonValue(QJsonValue::Null);
}

QString EnhancedSyncManager::_now() const
{
    return IsoTime::toLocalString(_clock());
}
