/*
 * Turns the manager's single stream of envelopes into separate chat, device-status, group-change
 * and general streams, choosing by the envelope's type and reshaping some envelopes on the way.
 * The constructor subscribes to that stream, and routing goes on until dispose cancels the
 * subscription. In the other direction, connect fetches the stored credentials and awaits the
 * manager, while the sending methods hand an event over only if the manager reports a connection
 * at that moment. Nothing is queued here, so an event sent while the connection is down is lost
 * without an error.
 */
#include "realtime/websocket_service.h"

#include "api/device_auth_service.h"
#include "config/debug_config.h"
#include "config/delay_scale.h"
#include "realtime/websocket_manager.h"
#include "utils/app_lifetime.h"
#include "utils/iso_time.h"

#include <QSet>
#include <QTimer>

using namespace std::chrono_literals;

namespace {
const QString kType = QStringLiteral("type");
const QString kData = QStringLiteral("data");
const QString kMessage = QStringLiteral("message");
const QString kTimestamp = QStringLiteral("timestamp");

// Message lists, confirmations and status updates go to the chat stream as they came.
const QSet<QString> &chatPassThroughTypes()
{
    static const QSet<QString> types {
        QStringLiteral("recent_messages"),
        QStringLiteral("offline_messages"),
        QStringLiteral("group_messages_synced"),
        QStringLiteral("private_messages_synced"),
        QStringLiteral("message_sent_confirmation"),
        QStringLiteral("group_message_sent_confirmation"),
        QStringLiteral("message_status_updated"),
        QStringLiteral("force_refresh_history"),
    };
    return types;
}

// A key of a presence item at the top level, or else inside the envelope's
// data: the generic "message" event carries it flat, the dedicated events
// under data.
QJsonValue presenceKey(const QJsonObject &envelope, const QString &key)
{
    const QJsonValue top = envelope.value(key);
    // An explicit null at the top counts as absent: { devices: null, data: { devices: [a] } }
    // still yields [a].
    if (!top.isUndefined() && !top.isNull())
        return top;
    // toObject() gives an empty object when data is missing or is no object, so the lookup then
    // ends as undefined.
    const QJsonValue nested = envelope.value(kData).toObject().value(key);
    // Inserting an undefined value into a QJsonObject drops its key. Null keeps the key in the
    // published item, so a listener finds it even when the server sent nothing for it.
    return nested.isUndefined() ? QJsonValue(QJsonValue::Null) : nested;
}

// The membership events the group holder understands. "device_joined_group"
// and "device_left_group" arrive as dedicated events (payload under data), the
// others only inside the generic "message" (flat).
const QSet<QString> &groupChangeTypes()
{
    static const QSet<QString> types {
        QStringLiteral("device_joined_group"),
        QStringLiteral("device_left_group"),
        QStringLiteral("removed_from_group"),
        QStringLiteral("group_ownership_changed"),
        QStringLiteral("group_renamed"),
        QStringLiteral("device_renamed"),
        QStringLiteral("group_deleted"),
    };
    return types;
}

// One flat map per group change: the payload's keys beside the envelope's own.
QJsonObject flatGroupChange(const QJsonObject &envelope)
{
    // The payload goes in first and the envelope's keys after it, so the envelope wins a clash: {
    // type: "device_joined_group", data: { type: "x", groupId: 7 } } becomes { type:
    // "device_joined_group", groupId: 7 }. A flat envelope without data starts from an empty map
    // and is simply copied.
    QJsonObject flat = envelope.value(kData).toObject();
    for (auto it = envelope.begin(); it != envelope.end(); ++it) {
        if (it.key() != kData)
            flat.insert(it.key(), it.value());
    }
    return flat;
}
} // namespace

WebSocketService::WebSocketService(WebSocketManager &manager, DeviceAuthService &auth, Clock clock, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
    , m_auth(auth)
    , m_clock(std::move(clock))
{
    m_managerListener = m_manager.onMessageReceived().listen(
        this, [this](const QJsonObject &envelope) { _handleWebSocketManagerMessage(envelope); });
}

WebSocketService &WebSocketService::instance()
{
    // Both singletons are obtained before the service is built, since it keeps references to them
    // and they must stay alive while it is in use.
    static WebSocketService *service
        = AppLifetime::adopt(new WebSocketService(WebSocketManager::instance(), DeviceAuthService::instance()));
    return *service;
}

QString WebSocketService::now() const
{
    return IsoTime::toLocalString(m_clock());
}

QString WebSocketService::timestampOf(const QJsonObject &envelope) const
{
    // A timestamp that is missing, empty or not a string (a number, say) is replaced by the local
    // time of routing.
    const QJsonValue own = envelope.value(kTimestamp);
    return own.isString() && !own.toString().isEmpty() ? own.toString() : now();
}

void WebSocketService::_handleWebSocketManagerMessage(const QJsonObject &envelope)
{
    // A missing or non-string type reads as an empty string, matches no branch and ends on the
    // general stream.
    const QString type = envelope.value(kType).toString();

    // The message is lifted to the top level while the whole payload stays under data, so its
    // other keys are kept. Use it only after hasMessage: an undefined message would vanish from
    // the item.
    const auto newMessageItem = [&](const QString &itemType) {
        const QJsonObject data = envelope.value(kData).toObject();
        return QJsonObject { { kType, itemType }, { kMessage, data.value(kMessage) }, { kData, data },
            { kTimestamp, timestampOf(envelope) } };
    };
    // True only for a data object whose message is present and not null; data that is a plain
    // string or an array fails.
    const auto hasMessage = [&] {
        const QJsonValue data = envelope.value(kData);
        return data.isObject() && data.toObject().contains(kMessage) && !data.toObject().value(kMessage).isNull();
    };

    if (type == QLatin1String("new_private_message") || type == QLatin1String("new_group_message")) {
        // Missing data and a missing message are told apart only for the log; neither is
        // published.
        const QJsonValue data = envelope.value(kData);
        if (data.isNull() || data.isUndefined()) {
            DebugConfig::errorPrint(QStringLiteral("消息数据为空，无法转发"));
        } else if (!hasMessage()) {
            DebugConfig::errorPrint(QStringLiteral("消息对象为空，无法转发"));
        } else {
            m_chatStream.publish(newMessageItem(type));
        }
    } else if (type == QLatin1String("file_message_received")) {
        // File messages take the type of ordinary ones, so chat listeners need no separate case;
        // the envelope's own type is not carried over. Without a message they are dropped with no
        // log line, unlike the branch above.
        if (hasMessage())
            m_chatStream.publish(newMessageItem(QStringLiteral("new_private_message")));
    } else if (type == QLatin1String("group_file_message")) {
        if (hasMessage())
            m_chatStream.publish(newMessageItem(QStringLiteral("new_group_message")));
    } else if (type == QLatin1String("group_devices_status")) {
        m_deviceStatusStream.publish(QJsonObject { { kType, type },
            { QStringLiteral("groupId"), presenceKey(envelope, QStringLiteral("groupId")) },
            { QStringLiteral("devices"), presenceKey(envelope, QStringLiteral("devices")) },
            { kTimestamp, timestampOf(envelope) } });
    } else if (type == QLatin1String("online_devices")) {
        m_deviceStatusStream.publish(QJsonObject { { kType, type },
            { QStringLiteral("devices"), presenceKey(envelope, QStringLiteral("devices")) },
            { kTimestamp, timestampOf(envelope) } });
    } else if (type == QLatin1String("device_status_update")) {
        // The entire envelope is nested here, not just its payload: fields that arrived under data
        // are found at data.data, flat ones directly at data.
        m_deviceStatusStream.publish(
            QJsonObject { { kType, type }, { kData, envelope }, { kTimestamp, timestampOf(envelope) } });
    } else if (groupChangeTypes().contains(type)) {
        // One change is published twice, flattened here and unchanged on the general stream, so a
        // listener on both must expect a duplicate.
        m_groupChangeStream.publish(flatGroupChange(envelope));
        // As before, the general stream sees every envelope that has no route of its own.
        m_generalStream.publish(envelope);
    } else if (chatPassThroughTypes().contains(type)) {
        m_chatStream.publish(envelope);
    } else {
        m_generalStream.publish(envelope);
    }
}

QCoro::Task<RestResult<bool>> WebSocketService::connect()
{
    // Both values are needed before the manager is touched. If either is missing, a connection
    // that is already up stays as it is.
    const std::optional<QString> token = m_auth.getAuthToken();
    const std::optional<QString> serverId = m_auth.getServerDeviceId();
    QString failure;
    if (!token || !serverId) {
        failure = QStringLiteral("未登录，无法连接WebSocket");
    } else {
        const bool connected = co_await m_manager.initialize(*serverId, *token);
        if (!connected)
            failure = QStringLiteral("WebSocketManager连接失败");
    }
    // The text doubles as the status: it stays empty only when the manager reported success.
    if (!failure.isEmpty()) {
        const auto result = RestResult<bool>::failure(FailureText::withoutKey(failure));
        DebugConfig::errorPrint(QStringLiteral("WebSocketService连接失败: ") + result.errorText());
        co_return result;
    }
    co_return true;
}

void WebSocketService::disconnect()
{
    m_manager.disconnect();
}

void WebSocketService::clearCredentials()
{
    m_manager.clearCredentials();
}

QCoro::Task<bool> WebSocketService::reconnect()
{
    co_return co_await m_manager.reconnect();
}

bool WebSocketService::isConnected() const
{
    // Asked afresh each time; no copy of the state is kept here that could lag behind the
    // manager's.
    return m_manager.connectionState() == ConnectionState::connected;
}

void WebSocketService::emitEvent(const QString &event, const QJsonObject &data)
{
    if (isConnected())
        m_manager.emitEvent(event, data);
}

void WebSocketService::notifyDeviceActivityChange()
{
    if (!isConnected())
        return;
    // Read once, so that timestamp and last_active are identical in the event.
    const QString time = now();
    m_manager.emitEvent(QStringLiteral("device_activity_update"),
        { { QStringLiteral("status"), QStringLiteral("active") }, { kTimestamp, time },
            { QStringLiteral("last_active"), time } });
    // The connection can drop during the delay, hence the second check. With this as the context
    // object, the callback does not run once the service is destroyed.
    QTimer::singleShot(DelayScale::scaled(1s), this, [this] {
        if (isConnected())
            forceSyncDeviceStatus();
    });
}

void WebSocketService::forceSyncDeviceStatus()
{
    if (!isConnected())
        return;
    // One reading of the clock gives all four requests the same timestamp.
    const QString time = now();
    m_manager.emitEvent(QStringLiteral("force_status_sync"),
        { { kTimestamp, time }, { QStringLiteral("sync_reason"), QStringLiteral("manual_refresh") } });
    m_manager.emitEvent(QStringLiteral("request_device_status"), { { kTimestamp, time } });
    m_manager.emitEvent(QStringLiteral("request_group_devices_status"), { { kTimestamp, time } });
    m_manager.emitEvent(QStringLiteral("get_online_devices"), { { kTimestamp, time } });
}

void WebSocketService::refreshDeviceStatus()
{
    // With a last refresh at 12:00:00.000, a call at 12:00:59.999 is refused and one at
    // 12:01:00.000 passes, as the difference is then 60000 ms.
    const QDateTime current = m_clock();
    if (m_isRefreshingDeviceStatus)
        return;
    // A window on the clock, not a timer: tests move the clock instead.
    if (m_lastDeviceStatusRefresh && m_lastDeviceStatusRefresh->msecsTo(current) < 60000)
        return;
    // Checked before the time is recorded, so a call made while offline does not use up the 60 s
    // window.
    if (!isConnected())
        return;
    m_isRefreshingDeviceStatus = true;
    m_lastDeviceStatusRefresh = current;
    emitEvent(QStringLiteral("refresh_device_status"),
        { { kTimestamp, IsoTime::toLocalString(current) },
            { QStringLiteral("reason"), QStringLiteral("throttled_refresh") } });
    // The flag is released by elapsed time, not by a reply. This timer does not follow the
    // injected clock, so moving that clock forward lifts the window above but not the flag.
    QTimer::singleShot(DelayScale::scaled(3s), this, [this] { m_isRefreshingDeviceStatus = false; });
}

void WebSocketService::sendMessageReceived(const QString &messageId)
{
    // kMessage serves as the event name here, not as a key; the actual kind of event is in the
    // type field.
    if (isConnected())
        m_manager.emitEvent(
            kMessage, { { kType, QStringLiteral("message_received") }, { QStringLiteral("messageId"), messageId } });
}

void WebSocketService::dispose()
{
    // The source stops first, then the listener, then the outputs, so no envelope is routed into a
    // stream that is already closed.
    m_manager.dispose();
    m_managerListener.cancel();
    m_chatStream.close();
    m_deviceStatusStream.close();
    m_generalStream.close();
    m_logoutStream.close();
    m_groupChangeStream.close();
}
