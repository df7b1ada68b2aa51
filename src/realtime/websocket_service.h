#pragma once

#include "net/rest_result.h"
#include "utils/broadcast_stream.h"
#include "utils/clock.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <optional>

class DeviceAuthService;
class WebSocketManager;

// The application's entry to the real-time channel: connects the manager with
// the stored credentials, sorts every incoming envelope into typed streams and
// offers the few operations the rest of the application sends on the channel.
class WebSocketService : public QObject
{
    Q_OBJECT

public:
    WebSocketService(
        WebSocketManager &manager, DeviceAuthService &auth, Clock clock = systemClock(), QObject *parent = nullptr);
    static WebSocketService &instance();

    // Connects (replacing any current socket) with the stored token and server
    // device id. Fails with "未登录，无法连接WebSocket" without them and with
    // "WebSocketManager连接失败" when the connection does not come up.
    QCoro::Task<RestResult<bool>> connect();
    // A manual disconnect: nothing reconnects by itself afterwards.
    void disconnect();
    // Forgets the credentials of the last connection (log-out).
    void clearCredentials();
    QCoro::Task<bool> reconnect();
    bool isConnected() const;

    // Sends while connected, drops otherwise.
    void emitEvent(const QString &event, const QJsonObject &data);
    // "device_activity_update", and the device-status sync 1 s later.
    void notifyDeviceActivityChange();
    void forceSyncDeviceStatus();
    // "refresh_device_status", at most once per 60 s.
    void refreshDeviceStatus();
    void sendMessageReceived(const QString &messageId);
    // Disposes the manager and closes the streams for good.
    void dispose();

    BroadcastStream<QJsonObject> &onChatMessage() { return m_chatStream; }
    BroadcastStream<QJsonObject> &onDeviceStatusChange() { return m_deviceStatusStream; }
    BroadcastStream<QJsonObject> &onLogout() { return m_logoutStream; }
    BroadcastStream<QJsonObject> &onGroupChange() { return m_groupChangeStream; }
    // Everything else; nothing in the application reads it.
    BroadcastStream<QJsonObject> &onGeneralMessage() { return m_generalStream; }

private:
    void _handleWebSocketManagerMessage(const QJsonObject &envelope);
    QString timestampOf(const QJsonObject &envelope) const;
    QString now() const;

    WebSocketManager &m_manager;
    DeviceAuthService &m_auth;
    Clock m_clock;
    BroadcastStream<QJsonObject>::Subscription m_managerListener;
    std::optional<QDateTime> m_lastDeviceStatusRefresh;
    bool m_isRefreshingDeviceStatus = false;

    BroadcastStream<QJsonObject> m_chatStream;
    BroadcastStream<QJsonObject> m_deviceStatusStream;
    BroadcastStream<QJsonObject> m_generalStream;
    BroadcastStream<QJsonObject> m_logoutStream;
    BroadcastStream<QJsonObject> m_groupChangeStream;
};
