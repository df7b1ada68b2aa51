/*
 * Funnels moments such as app start, log-in, a group change or a new connection into one stream of
 * triggers, and answers each with the same work. triggerRefresh() filters and publishes; the
 * performer attached by initialize() stamps the time, brings the connection up if a token exists,
 * then asks for the devices' status. The limit counts from the last refresh performed, not from
 * the last trigger, so until initialize() has run nothing is held back and no refresh work is
 * done.
 */
#include "realtime/status_refresh_manager.h"
#include "utils/app_lifetime.h"
#include "utils/json_text.h"

#include "api/device_auth_service.h"
#include "config/debug_config.h"
#include "config/delay_scale.h"
#include "realtime/websocket_manager.h"
#include "realtime/websocket_service.h"
#include "utils/iso_time.h"
#include "utils/lifetime_guard.h"

#include <QJsonDocument>
#include <QTimer>

using namespace std::chrono_literals;

namespace {
constexpr qint64 kMinRefreshIntervalMs = 10000;
}

QString StatusRefreshTrigger::toString() const
{
    const QString dataText = data ? jsonText(*data) : QStringLiteral("null");
    return QStringLiteral("StatusRefreshTrigger(trigger: %1, reason: %2, data: %3, timestamp: %4)")
        .arg(trigger, reason, dataText, IsoTime::toLocalString(timestamp));
}

StatusRefreshManager::StatusRefreshManager(
    WebSocketManager &manager, WebSocketService &service, DeviceAuthService &auth, Clock clock, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
    , m_service(service)
    , m_auth(auth)
    , m_clock(std::move(clock))
{
    // Every established connection is a reason to look at the devices again.
    connect(&m_manager, &WebSocketManager::connectionEstablished, this, &StatusRefreshManager::onWebSocketConnected);
}

StatusRefreshManager &StatusRefreshManager::instance()
{
    static StatusRefreshManager *manager = AppLifetime::adopt(new StatusRefreshManager(
        WebSocketManager::instance(), WebSocketService::instance(), DeviceAuthService::instance()));
    return *manager;
}

void StatusRefreshManager::triggerRefresh(
    const QString &trigger, const QString &reason, std::optional<QJsonObject> data)
{
    if (trigger != QLatin1String("manual_refresh") && _isRefreshTooFrequent())
        return;
    // The trigger is stamped with its own clock reading; m_lastRefreshTime stays as it is here and
    // moves only when the performer starts.
    m_refreshController.publish(StatusRefreshTrigger { trigger, reason, std::move(data), m_clock() });
}

void StatusRefreshManager::manualRefresh(const QString &reason)
{
    triggerRefresh(QStringLiteral("manual_refresh"), reason);
}

void StatusRefreshManager::onAppStart()
{
    triggerRefresh(QStringLiteral("app_start"), QStringLiteral("应用启动"));
}

void StatusRefreshManager::onAppResume()
{
    triggerRefresh(QStringLiteral("app_resume"), QStringLiteral("从后台恢复"));
}

void StatusRefreshManager::onWebSocketConnected()
{
    triggerRefresh(QStringLiteral("websocket_connected"), QStringLiteral("WebSocket连接建立"));
}

void StatusRefreshManager::onGroupChanged(const std::optional<QString> &groupId)
{
    // Without a group the key is still present and carries JSON null, so a listener can tell "no
    // group" from a trigger that has no data.
    triggerRefresh(QStringLiteral("group_changed"), QStringLiteral("群组切换"),
        QJsonObject { { QStringLiteral("groupId"), groupId ? QJsonValue(*groupId) : QJsonValue() } });
}

void StatusRefreshManager::onLogin()
{
    triggerRefresh(QStringLiteral("login"), QStringLiteral("用户登录"));
    // The log-in trigger above can be dropped by the 10 s limit. This one goes in as a manual
    // refresh, which the limit does not hold back.
    QTimer::singleShot(DelayScale::scaled(3s), this, [this] { manualRefresh(QStringLiteral("登录后延迟状态确认")); });
}

void StatusRefreshManager::onLogout()
{
    triggerRefresh(QStringLiteral("logout"), QStringLiteral("用户登出"));
}

void StatusRefreshManager::initialize()
{
    m_performer = m_refreshController.listen(
        this, [this](const StatusRefreshTrigger &trigger) { _performStatusRefresh(trigger); });
}

void StatusRefreshManager::dispose()
{
    m_performer.cancel();
    m_refreshController.close();
}

bool StatusRefreshManager::_isRefreshTooFrequent() const
{
    // Before the first refresh there is no time to compare, so the trigger passes. After one,
    // 9,999 ms is still too soon and 10,000 ms is not.
    return m_lastRefreshTime && m_lastRefreshTime->msecsTo(m_clock()) < kMinRefreshIntervalMs;
}

QCoro::Task<> StatusRefreshManager::_performStatusRefresh(StatusRefreshTrigger trigger)
{
    Q_UNUSED(trigger);
    const LifetimeGuard self(this);
    // Stamped before the first wait: a reconnect below emits connectionEstablished, and the
    // trigger that follows would start another refresh if the old time still stood.
    m_lastRefreshTime = m_clock();
    co_await _refreshWebSocketStatus();
    if (!self)
        co_return;
    _refreshDeviceStatus();
}

QCoro::Task<> StatusRefreshManager::_refreshWebSocketStatus()
{
    // A logged-out device has no token: nothing may connect on its behalf.
    if (!m_auth.getAuthToken())
        co_return;
    const LifetimeGuard self(this);
    // The manager's own reconnect comes first, and the service is the fallback. The state is read
    // again after the wait instead of relying on the returned result.
    if (m_manager.connectionState() != ConnectionState::connected) {
        co_await m_manager.reconnect();
        if (!self)
            co_return;
        if (m_manager.connectionState() != ConnectionState::connected)
            co_await m_service.reconnect();
    }
}

void StatusRefreshManager::_refreshDeviceStatus()
{
    // The state is read anew before each group of calls, so a connection that drops in between
    // stops the rest.
    if (m_manager.connectionState() == ConnectionState::connected) {
        m_manager.emitEvent(QStringLiteral("get_group_devices_status"),
            { { QStringLiteral("timestamp"), IsoTime::toLocalString(m_clock()) },
                { QStringLiteral("reason"), QStringLiteral("status_refresh_manager") } });
    }
    if (m_manager.connectionState() == ConnectionState::connected) {
        m_service.refreshDeviceStatus();
        m_service.forceSyncDeviceStatus();
    }
    if (m_manager.connectionState() == ConnectionState::connected)
        m_service.notifyDeviceActivityChange();
}
