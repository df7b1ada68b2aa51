#pragma once

#include "utils/broadcast_stream.h"
#include "utils/clock.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <QCoroTask>

#include <optional>

class HostResolver;
class PreferencesStore;
class SocketIoClient;

enum class ConnectionState { disconnected, connecting, connected, reconnecting, failed };
enum class NetworkStatus { unknown, available, unavailable };

// "ConnectionState.connected", "NetworkStatus.available" and so on.
QString toText(ConnectionState state);
QString toText(NetworkStatus status);

// The application's one real-time connection to the backend. It connects with
// the server device id and the bearer token, keeps the connection state and
// a network status, publishes every incoming data event as an envelope on its
// message stream, and sends events while the connection is up (nothing is
// queued). When the connection is lost it makes new sockets on a growing
// schedule; it checks replies with a periodic receive test and asks the server
// for missed state after each connection.
// lifetime: app-wide
class WebSocketManager : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxReconnectAttempts = 8;

    // serverRoot: the backend's root address. The preferences hold the stored
    // token: credentials whose token is no longer stored are never used to
    // connect again. probeHosts: the three names of the network check.
    WebSocketManager(QUrl serverRoot, PreferencesStore &preferences, HostResolver &resolver, QStringList probeHosts,
        Clock clock = systemClock(), QObject *parent = nullptr);
    ~WebSocketManager() override;

    static WebSocketManager &instance();

    // Connects with these credentials, replacing any current socket; true when
    // the connection is up within 13 s. An explicit request to connect: it
    // lifts the block that a manual disconnect puts on reconnection.
    QCoro::Task<bool> initialize(QString deviceId, QString token);
    // A manual disconnect: no automatic reconnection follows.
    void disconnect();
    // Sends while the socket is connected, drops otherwise.
    void emitEvent(const QString &event, const QJsonObject &data);
    // State, counters and ids for diagnostics; never the token.
    QJsonObject getConnectionInfo() const;
    // disconnect, then the streams close for good.
    void dispose();

    // Disconnects and connects again with the credentials of the last initialize.
    QCoro::Task<bool> reconnect();
    // The sync on return to the foreground.
    void performAppResumeSync();
    void requestUnreadCounts();
    // Forgets the credentials (log-out), so no later reconnect uses them.
    void clearCredentials();

    ConnectionState connectionState() const { return m_connectionState; }
    NetworkStatus networkStatus() const { return m_networkStatus; }
    bool isConnected() const { return m_connectionState == ConnectionState::connected; }

    BroadcastStream<ConnectionState> &onConnectionStateChanged() { return m_stateStream; }
    BroadcastStream<QJsonObject> &onMessageReceived() { return m_messageStream; }
    BroadcastStream<NetworkStatus> &onNetworkStatusChanged() { return m_networkStream; }
    // The error texts; diagnostics only.
    BroadcastStream<QString> &onError() { return m_errorStream; }

signals:
    // Every time a socket reports "connect", for the status refresher.
    void connectionEstablished();

private:
    bool createSocketConnection();
    QCoro::Task<bool> waitForConnection();
    void setupEventHandlers(SocketIoClient *socket);
    void registerHandler(SocketIoClient *socket, const QString &event, bool afterRefresh);
    void cleanupSocket();
    void stopAllTimers();
    void setConnectionState(ConnectionState state);
    void setNetworkStatus(NetworkStatus status);
    void handleError(const QString &text);
    void handleConnectionError();

    void onConnectionEstablished();
    void onConnectionLost(const QString &reason);
    void scheduleReconnect(bool isError = false);
    QCoro::Task<> attemptReconnect();
    QCoro::Task<bool> checkNetworkConnectivity();
    QCoro::Task<bool> checkServerConnectivity();
    QCoro::Task<> connectForResume();
    bool hasUsableCredentials();

    void startMessageReceiveTest();
    void performMessageReceiveTest();
    void refreshEventHandlers();
    void startActiveSync();
    void performActiveSync();
    void stopActiveSync();
    void performConnectionRestoredSync(const QDateTime &since);
    void performEnhancedSync();

    void stamp();
    void publish(const QString &event, const QJsonArray &arguments);
    void emitOnSocket(const QString &event, const QJsonObject &data);
    bool socketConnected() const;
    QString now() const;

    QUrl m_serverRoot;
    PreferencesStore &m_preferences;
    HostResolver &m_resolver;
    QStringList m_probeHosts;
    Clock m_clock;

    QPointer<SocketIoClient> m_socket;
    ConnectionState m_connectionState = ConnectionState::disconnected;
    NetworkStatus m_networkStatus = NetworkStatus::unknown;
    int m_reconnectAttempts = 0;
    // A named child, so a test can read the scheduled delay and fire it.
    QTimer m_reconnectTimer { this };
    QTimer m_messageReceiveTestTimer;
    QTimer m_activeSyncTimer;
    bool m_isManualDisconnect = false;
    bool m_isReconnecting = false;
    // An attempt is between its timer and its socket (running its checks).
    bool m_attemptChecking = false;
    std::optional<QDateTime> m_lastSuccessfulConnection;
    std::optional<QDateTime> m_lastMessageReceived;
    std::optional<QDateTime> m_connectionStartTime;
    std::optional<QDateTime> m_connectionLostTime;
    bool m_wasDisconnected = false;
    std::optional<QString> m_deviceId;
    std::optional<QString> m_token;
    QMap<qint64, QDateTime> m_pendingReceiveTests;

    BroadcastStream<ConnectionState> m_stateStream;
    BroadcastStream<QJsonObject> m_messageStream;
    BroadcastStream<QString> m_errorStream;
    BroadcastStream<NetworkStatus> m_networkStream;
};
