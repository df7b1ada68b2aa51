/*
 * Follows the socket manager's connection state and turns it into what the chip shows, and sends
 * the chip's manual requests through the same manager. State changes arrive by subscription and
 * end in stateChanged, on which the bindings read colour, label and scale anew. The actions ask
 * the manager for its current state instead of the stored copy. Device-status refreshes share a
 * busy flag, a time of the last refresh and an attempt counter, while two timers send the
 * follow-up and end the busy window. The connection test runs last over these pieces, calling the
 * manual refresh and the message sync.
 */
#include "widgets/connection_status_state.h"

#include "config/delay_scale.h"
#include "l10n/l10n.h"
#include "utils/console.h"
#include "utils/iso_time.h"
#include "utils/lifetime_guard.h"

#include <QEasingCurve>
#include <QJsonArray>
#include <QPointF>
#include <QPointer>

#include <QCoroTimer>

using namespace std::chrono_literals;

namespace {
// Compared with a strict less-than: 29,999 ms after the recorded refresh a new one is refused, at
// 30,000 ms it passes.
constexpr qint64 kRefreshIntervalMs = 30000;
// Where the dot rests while the connection is down: 0.8 of the pulse's way.
constexpr qreal kDownPosition = 0.8;
} // namespace

ConnectionStatusState::ConnectionStatusState(QObject *parent)
    : ConnectionStatusState(WebSocketManager::instance(), systemClock(), parent)
{ }

ConnectionStatusState::ConnectionStatusState(WebSocketManager &manager, Clock clock, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
    , m_clock(std::move(clock))
    , m_connectionState(manager.connectionState())
{
    // Both timers fire once per start; a repeating follow-up would go on sending requests outside
    // the throttle.
    m_followUpTimer.setSingleShot(true);
    m_busyTimer.setSingleShot(true);
    // The state is asked again here because the connection may have dropped between the batch
    // request and this timeout.
    connect(&m_followUpTimer, &QTimer::timeout, this, [this] {
        if (m_manager.connectionState() == ConnectionState::connected)
            m_manager.emitEvent(QStringLiteral("request_group_devices_status"),
                { { QStringLiteral("timestamp"), timestamp() },
                    { QStringLiteral("reason"), QStringLiteral("fallback_refresh") } });
    });
    connect(&m_busyTimer, &QTimer::timeout, this, [this] { m_isRefreshingDeviceStatus = false; });
    m_stateSubscription = manager.onConnectionStateChanged().listen(
        this, [this](const ConnectionState &state) { setConnectionState(state); });
    // A new language changes the label while the connection state stays the same, so stateChanged
    // has to be raised for it too.
    connect(&L10n::instance(), &L10n::textsChanged, this, &ConnectionStatusState::stateChanged);
}

void ConnectionStatusState::setConnectionState(ConnectionState state)
{
    if (m_connectionState == state)
        return;
    m_connectionState = state;
    emit stateChanged();
}

QColor ConnectionStatusState::color() const
{
    switch (m_connectionState) {
    case ConnectionState::connecting:
    case ConnectionState::reconnecting:
        return QColor(0xFF, 0x98, 0x00);
    case ConnectionState::connected:
        return QColor(0x4C, 0xAF, 0x50);
    case ConnectionState::failed:
        return QColor(0xF4, 0x43, 0x36);
    // Leaves the switch for the grey below, which also ends the function for a value outside the
    // enumerators.
    case ConnectionState::disconnected:
        break;
    }
    return QColor(0x9E, 0x9E, 0x9E);
}

QString ConnectionStatusState::label() const
{
    AppLocalizations *texts = L10n::instance().texts();
    switch (m_connectionState) {
    case ConnectionState::connecting:
        return texts->connecting();
    case ConnectionState::connected:
        return texts->connected();
    case ConnectionState::reconnecting:
        return texts->reconnecting();
    case ConnectionState::failed:
        return texts->connectionFailed();
    case ConnectionState::disconnected:
        break;
    }
    return texts->disconnected();
}

bool ConnectionStatusState::pulsing() const
{
    return m_connectionState == ConnectionState::connecting || m_connectionState == ConnectionState::reconnecting;
}

// The curve maps position to progress, and progress spans the upper fifth of the size: position 0
// gives 0.8, 0.5 gives 0.9 by the curve's symmetry, and 1 gives 1.0.
qreal ConnectionStatusState::pulseScale(qreal position)
{
    // The standard ease-in-out curve, cubic (0.42, 0) (0.58, 1).
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    return 0.8 + 0.2 * curve.valueForProgress(position);
}

// Connected rests at full size. Every other state rests at position 0.8, where the eased curve is
// already near its end, so the dot is about 0.98 of its size and not 0.96.
qreal ConnectionStatusState::restingScale() const
{
    return pulseScale(m_connectionState == ConnectionState::connected ? 1.0 : kDownPosition);
}

QString ConnectionStatusState::timestamp() const
{
    return IsoTime::toLocalString(m_clock());
}

QCoro::Task<> ConnectionStatusState::refreshConnection()
{
    Console::line(QStringLiteral("🔄 手动刷新连接状态..."));
    if (m_manager.connectionState() == ConnectionState::connected) {
        // A name the socket client keeps to itself: nothing reaches the backend.
        m_manager.emitEvent(
            QStringLiteral("ping"), { { QStringLiteral("test"), true }, { QStringLiteral("timestamp"), timestamp() } });
        co_return;
    }
    co_await m_manager.reconnect();
}

QCoro::Task<> ConnectionStatusState::forceReconnect()
{
    // The coroutine may outlive this object, so the manager is held in the frame and no member is
    // read after the wait. The guarded pointer also tells whether the manager itself went
    // meanwhile.
    QPointer<WebSocketManager> manager(&m_manager);
    Console::line(QStringLiteral("🔄 强制重连WebSocket..."));
    manager->disconnect();
    co_await QCoro::sleepFor(DelayScale::scaled(1s));
    if (!manager)
        co_return;
    co_await manager->reconnect();
    Console::line(QStringLiteral("✅ 强制重连完成"));
}

// Passes the busy flag, the interval and the budget in that order, so calls refused by the first
// two cost nothing. The counter is not lowered again: the twelfth attempt passes, the thirteenth
// and later ones end here.
void ConnectionStatusState::forceRefreshDeviceStatus()
{
    if (m_isRefreshingDeviceStatus)
        return;
    if (m_lastDeviceStatusRefresh && m_lastDeviceStatusRefresh->msecsTo(m_clock()) < kRefreshIntervalMs)
        return;
    // Every attempt that gets this far counts, also one that finds the connection down.
    if (++m_deviceStatusRefreshCount > kMaxDeviceStatusRefreshes)
        return;
    if (m_manager.connectionState() != ConnectionState::connected)
        return;
    m_isRefreshingDeviceStatus = true;
    m_lastDeviceStatusRefresh = m_clock();
    m_manager.emitEvent(QStringLiteral("batch_device_status_request"),
        { { QStringLiteral("requests"),
              QJsonArray { QStringLiteral("group_devices_status"), QStringLiteral("online_devices"),
                  QStringLiteral("device_status"), QStringLiteral("activity_update") } },
            { QStringLiteral("timestamp"), timestamp() },
            { QStringLiteral("reason"), QStringLiteral("optimized_refresh") }, { QStringLiteral("throttled"), true } });
    // The follow-up fires halfway through the busy window, so no other batch can start between a
    // batch and its follow-up.
    m_followUpTimer.start(DelayScale::scaled(500ms));
    m_busyTimer.start(DelayScale::scaled(1s));
}

void ConnectionStatusState::manualRefreshDeviceStatus()
{
    if (m_lastDeviceStatusRefresh && m_lastDeviceStatusRefresh->msecsTo(m_clock()) < kRefreshIntervalMs)
        return;
    // The record is set aside and put back, which discards the time that the refresh writes. With
    // no refresh recorded, a manual one leaves the record empty, and another is accepted as soon
    // as the busy window ends. Both still draw on the budget of 12.
    const std::optional<QDateTime> recorded = std::exchange(m_lastDeviceStatusRefresh, std::nullopt);
    forceRefreshDeviceStatus();
    m_lastDeviceStatusRefresh = recorded;
}

void ConnectionStatusState::forceSyncMessages()
{
    Console::line(QStringLiteral("🔄 强制同步消息..."));
    if (m_manager.connectionState() != ConnectionState::connected) {
        Console::line(QStringLiteral("❌ WebSocket未连接，无法同步消息"));
        return;
    }
    m_manager.emitEvent(QStringLiteral("sync_messages"),
        { { QStringLiteral("timestamp"), timestamp() }, { QStringLiteral("reason"), QStringLiteral("manual_sync") } });
    Console::line(QStringLiteral("✅ 消息同步请求已发送"));
}

QCoro::Task<QStringList> ConnectionStatusState::performConnectionTest()
{
    // Taken before the first suspension, so that the code after the wait can tell whether this
    // object still exists before it touches a member.
    const LifetimeGuard self(this);
    Console::line(QStringLiteral("🧪 连接测试..."));
    emit connectionTestStarted();
    QStringList lines;
    const AppLocalizations *texts = L10n::instance().texts();
    const bool connected = m_manager.connectionState() == ConnectionState::connected;
    lines << texts->connectionTestSocketState(connected ? texts->connected() : texts->notConnected());
    if (connected) {
        lines << texts->connectionTestSending();
        m_manager.emitEvent(QStringLiteral("connection_test"),
            { { QStringLiteral("timestamp"), timestamp() },
                { QStringLiteral("test_id"), m_clock().toMSecsSinceEpoch() } });
        co_await QCoro::sleepFor(DelayScale::scaled(2s));
        if (!self)
            co_return lines; // the chip has gone: no dialog to close or open
        texts = L10n::instance().texts(); // the language may have changed while waiting
        lines << texts->connectionTestSent();
    } else {
        lines << texts->connectionTestCannotSend();
    }

    // An absent key reads as undefined and an unset value as null; both mean that nothing has been
    // received.
    const QJsonValue lastReceived = m_manager.getConnectionInfo().value(QStringLiteral("lastMessageReceived"));
    if (lastReceived.isNull() || lastReceived.isUndefined()) {
        lines << texts->connectionTestNoMessages();
    } else if (const auto received = IsoTime::parse(lastReceived.toString())) {
        // Integer division drops the started minute: 359,999 ms counts as 5 and still reads as
        // receiving, 360,000 ms counts as 6 and brings the silence warning.
        const qint64 minutes = received->msecsTo(m_clock()) / 60000;
        lines << texts->connectionTestLastReceived(minutes);
        lines << (minutes > 5 ? texts->connectionTestSilenceWarning() : texts->connectionTestReceiving());
    } else {
        lines << texts->connectionTestTimeParseFailed(QStringLiteral("Invalid date format ") + lastReceived.toString());
    }

    lines << texts->connectionTestSyncing();
    // Both calls check the connection themselves, so the test may reach them while it is down.
    manualRefreshDeviceStatus();
    forceSyncMessages();
    lines << texts->connectionTestSyncRequested();
    // A test started from QML drops the returned task, so this signal is what brings it the lines.
    // Only the local list is used after the emit.
    emit connectionTestFinished(lines);
    co_return lines;
}
