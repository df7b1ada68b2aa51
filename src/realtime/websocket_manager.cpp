/*
 * Keeps one Socket.IO connection to the server alive and turns its events into streams of states,
 * messages, errors and network status. initialize() checks the network, opens a socket and waits
 * for the outcome; from then on the socket's handlers drive the state. A loss or a connect error
 * leads to scheduleReconnect(), whose timer runs attemptReconnect(), which opens a fresh socket or
 * schedules the next try. While connected, one timer tests that messages still arrive and another
 * polls for news, and each new connection asks for what was missed. Coroutines check a
 * LifetimeGuard after a wait before they touch members again.
 */
#include "realtime/websocket_manager.h"

#include "config/app_settings.h"
#include "config/delay_scale.h"
#include "net/host_resolver.h"
#include "net/socket_io_client.h"
#include "realtime/socket_event_envelope.h"
#include "storage/preferences_store.h"
#include "storage/stored_credentials.h"
#include "utils/app_lifetime.h"
#include "utils/iso_time.h"
#include "utils/lifetime_guard.h"

#include <QJsonArray>

#include <QCoroSignal>
#include <QCoroTimer>

#include <array>

using namespace std::chrono_literals;

namespace {
// Indexed by the number of attempts already made: the first retry waits 3 s, the fifth 50 s, the
// eighth and any later one 600 s.
constexpr std::array kReconnectDelays { 3s, 6s, 12s, 25s, 50s, 120s, 300s, 600s };
constexpr auto kConnectTimeout = 8000ms;
// Longer than one connect attempt: a first socket that gives up after 8 s and a retry 3 s later
// still leave 2 s of the wait, if no delay is scaled.
constexpr auto kConnectionWait = 13s;
constexpr auto kProbeLookupTimeout = 3s;
constexpr auto kServerLookupTimeout = 5s;
constexpr auto kMessageReceiveTestInterval = 120s;
constexpr auto kMessageReceiveTestReplyWindow = 3s;
constexpr auto kActiveSyncInterval = 300s;
constexpr auto kRestoredSyncDelay = 1s;
constexpr auto kEnhancedSyncDelay = 2s;
constexpr auto kReconnectPause = 500ms;
constexpr auto kResumeConnectDelay = 1s;

// The events whose handlers the receive test's recovery registers again.
const QStringList &refreshedEvents()
{
    static const QStringList events {
        QStringLiteral("new_group_message"),
        QStringLiteral("new_message"),
        QStringLiteral("file_message_received"),
        QStringLiteral("group_file_message"),
        QStringLiteral("device_joined_group"),
        QStringLiteral("device_left_group"),
        QStringLiteral("pong"),
        QStringLiteral("server_ping"),
        QStringLiteral("connection_test_response"),
    };
    return events;
}

QJsonValue timeText(const std::optional<QDateTime> &time)
{
    return time ? QJsonValue(IsoTime::toLocalString(*time)) : QJsonValue(QJsonValue::Null);
}

// Ends the connection wait on the first published connected or failed state.
class ConnectionWaiter : public QObject
{
    Q_OBJECT

signals:
    void finished(bool connected);
};
} // namespace

QString toText(ConnectionState state)
{
    // There is no default case, so a compiler that checks switches over enums can point out a
    // state added later. The empty text at the end is reached only by a value outside the enum.
    switch (state) {
    case ConnectionState::disconnected:
        return QStringLiteral("ConnectionState.disconnected");
    case ConnectionState::connecting:
        return QStringLiteral("ConnectionState.connecting");
    case ConnectionState::connected:
        return QStringLiteral("ConnectionState.connected");
    case ConnectionState::reconnecting:
        return QStringLiteral("ConnectionState.reconnecting");
    case ConnectionState::failed:
        return QStringLiteral("ConnectionState.failed");
    }
    return {};
}

QString toText(NetworkStatus status)
{
    switch (status) {
    case NetworkStatus::unknown:
        return QStringLiteral("NetworkStatus.unknown");
    case NetworkStatus::available:
        return QStringLiteral("NetworkStatus.available");
    case NetworkStatus::unavailable:
        return QStringLiteral("NetworkStatus.unavailable");
    }
    return {};
}

WebSocketManager::WebSocketManager(QUrl serverRoot, PreferencesStore &preferences, HostResolver &resolver,
    QStringList probeHosts, Clock clock, QObject *parent)
    : QObject(parent)
    , m_serverRoot(std::move(serverRoot))
    , m_preferences(preferences)
    , m_resolver(resolver)
    , m_probeHosts(std::move(probeHosts))
    , m_clock(std::move(clock))
{
    m_reconnectTimer.setObjectName(QStringLiteral("reconnectTimer"));
    // One shot per attempt, because scheduleReconnect() picks a new delay each time.
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, [this] { attemptReconnect(); });
    connect(&m_messageReceiveTestTimer, &QTimer::timeout, this, &WebSocketManager::performMessageReceiveTest);
    connect(&m_activeSyncTimer, &QTimer::timeout, this, &WebSocketManager::performActiveSync);
}

WebSocketManager::~WebSocketManager()
{
    // The socket is a child and would otherwise live until the QObject base is destroyed, when the
    // members its handlers use are already gone.
    cleanupSocket();
}

WebSocketManager &WebSocketManager::instance()
{
    static SystemHostResolver resolver;
    // Parented to the application, so its timers and socket go before the event loop does.
    static WebSocketManager *manager = [] {
        const AppSettings &settings = AppSettings::instance();
        return AppLifetime::adopt(new WebSocketManager(
            settings.serverRoot(), PreferencesStore::instance(), resolver, settings.connectionProbeHosts()));
    }();
    return *manager;
}

// --- Connection set-up ---

QCoro::Task<bool> WebSocketManager::initialize(QString deviceId, QString token)
{
    const LifetimeGuard self(this);
    // The parameters are copies, so reconnect() can pass *m_deviceId and *m_token even though both
    // are overwritten here.
    m_deviceId = std::move(deviceId);
    m_token = std::move(token);
    // Connecting is asked for explicitly, so a past manual disconnect no
    // longer holds back reconnection (a new log-in after a log-out).
    m_isManualDisconnect = false;
    setConnectionState(ConnectionState::connecting);

    const bool networkAvailable = co_await checkNetworkConnectivity();
    if (!self)
        co_return false;
    // Holds the first reason found, the network before the credentials. The credentials were set
    // above but can be gone again, since clearCredentials() may run while the check is awaited.
    QString failure;
    if (!networkAvailable)
        failure = QStringLiteral("网络连接不可用");
    else if (!m_deviceId || !m_token)
        failure = QStringLiteral("缺少认证信息");
    if (failure.isEmpty()) {
        // Another call's socket may have connected during the check; this call
        // waits for its own socket, so the change to connected is published again.
        setConnectionState(ConnectionState::connecting);
        if (!createSocketConnection())
            failure = QStringLiteral("服务器地址无效");
    }
    if (!failure.isEmpty()) {
        // The error text goes out before the failed state, so a listener that reacts to the state
        // has already been given the reason.
        handleError(QStringLiteral("初始化失败: ") + failure);
        setConnectionState(ConnectionState::failed);
        co_return false;
    }
    co_return co_await waitForConnection();
}

bool WebSocketManager::createSocketConnection()
{
    // The old socket goes even when no new one can be made, so a false result leaves the manager
    // without a socket.
    cleanupSocket();
    const bool usableRoot = m_serverRoot.isValid() && !m_serverRoot.host().isEmpty()
        && (m_serverRoot.scheme() == QLatin1String("https") || m_serverRoot.scheme() == QLatin1String("http"));
    if (!usableRoot || !m_deviceId || !m_token)
        return false;

    SocketIoClient::Options options;
    // Only the origin is kept: a root that ends in /api?x=1 loses that part, and the endpoint path
    // is passed separately.
    options.serverRoot = m_serverRoot.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    options.path = QStringLiteral("/ws");
    options.query = { { QStringLiteral("deviceId"), *m_deviceId }, { QStringLiteral("token"), *m_token } };
    options.connectTimeout = kConnectTimeout;
    m_socket = new SocketIoClient(std::move(options), this);
    // Handlers are in place before open(), so even an early event finds its handler.
    setupEventHandlers(m_socket);
    m_socket->open();
    return true;
}

QCoro::Task<bool> WebSocketManager::waitForConnection()
{
    const LifetimeGuard self(this);
    ConnectionWaiter waiter;
    // Only published changes count; a state that is already connected is not noticed, which is why
    // initialize() sets it to connecting beforehand. A reconnecting state does not end the wait,
    // as a retry may still succeed in time.
    auto subscription = m_stateStream.listen(&waiter, [&waiter](ConnectionState state) {
        if (state == ConnectionState::connected)
            emit waiter.finished(true);
        else if (state == ConnectionState::failed)
            emit waiter.finished(false);
    });
    // A timeout yields no value and is reported as false. The socket and any scheduled retry carry
    // on, so the connection can still come up after a false result.
    const std::optional<bool> result
        = co_await qCoro(&waiter, &ConnectionWaiter::finished, DelayScale::scaled(kConnectionWait));
    if (!self)
        co_return false;
    co_return result.value_or(false);
}

void WebSocketManager::setupEventHandlers(SocketIoClient *socket)
{
    // Of these, "message" has no branch of its own in registerHandler() and is published to the
    // message stream like the dedicated events.
    static const QStringList ownEvents {
        QStringLiteral("connect"),
        QStringLiteral("disconnect"),
        QStringLiteral("connect_error"),
        QStringLiteral("error"),
        QStringLiteral("pong"),
        QStringLiteral("connection_test_response"),
        QStringLiteral("server_ping"),
        QStringLiteral("message_receive_test_response"),
        QStringLiteral("message"),
    };
    for (const QString &event : ownEvents)
        registerHandler(socket, event, false);
    for (const QString &event : SocketEventEnvelope::dedicatedEvents())
        registerHandler(socket, event, false);
}

void WebSocketManager::registerHandler(SocketIoClient *socket, const QString &event, bool afterRefresh)
{
    // An event without arguments is read as JSON null, so the handlers need no length check of
    // their own.
    const auto firstArgument = [](const QJsonArray &arguments) {
        return arguments.isEmpty() ? QJsonValue(QJsonValue::Null) : arguments.first();
    };
    SocketIoClient::Handler handler;
    if (event == QLatin1String("connect")) {
        handler = [this](const QJsonArray &) { onConnectionEstablished(); };
    } else if (event == QLatin1String("disconnect")) {
        handler = [this, firstArgument](const QJsonArray &arguments) {
            const QJsonValue reason = firstArgument(arguments);
            // A reason that is not text becomes empty, which onConnectionLost() treats as an
            // ordinary loss and answers with a reconnect.
            onConnectionLost(reason.isString() ? reason.toString() : QString());
        };
    } else if (event == QLatin1String("connect_error")) {
        handler = [this](const QJsonArray &) { handleConnectionError(); };
    } else if (event == QLatin1String("error")) {
        handler = [this, firstArgument](const QJsonArray &arguments) {
            const QJsonValue error = firstArgument(arguments);
            // An error object contributes its "message" field, any other value its text form. If
            // neither gives text, only the prefix is reported.
            const QString text = error.isObject() ? error.toObject().value(QLatin1String("message")).toString()
                                                  : error.toVariant().toString();
            handleError(QStringLiteral("Socket错误: ") + text);
        };
    } else if (event == QLatin1String("pong")) {
        handler = [this](const QJsonArray &) { stamp(); };
    } else if (event == QLatin1String("connection_test_response")) {
        handler = [this, afterRefresh, firstArgument](const QJsonArray &arguments) {
            stamp();
            // Handlers from the initial set-up only note the arrival. Those registered by
            // refreshEventHandlers() also accept this event as the answer to a pending receive
            // test.
            if (!afterRefresh)
                return;
            const QJsonValue testId = firstArgument(arguments).toObject().value(QLatin1String("test_id"));
            // An argument that is no object, or has no numeric id, matches nothing and is ignored.
            // Ids are milliseconds since 1970, far below 2^53, so the way through a double keeps
            // them exact.
            if (testId.isDouble())
                m_pendingReceiveTests.remove(qint64(testId.toDouble()));
        };
    } else if (event == QLatin1String("server_ping")) {
        handler = [this](const QJsonArray &) {
            stamp();
            // "pong" is a reserved name: it reaches only the local handler.
            if (m_socket)
                m_socket->emitEvent(QStringLiteral("pong"), QJsonObject { { QStringLiteral("timestamp"), now() } });
        };
    } else if (event == QLatin1String("message_receive_test_response")) {
        handler = [this, firstArgument](const QJsonArray &arguments) {
            stamp();
            // The id is a JSON number; the same digits as text do not match.
            const QJsonValue testId = firstArgument(arguments).toObject().value(QLatin1String("test_id"));
            if (testId.isDouble())
                m_pendingReceiveTests.remove(qint64(testId.toDouble()));
        };
    } else {
        // The event name is copied into the handler, because the reference passed in may be gone
        // when the event arrives.
        handler = [this, event](const QJsonArray &arguments) { publish(event, arguments); };
    }
    socket->on(event, std::move(handler));
}

void WebSocketManager::cleanupSocket()
{
    if (!m_socket)
        return;
    SocketIoClient *socket = m_socket;
    // Cleared before the socket is torn down, so whatever these calls lead to sees no socket
    // instead of one half dismantled.
    m_socket = nullptr;
    // Handlers first, so the old socket's "disconnect" reaches nothing.
    socket->offAll();
    socket->dispose();
}

void WebSocketManager::stopAllTimers()
{
    // Covers the three member timers only. Single-shot delays already started still fire, and
    // their callbacks check the socket or the credentials before they send or connect.
    m_reconnectTimer.stop();
    m_messageReceiveTestTimer.stop();
    m_activeSyncTimer.stop();
}

void WebSocketManager::setConnectionState(ConnectionState state)
{
    if (state == m_connectionState)
        return;
    // The member changes before the publication, so a listener that asks for the state gets the
    // new one. Setting the same state again publishes nothing.
    m_connectionState = state;
    m_stateStream.publish(state);
}

void WebSocketManager::setNetworkStatus(NetworkStatus status)
{
    if (status == m_networkStatus)
        return;
    m_networkStatus = status;
    m_networkStream.publish(status);
}

void WebSocketManager::handleError(const QString &text)
{
    m_errorStream.publish(text);
}

void WebSocketManager::handleConnectionError()
{
    // After a manual disconnect a late error must not start the retry schedule again.
    if (m_isManualDisconnect)
        return;
    setConnectionState(ConnectionState::reconnecting);
    // Only the current socket has handlers. When no attempt is waiting for its
    // timer or running its checks, this socket was the last hope of the
    // schedule (an attempt's own socket, or one that replaced it): the next
    // attempt must be scheduled, or reconnection would stall for good.
    if (!m_reconnectTimer.isActive() && !m_attemptChecking)
        m_isReconnecting = false;
    // Has no effect while m_isReconnecting is still set: the attempt that is waiting or checking
    // decides what comes next.
    scheduleReconnect(true);
}

// --- Sending ---

void WebSocketManager::emitEvent(const QString &event, const QJsonObject &data)
{
    emitOnSocket(event, data);
}

void WebSocketManager::emitOnSocket(const QString &event, const QJsonObject &data)
{
    // Nothing is queued: an event sent while the socket is down is dropped without an error.
    if (socketConnected())
        m_socket->emitEvent(event, data);
}

bool WebSocketManager::socketConnected() const
{
    return m_socket && m_socket->isConnected();
}

// --- Manual operations ---

void WebSocketManager::disconnect()
{
    // Set first, as it is what keeps attemptReconnect() and handleConnectionError() from opening
    // or scheduling anything, even in an attempt that is awaiting its checks.
    m_isManualDisconnect = true;
    m_isReconnecting = false;
    stopAllTimers();
    cleanupSocket();
    // With the handlers removed, onConnectionLost() does not run for this break. The state
    // therefore has to be set here, and m_wasDisconnected is not raised, so a deliberate break
    // does not by itself make the next connection count as restored.
    setConnectionState(ConnectionState::disconnected);
}

void WebSocketManager::dispose()
{
    // Comes before the streams close, so their listeners can still get the final disconnected
    // state.
    disconnect();
    m_stateStream.close();
    m_messageStream.close();
    m_errorStream.close();
    m_networkStream.close();
}

void WebSocketManager::clearCredentials()
{
    m_deviceId.reset();
    m_token.reset();
}

bool WebSocketManager::hasUsableCredentials()
{
    if (!m_deviceId || !m_token)
        return false;
    // A token removed from the store (log-out) or replaced there is not used again.
    if (StoredCredentials(m_preferences).authToken() != *m_token) {
        // Despite reading like a query, this changes the manager: both values are forgotten, and
        // later calls fail at the first check until initialize() supplies new ones. The
        // preferences store is not touched.
        clearCredentials();
        return false;
    }
    return true;
}

QCoro::Task<bool> WebSocketManager::reconnect()
{
    const LifetimeGuard self(this);
    // Checked before anything is torn down, so a call without credentials leaves an existing
    // connection as it is.
    if (!hasUsableCredentials()) {
        handleError(QStringLiteral("缺少认证信息，无法重连"));
        co_return false;
    }
    // Also raises the manual flag, which holds back automatic attempts during the pause below.
    disconnect();
    co_await QCoro::sleepFor(DelayScale::scaled(kReconnectPause));
    if (!self)
        co_return false;
    // A log-out may have happened during the pause, so the stored token is compared again before
    // it is used.
    if (!hasUsableCredentials()) {
        handleError(QStringLiteral("缺少认证信息，无法重连"));
        co_return false;
    }
    m_isManualDisconnect = false;
    m_isReconnecting = false;
    // Starts the schedule afresh: if this connection fails, the next delay is 3 s again, however
    // many attempts were made before.
    m_reconnectAttempts = 0;
    co_return co_await initialize(*m_deviceId, *m_token);
}

QJsonObject WebSocketManager::getConnectionInfo() const
{
    // The id comes from the live socket, while isConnected below follows the published state; the
    // two can differ for a moment while the connection changes.
    const bool socketUp = socketConnected();
    return QJsonObject {
        { QStringLiteral("connectionState"), toText(m_connectionState) },
        { QStringLiteral("networkStatus"), toText(m_networkStatus) },
        { QStringLiteral("isConnected"), m_connectionState == ConnectionState::connected },
        { QStringLiteral("reconnectAttempts"), m_reconnectAttempts },
        { QStringLiteral("maxReconnectAttempts"), kMaxReconnectAttempts },
        { QStringLiteral("lastSuccessfulConnection"), timeText(m_lastSuccessfulConnection) },
        { QStringLiteral("lastMessageReceived"), timeText(m_lastMessageReceived) },
        { QStringLiteral("socketId"), socketUp ? QJsonValue(m_socket->id()) : QJsonValue(QJsonValue::Null) },
        { QStringLiteral("deviceId"), m_deviceId ? QJsonValue(*m_deviceId) : QJsonValue(QJsonValue::Null) },
    };
}

// --- Connection up and down ---

void WebSocketManager::onConnectionEstablished()
{
    const QDateTime established = m_clock();
    m_lastSuccessfulConnection = established;
    m_reconnectAttempts = 0;
    m_isReconnecting = false;
    m_reconnectTimer.stop();

    // Both old values are read before the lines below overwrite them; the choice of sync at the
    // end depends on them.
    const bool restored = m_wasDisconnected;
    const std::optional<QDateTime> previousStart = m_connectionStartTime;
    m_connectionStartTime = established;
    m_wasDisconnected = false;

    // The state must be connected before connectionEstablished is emitted, because the status
    // refresh started by that signal sends its requests only in this state.
    setConnectionState(ConnectionState::connected);
    startMessageReceiveTest();
    startActiveSync();
    emit connectionEstablished();

    // For a connection made at 10:00, lost at 10:30 and back at 10:35, the restored sync asks for
    // everything since 10:30.
    if (restored) {
        // What was missed began when the connection was lost, not now.
        performConnectionRestoredSync(m_connectionLostTime.value_or(previousStart.value_or(established)));
    } else {
        QTimer::singleShot(DelayScale::scaled(kEnhancedSyncDelay), this, &WebSocketManager::performEnhancedSync);
    }
}

void WebSocketManager::onConnectionLost(const QString &reason)
{
    // Recorded for each kind of loss, including those that return early below, so the next
    // connection knows that it is a restored one and since when.
    m_wasDisconnected = true;
    m_connectionLostTime = m_clock();
    m_messageReceiveTestTimer.stop();
    stopActiveSync();

    if (m_isManualDisconnect) {
        setConnectionState(ConnectionState::disconnected);
        return;
    }
    // Matched as part of the text: "io server disconnect" ends here without a retry, while a
    // reason such as "transport close" goes on to reconnect.
    if (reason.contains(QLatin1String("server disconnect")) || reason.contains(QLatin1String("logged_out"))) {
        setConnectionState(ConnectionState::disconnected);
        handleError(QStringLiteral("您已从其他设备登出，连接已断开"));
        return;
    }
    // Set before scheduling, as scheduleReconnect() may replace it with failed when no attempts
    // are left.
    setConnectionState(ConnectionState::reconnecting);
    scheduleReconnect(false);
}

void WebSocketManager::scheduleReconnect(bool isError)
{
    Q_UNUSED(isError) // it only labelled a diagnostic line
    if (m_isReconnecting)
        return;
    // The failed state also ends a pending waitForConnection(). The count returns to 0 in
    // reconnect() or once a connection is established, and until then further losses end here too.
    if (m_reconnectAttempts >= kMaxReconnectAttempts) {
        setConnectionState(ConnectionState::failed);
        handleError(QStringLiteral("连接失败，已达到最大重连次数"));
        return;
    }
    // The count is read before it grows: with 2 attempts made the delay is 12 s and the count
    // becomes 3. The clamp keeps the index within the eight entries, since at() throws beyond
    // them.
    const auto delay = kReconnectDelays.at(std::clamp<size_t>(size_t(m_reconnectAttempts), 0, 7));
    ++m_reconnectAttempts;
    // Stays set until the attempt ends or connects, so several errors in a row cannot stack up
    // attempts.
    m_isReconnecting = true;
    m_reconnectTimer.start(DelayScale::scaled(delay));
}

QCoro::Task<> WebSocketManager::attemptReconnect()
{
    const LifetimeGuard self(this);
    if (m_isManualDisconnect) {
        m_isReconnecting = false;
        co_return;
    }
    // Tells handleConnectionError() that this attempt is still undecided although its timer has
    // fired. Without it, an error from another socket during the checks would schedule a second
    // attempt.
    m_attemptChecking = true;
    const bool networkAvailable = co_await checkNetworkConnectivity();
    if (!self)
        co_return;
    bool serverReachable = false;
    if (networkAvailable) {
        serverReachable = co_await checkServerConnectivity();
        if (!self)
            co_return;
    }
    m_attemptChecking = false;

    // A manual disconnect or a log-out during the checks ends the attempt.
    if (m_isManualDisconnect) {
        m_isReconnecting = false;
        co_return;
    }
    if (!hasUsableCredentials()) {
        m_isReconnecting = false;
        setConnectionState(ConnectionState::disconnected);
        handleError(QStringLiteral("缺少认证信息，无法重连"));
        co_return;
    }
    // The flag has to be cleared first, or scheduleReconnect() would return at once and the
    // retries would stop. When a socket is created the flag stays set, and that socket's connect
    // or connect_error event settles it.
    if (!networkAvailable || !serverReachable || !createSocketConnection()) {
        m_isReconnecting = false;
        scheduleReconnect(true);
    }
}

QCoro::Task<bool> WebSocketManager::checkNetworkConnectivity()
{
    const LifetimeGuard self(this);
    // Hosts are tried one after the other and the first usable answer ends the loop. If three
    // hosts all time out, the check takes about 9 s unscaled; an empty list counts as no network.
    for (const QString &host : std::as_const(m_probeHosts)) {
        const HostLookup lookup = co_await m_resolver.lookup(host, DelayScale::scaled(kProbeLookupTimeout));
        if (!self)
            co_return false;
        if (lookup.outcome == HostLookup::Outcome::Resolved && lookup.firstAddressUsable()) {
            setNetworkStatus(NetworkStatus::available);
            co_return true;
        }
    }
    setNetworkStatus(NetworkStatus::unavailable);
    co_return false;
}

QCoro::Task<bool> WebSocketManager::checkServerConnectivity()
{
    const LifetimeGuard self(this);
    const HostLookup lookup = co_await m_resolver.lookup(m_serverRoot.host(), DelayScale::scaled(kServerLookupTimeout));
    if (!self)
        co_return false;
    // A failed lookup of the server alone does not stop an attempt: while the network counts as
    // available, the socket gets its chance. A name that resolves to an unusable address does stop
    // it.
    if (lookup.outcome != HostLookup::Outcome::Resolved)
        co_return m_networkStatus == NetworkStatus::available;
    co_return lookup.firstAddressUsable();
}

// --- Liveness ---

void WebSocketManager::startMessageReceiveTest()
{
    // Starting a running timer restarts its interval, so the first test comes a full 120 s after
    // the latest connection.
    m_messageReceiveTestTimer.start(DelayScale::scaled(kMessageReceiveTestInterval));
}

void WebSocketManager::performMessageReceiveTest()
{
    if (!socketConnected())
        return;
    const QDateTime sent = m_clock();
    // The send time in milliseconds serves as the id, and the reply has to bring the same number
    // back.
    const qint64 id = sent.toMSecsSinceEpoch();
    m_pendingReceiveTests.insert(id, sent);
    emitOnSocket(QStringLiteral("message_receive_test"),
        { { QStringLiteral("test_id"), id }, { QStringLiteral("timestamp"), IsoTime::toLocalString(sent) } });
    // An answer removes the id from the pending tests. If it is still there after 3 s, remove()
    // returns 1 and the handlers are registered again.
    QTimer::singleShot(DelayScale::scaled(kMessageReceiveTestReplyWindow), this, [this, id] {
        if (m_pendingReceiveTests.remove(id) > 0)
            refreshEventHandlers();
    });
}

void WebSocketManager::refreshEventHandlers()
{
    if (!socketConnected())
        return;
    // The old handler is taken off first, so an event is not handled twice. Events outside the
    // list, such as "connect" and "disconnect", keep the handlers they have.
    for (const QString &event : refreshedEvents()) {
        m_socket->off(event);
        registerHandler(m_socket, event, true);
    }
    // Messages may have gone unnoticed while the test was unanswered, so they are requested again.
    performEnhancedSync();
}

void WebSocketManager::startActiveSync()
{
    m_activeSyncTimer.start(DelayScale::scaled(kActiveSyncInterval));
}

void WebSocketManager::stopActiveSync()
{
    m_activeSyncTimer.stop();
}

void WebSocketManager::performActiveSync()
{
    if (!socketConnected())
        return;
    const QString reason = QStringLiteral("active_sync");
    // The periodic request asks for 20 messages, against 50 after a restored connection and 100 in
    // the enhanced sync.
    emitOnSocket(QStringLiteral("get_recent_messages"),
        { { QStringLiteral("timestamp"), now() }, { QStringLiteral("reason"), reason },
            { QStringLiteral("limit"), 20 } });
    emitOnSocket(QStringLiteral("request_group_devices_status"),
        { { QStringLiteral("timestamp"), now() }, { QStringLiteral("reason"), reason } });
    emitOnSocket(QStringLiteral("get_online_devices"),
        { { QStringLiteral("timestamp"), now() }, { QStringLiteral("reason"), reason } });
}

// --- Request bursts ---

void WebSocketManager::performConnectionRestoredSync(const QDateTime &since)
{
    // The start of the gap is copied into the callback, and the socket is checked only when the
    // delay is over, since the connection may drop again in that second.
    QTimer::singleShot(DelayScale::scaled(kRestoredSyncDelay), this, [this, since] {
        if (!socketConnected())
            return;
        const QString reason = QStringLiteral("connection_restored");
        // Built anew for each request, so each one carries the time at which it was put together.
        const auto base = [this, &reason] {
            return QJsonObject { { QStringLiteral("timestamp"), now() }, { QStringLiteral("reason"), reason } };
        };
        const auto with = [](QJsonObject payload, std::initializer_list<std::pair<QString, QJsonValue>> fields) {
            for (const auto &[key, value] : fields)
                payload.insert(key, value);
            return payload;
        };
        emitOnSocket(QStringLiteral("request_group_devices_status"), base());
        emitOnSocket(QStringLiteral("get_online_devices"), base());
        emitOnSocket(QStringLiteral("sync_messages"), base());
        emitOnSocket(QStringLiteral("force_sync_group_history"),
            with(base(),
                { { QStringLiteral("limit"), 50 }, { QStringLiteral("include_all_groups"), true },
                    { QStringLiteral("sync_offline"), true } }));
        emitOnSocket(QStringLiteral("get_recent_messages"), with(base(), { { QStringLiteral("limit"), 50 } }));
        // Does not use base(): this request has a reason of its own and is the one that carries
        // the start of the gap.
        emitOnSocket(QStringLiteral("get_offline_messages"),
            QJsonObject { { QStringLiteral("timestamp"), now() },
                { QStringLiteral("reason"), QStringLiteral("device_online") },
                { QStringLiteral("since"), IsoTime::toLocalString(since) } });
        emitOnSocket(
            QStringLiteral("sync_all_group_messages"), with(base(), { { QStringLiteral("sync_offline"), true } }));
        emitOnSocket(
            QStringLiteral("sync_all_private_messages"), with(base(), { { QStringLiteral("sync_offline"), true } }));
        // One clock reading for both fields, so that "timestamp" and "last_active" are equal.
        const QString sentAt = now();
        emitOnSocket(QStringLiteral("device_activity_update"),
            QJsonObject { { QStringLiteral("status"), QStringLiteral("active") },
                { QStringLiteral("timestamp"), sentAt }, { QStringLiteral("last_active"), sentAt },
                { QStringLiteral("reason"), reason } });
        // Goes to the local listeners of the message stream, not to the server, and tells them to
        // reload their history.
        m_messageStream.publish(QJsonObject {
            { QStringLiteral("type"), QStringLiteral("force_refresh_history") },
            { QStringLiteral("reason"), reason },
            { QStringLiteral("timestamp"), now() },
            { QStringLiteral("data"),
                QJsonObject { { QStringLiteral("refresh_group_messages"), true },
                    { QStringLiteral("refresh_private_messages"), true }, { QStringLiteral("sync_limit"), 50 } } },
        });
    });
}

void WebSocketManager::performEnhancedSync()
{
    if (!socketConnected())
        return;
    const QString reason = QStringLiteral("enhanced_sync");
    // The start of the current connection, not the time of the last sync. A run caused by an
    // unanswered receive test therefore covers the whole connection so far.
    const QJsonValue since = timeText(m_connectionStartTime);
    emitOnSocket(QStringLiteral("get_recent_messages"),
        { { QStringLiteral("timestamp"), now() }, { QStringLiteral("reason"), reason },
            { QStringLiteral("limit"), 100 }, { QStringLiteral("include_all_conversations"), true } });
    emitOnSocket(QStringLiteral("get_all_offline_messages"),
        { { QStringLiteral("timestamp"), now() }, { QStringLiteral("reason"), reason },
            { QStringLiteral("since"), since }, { QStringLiteral("include_files"), true },
            { QStringLiteral("include_status_updates"), true } });
    for (const QString &event : { QStringLiteral("sync_all_groups"), QStringLiteral("sync_all_private_chats") }) {
        emitOnSocket(event,
            { { QStringLiteral("timestamp"), now() }, { QStringLiteral("reason"), reason },
                { QStringLiteral("include_offline"), true }, { QStringLiteral("sync_limit"), 50 } });
    }
    emitOnSocket(QStringLiteral("get_message_status_updates"),
        { { QStringLiteral("timestamp"), now() }, { QStringLiteral("reason"), reason },
            { QStringLiteral("since"), since } });
}

void WebSocketManager::performAppResumeSync()
{
    // With a live socket the sync starts at once. Otherwise a connection is tried after 1 s,
    // provided the token still matches the stored one by then.
    if (socketConnected()) {
        performEnhancedSync();
        emitOnSocket(QStringLiteral("app_resumed"),
            { { QStringLiteral("timestamp"), now() }, { QStringLiteral("reason"), QStringLiteral("app_foreground") },
                { QStringLiteral("last_active"), timeText(m_connectionStartTime) } });
        return;
    }
    QTimer::singleShot(DelayScale::scaled(kResumeConnectDelay), this, [this] {
        if (hasUsableCredentials())
            connectForResume();
    });
}

QCoro::Task<> WebSocketManager::connectForResume()
{
    const LifetimeGuard self(this);
    // Both credentials must be present here, as they are dereferenced unchecked; the caller makes
    // sure with hasUsableCredentials() right before the call.
    const bool connected = co_await initialize(*m_deviceId, *m_token);
    if (self && connected)
        QTimer::singleShot(DelayScale::scaled(kEnhancedSyncDelay), this, &WebSocketManager::performEnhancedSync);
}

void WebSocketManager::requestUnreadCounts()
{
    emitOnSocket(QStringLiteral("get_unread_counts"),
        { { QStringLiteral("timestamp"), now() }, { QStringLiteral("include_all_conversations"), true } });
}

// --- Incoming data ---

void WebSocketManager::stamp()
{
    m_lastMessageReceived = m_clock();
}

void WebSocketManager::publish(const QString &event, const QJsonArray &arguments)
{
    const QDateTime received = m_clock();
    // Updated even when fromEvent() yields no item and nothing is published, because any event
    // shows that data still arrives. The same reading dates the published item.
    m_lastMessageReceived = received;
    if (auto item = SocketEventEnvelope::fromEvent(event, arguments, IsoTime::toLocalString(received)))
        m_messageStream.publish(*item);
}

QString WebSocketManager::now() const
{
    return IsoTime::toLocalString(m_clock());
}

#include "websocket_manager.moc"
