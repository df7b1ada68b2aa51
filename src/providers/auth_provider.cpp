/*
 * Holds the login state of this device with its own record, its profile and its groups, and keeps
 * them in step with the backend and the realtime service. Construction starts two coroutines that
 * both wait for the stored session: one loads it, the other only connects the socket.
 * Registration, profile refresh and log-out replace the state as a whole, while realtime events
 * patch the online flags inside m_groups. Coroutines that touch members after a wait check a
 * LifetimeGuard first, because this object may be gone by then. Listeners learn of changes through
 * notifyListeners(), often by way of setLoading().
 */
#include "providers/auth_provider.h"

#include "utils/json_text.h"

#include "api/device_auth_service.h"
#include "config/debug_config.h"
#include "config/delay_scale.h"
#include "providers/group_record_keys.h"
#include "realtime/device_status_event.h"
#include "realtime/status_refresh_manager.h"
#include "realtime/websocket_service.h"
#include "utils/console.h"
#include "utils/lifetime_guard.h"

#include <QCoroTimer>
#include <QHash>
#include <QJsonDocument>
#include <QSet>

using namespace std::chrono_literals;

using GroupRecordKeys::kDevices;
using GroupRecordKeys::kId;
using GroupRecordKeys::kIsCurrentDevice;
using GroupRecordKeys::kIsOnline;

namespace {
// Device records carry the online flag under two names. The profile's answer is read from this
// one, and writeOnline() sets both.
const QString kIsOnlineSnake = QStringLiteral("is_online");

// An id in text form, as the presence lists compare them; empty when absent.
QString idText(const QJsonValue &id)
{
    return id.isUndefined() || id.isNull() ? QString() : jsonText(id);
}

// A device of a presence list is online unless it logged out.
bool onlineFromStatus(const QJsonObject &status)
{
    // A status with both flags true is offline, and so is an empty one, since a missing flag
    // counts as false.
    return !(status.value(QStringLiteral("is_logged_out")).toBool(false))
        && status.value(QStringLiteral("is_online")).toBool(false);
}
} // namespace

AuthProvider::AuthProvider(
    DeviceAuthService &auth, WebSocketService &service, StatusRefreshManager &refresher, QObject *parent)
    : SessionState(parent)
    , m_auth(auth)
    , m_service(service)
    , m_refresher(refresher)
{
    // QCoro tasks run at once up to their first wait, so loading is already set when the
    // constructor returns. The returned task is dropped; the coroutine carries on without it.
    _initialize();
    _initWebSocket();
    m_deviceStatusSubscription = m_service.onDeviceStatusChange().listen(
        this, [this](const QJsonObject &item) { _handleDeviceStatusChange(item); });
    m_logoutSubscription
        = m_service.onLogout().listen(this, [this](const QJsonObject &item) { _handleLogoutEvent(item); });
}

AuthProvider::~AuthProvider()
{
    dispose();
}

QVariantMap AuthProvider::deviceInfo() const
{
    // An absent record reads as an empty map, so a reader cannot tell the two apart here.
    return m_deviceInfo ? m_deviceInfo->toVariantMap() : QVariantMap();
}

QVariantMap AuthProvider::profileDevice() const
{
    return m_profileDevice ? m_profileDevice->toVariantMap() : QVariantMap();
}

QVariantList AuthProvider::groups() const
{
    return m_groups ? m_groups->toVariantList() : QVariantList();
}

// Notifies even when the value stays the same. Callers rely on it: they change other members first
// and let setLoading(false) announce everything together.
void AuthProvider::setLoading(bool loading)
{
    m_isLoading = loading;
    notifyListeners();
}

// Asks the refresher for one refresh after the delay, as adjusted by DelayScale. The timer is
// listed in m_pendingTimers so that dispose() can stop it before it fires.
void AuthProvider::armManualRefresh(std::chrono::milliseconds delay, const QString &reason)
{
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, timer, reason] {
        m_pendingTimers.removeAll(timer);
        // The timer is still emitting its timeout here, so it must not be deleted on the spot.
        timer->deleteLater();
        m_refresher.manualRefresh(reason);
    });
    m_pendingTimers.append(timer);
    timer->start(DelayScale::scaled(delay));
}

QCoro::Task<> AuthProvider::_initialize()
{
    const LifetimeGuard self(this);
    setLoading(true);
    // Loading always spans a turn of the event loop, so whoever is built
    // next (the router) sees it, even when no session is stored; and it
    // lasts until the stored token has been read from where it lives.
    co_await QCoro::sleepFor(0ms);
    if (!self)
        co_return;
    co_await m_auth.storedSessionRead();
    if (!self)
        co_return;
    m_isLoggedIn = m_auth.isLoggedIn();
    // A log-out that the backend has not heard yet is told again, also
    // beside a session registered since.
    m_auth.tellPendingLogout();

    if (m_isLoggedIn) {
        co_await loadStoredSession(SessionStart::Restored);
        if (!self)
            co_return;
    }
    // Reached after a failed load too. loadStoredSession() only logs its failure and m_isLoggedIn
    // stays true, so a backend out of reach at start does not by itself log the person out.
    setLoading(false);
}

// Brings this holder up to date when m_auth already has a session while m_isLoggedIn is still
// false, and treats that session like a fresh registration.
void AuthProvider::takeUpStoredSession()
{
    // While the holder loads or registers, it reads the stored session itself.
    if (m_disposed || m_isLoggedIn || m_isLoading || !m_auth.isLoggedIn())
        return;
    loadRegisteredSession();
}

QCoro::Task<> AuthProvider::loadRegisteredSession()
{
    const LifetimeGuard self(this);
    // Both flags are set before the first wait, so another takeUpStoredSession() in the meantime
    // returns at once.
    m_isLoggedIn = true;
    setLoading(true);
    co_await loadStoredSession(SessionStart::Registered);
    if (!self)
        co_return;
    setLoading(false);
}

// Loads the device info, then the profile, then connects, and stops at the first step that gives
// an error. A profile reply that arrives but reports no success is not such an error: the profile
// and the groups stay as they were and the connection is still made.
QCoro::Task<> AuthProvider::loadStoredSession(SessionStart start)
{
    const LifetimeGuard self(this);
    QString failure = co_await loadDeviceInfo();
    if (!self)
        co_return;
    if (failure.isEmpty()) {
        const auto profile = co_await m_auth.getProfile();
        if (!self)
            co_return;
        if (!profile) {
            failure = profile.errorText();
        } else {
            if (profile.value().success()) {
                m_profileDevice = profile.value().json().value(QStringLiteral("device")).toObject();
                m_groups = profile.value().json().value(QStringLiteral("groups")).toArray();
                // The profile has stored the backend's own record of this device.
                m_deviceInfo = namedAsStored(*m_deviceInfo);
            }
            failure = co_await connectAndRefresh(start);
            if (!self)
                co_return;
        }
    }
    if (!failure.isEmpty())
        Console::line(QStringLiteral("初始化失败: ") + failure);
}

// Answers the error text, empty on success. The text can also be empty when this object went away
// during the wait, so callers check their own guard before they act on it.
QCoro::Task<QString> AuthProvider::loadDeviceInfo()
{
    const LifetimeGuard self(this);
    const auto info = co_await m_auth.getDeviceInfo();
    if (!self || !info)
        co_return info ? QString() : info.errorText();
    m_deviceInfo = namedAsStored(info.value().toJson());
    co_return QString();
}

// Gives the device the name from the stored server record and leaves its other fields alone. With
// "Desk" stored, a device named "host-1" comes back as "Desk"; when the stored name is missing,
// empty or not a string, "host-1" stays.
QJsonObject AuthProvider::namedAsStored(QJsonObject device) const
{
    if (const std::optional<DeviceRecord> stored = m_auth.getServerDevice()) {
        const QJsonValue name = stored->value(QStringLiteral("name"));
        if (name.isString() && !name.toString().isEmpty())
            device.insert(QStringLiteral("name"), name);
    }
    return device;
}

// Asks for refreshes only once the connection stands, and answers the error text otherwise. The
// kind of start picks the refresher's call and the delay of the second refresh: three seconds for
// a restored session, two for a registered one, before scaling.
QCoro::Task<QString> AuthProvider::connectAndRefresh(SessionStart start)
{
    const LifetimeGuard self(this);
    const auto connected = co_await m_service.connect();
    if (!self)
        co_return QString();
    if (!connected)
        co_return connected.errorText();
    if (start == SessionStart::Restored) {
        m_refresher.onAppStart();
        armManualRefresh(3s, QStringLiteral("应用启动后设备状态初始化"));
        Console::line(QStringLiteral("✅ 应用初始化完成，已触发状态刷新"));
    } else {
        m_refresher.onLogin();
        armManualRefresh(2s, QStringLiteral("首次登录后延迟刷新"));
        Console::line(QStringLiteral("✅ 首次登录成功，已触发状态刷新"));
    }
    co_return QString();
}

// Connects as soon as the stored session has been read, without waiting for the device info and
// the profile that loadStoredSession() fetches first. A failure is only logged and changes no
// state here.
QCoro::Task<> AuthProvider::_initWebSocket()
{
    const LifetimeGuard self(this);
    co_await m_auth.storedSessionRead();
    if (!self)
        co_return;
    // Without a stored session this fails at once; the service logs why.
    const auto connected = co_await m_service.connect();
    if (!connected)
        DebugConfig::errorPrint(QStringLiteral("WebSocket初始化失败: ") + connected.errorText());
}

// Starts the registration without waiting for it. The outcome shows in the loading flag, the login
// state and takeRegistrationFailure().
void AuthProvider::registerDevice()
{
    registerDeviceAndWait();
}

// Reading the reason also removes it, so a second call answers an empty string until another
// registration fails.
QString AuthProvider::takeRegistrationFailure()
{
    const std::optional<FailureText> failure = std::exchange(m_registrationFailure, std::nullopt);
    return failure ? failure->shown() : QString();
}

// Registers this device and, on success, loads its info and connects. A call without a usable
// reply leaves a text for the log and a reason for the page; a reply that reports no success
// leaves only the server's message for the page. What fails after m_isLoggedIn is set, in the
// device info or the connection, is logged and does not take the login back.
QCoro::Task<> AuthProvider::registerDeviceAndWait()
{
    const LifetimeGuard self(this);
    // The reason of an earlier attempt must not be shown for this one.
    m_registrationFailure.reset();
    setLoading(true);

    QString failure;
    const auto reply = co_await m_auth.registerDevice();
    if (!self)
        co_return;
    if (!reply) {
        // The log keeps the full text; the login page tells the readable reason.
        failure = reply.errorText();
        m_registrationFailure = reply.refusal();
    } else if (!reply.value().success()) {
        m_registrationFailure = FailureText::fromServer(reply.value().message());
    } else {
        m_isLoggedIn = true;
        failure = co_await loadDeviceInfo();
        if (!self)
            co_return;
        if (failure.isEmpty()) {
            const QJsonObject json = reply.value().json();
            m_profileDevice = json.value(QStringLiteral("device")).toObject();
            const QJsonValue group = json.value(QStringLiteral("group"));
            // The reply carries a single group while m_groups is a list: an object becomes a list
            // of one, anything else an empty list.
            m_groups = group.isObject() ? QJsonArray { group } : QJsonArray();
            failure = co_await connectAndRefresh(SessionStart::Registered);
            if (!self)
                co_return;
        }
    }
    if (!failure.isEmpty())
        Console::line(QStringLiteral("注册失败: ") + failure);
    setLoading(false);
}

// Saves the name through m_auth and changes both records held here. A record that is absent stays
// absent, so a rename never creates one that holds only a name.
void AuthProvider::applyDeviceRename(const QString &name)
{
    m_auth.saveDeviceName(name);
    const auto rename = [&name](std::optional<QJsonObject> &device) {
        if (device)
            device->insert(QStringLiteral("name"), name);
    };
    rename(m_deviceInfo);
    rename(m_profileDevice);
    notifyListeners();
}

// Replaces the own record and the groups with the backend's, works out the flags of the devices in
// them and asks for fresh status. When the call fails, the state stays as it was and nobody is
// notified.
QCoro::Task<> AuthProvider::refreshProfile()
{
    const LifetimeGuard self(this);
    Console::line(QStringLiteral("========== 开始刷新设备资料 =========="));
    const auto reply = co_await m_auth.getProfile();
    if (!self)
        co_return;
    if (!reply) {
        Console::line(QStringLiteral("刷新设备资料失败: ") + reply.errorText());
    } else {
        const QJsonObject json = reply.value().json();
        const QJsonValue device = json.value(QStringLiteral("device"));
        // Set before the loop, because isCurrent() compares against this record. Without a device
        // object in the reply no entry counts as current.
        m_deviceInfo = device.isObject() ? std::optional<QJsonObject>(device.toObject()) : std::nullopt;
        m_groups = json.value(QStringLiteral("groups")).toArray();
        Console::line(QStringLiteral("获取到") + QString::number(m_groups->size()) + QStringLiteral("个群组"));

        for (qsizetype g = 0; g < m_groups->size(); ++g) {
            QJsonObject group = m_groups->at(g).toObject();
            const QJsonValue devicesValue = group.value(kDevices);
            if (!devicesValue.isArray())
                continue;
            QJsonArray devices = devicesValue.toArray();
            Console::line(QStringLiteral("群组") + group.value(QStringLiteral("name")).toString() + QStringLiteral("有")
                + QString::number(devices.size()) + QStringLiteral("个设备"));
            for (qsizetype d = 0; d < devices.size(); ++d) {
                QJsonObject entry = devices.at(d).toObject();
                const bool current = isCurrent(entry);
                const bool loggedOut = entry.value(QStringLiteral("is_logged_out")).toBool(false);
                const bool reportedOnline = entry.value(kIsOnlineSnake).toBool(false);
                // The current device is online whatever was reported. Another one with is_online
                // and is_logged_out both true ends up offline.
                const bool online = current || (!loggedOut && reportedOnline);
                Console::line(QStringLiteral("🔍 处理设备: ") + entry.value(QStringLiteral("name")).toString()
                    + QStringLiteral(" (") + idText(entry.value(kId)) + QStringLiteral(") is_online=")
                    + jsonText(entry.value(kIsOnlineSnake)) + QStringLiteral(" is_logged_out=")
                    + jsonText(entry.value(QStringLiteral("is_logged_out"))) + QStringLiteral(" -> ")
                    + (online ? QStringLiteral("在线") : QStringLiteral("离线")));
                // _handleDeviceStatusChange() goes by this flag to recognise the current device
                // and does not compare ids again.
                entry.insert(kIsCurrentDevice, current);
                writeOnline(entry, online);
                // QJsonArray::at() hands out copies, so the entry, the device list and the group
                // must each be written back, or the flags would be lost.
                devices.replace(d, entry);
            }
            group.insert(kDevices, devices);
            m_groups->replace(g, group);
        }

        // The flags written above are only as fresh as the reply, so a status sync and two
        // refreshes follow, one now and one about a second later.
        m_service.forceSyncDeviceStatus();
        m_service.notifyDeviceActivityChange();
        m_refresher.manualRefresh(QStringLiteral("设备资料刷新完成"));
        armManualRefresh(1s, QStringLiteral("设备资料刷新后延迟确认"));
        Console::line(QStringLiteral("设备资料刷新成功，已触发设备状态强制同步"));
        notifyListeners();
    }
    Console::line(QStringLiteral("========== 结束刷新设备资料 =========="));
}

// Tells the backend first and cleans up whatever it answers, so a failed call still logs the
// device out here. True means that the clean-up has run, not that the backend agreed; false means
// that this object went away meanwhile.
QCoro::Task<bool> AuthProvider::logout()
{
    const LifetimeGuard self(this);
    Console::line(QStringLiteral("开始执行登出流程..."));
    const ApiResult reply = co_await m_auth.logout();
    if (!self)
        co_return false;
    if (reply.success())
        Console::line(QStringLiteral("登出API调用成功: ") + reply.message());
    else
        Console::line(QStringLiteral("登出API调用失败: ") + reply.message());
    co_await _performLogoutCleanup(false);
    if (!self)
        co_return false;
    m_refresher.onLogout();
    co_return true;
}

// Shared by logout() and the log-out events. The connection and the members are cleared before the
// wait, and listeners are told once m_auth has finished its own clean-up. showMessage decides only
// whether the message is logged.
QCoro::Task<> AuthProvider::_performLogoutCleanup(bool showMessage, QString message)
{
    const LifetimeGuard self(this);
    Console::line(QStringLiteral("开始执行登出清理..."));
    m_service.disconnect();
    // The removed token must not come back through a later reconnect.
    m_service.clearCredentials();
    m_isLoggedIn = false;
    m_profileDevice.reset();
    m_groups.reset();
    m_deviceInfo.reset();
    co_await m_auth.performLogoutCleanup();
    if (!self)
        co_return;
    Console::line(QStringLiteral("登出清理完成"));
    notifyListeners();
    if (showMessage)
        Console::line(QStringLiteral("登出消息: ") + message);
}

// True only when the backend reported success. In that case the groups are read anew; otherwise
// they stay unchanged.
QCoro::Task<bool> AuthProvider::leaveGroup(QString groupId)
{
    const LifetimeGuard self(this);
    setLoading(true);
    bool left = false;
    const auto reply = co_await m_auth.leaveGroup(groupId);
    if (!self)
        co_return false;
    if (!reply) {
        Console::line(QStringLiteral("离开群组失败: ") + reply.errorText());
    } else if (reply.value().success()) {
        // Awaited, so that loading ends only after the new group list has been taken in or the
        // refresh has failed.
        co_await refreshProfile();
        if (!self)
            co_return false;
        left = true;
    }
    setLoading(false);
    co_return left;
}

// Answers the backend's list as it came, without the flags that refreshProfile() works out. An
// empty list can mean no devices, a failed call or a refusal. No member is touched after the wait,
// which is why there is no LifetimeGuard.
QCoro::Task<QJsonArray> AuthProvider::getGroupDevices(QString groupId)
{
    const auto reply = co_await m_auth.getGroupDevices(groupId);
    if (!reply) {
        Console::line(QStringLiteral("获取群组设备失败: ") + reply.errorText());
        co_return QJsonArray();
    }
    if (!reply.value().success())
        co_return QJsonArray();
    co_return reply.value().json().value(kDevices).toArray();
}

bool AuthProvider::isCurrent(const QJsonObject &device) const
{
    if (!m_deviceInfo)
        return false;
    const QJsonValue ownId = m_deviceInfo->value(kId);
    // Two absent ids would compare equal, so an own record without an id must match nothing.
    return !ownId.isUndefined() && !ownId.isNull() && device.value(kId) == ownId;
}

// Sets both names of the flag but judges the change by kIsOnline alone. A device without that flag
// counts as changed even when it is set to false, because undefined differs from false.
bool AuthProvider::writeOnline(QJsonObject &device, bool online)
{
    const bool changed = device.value(kIsOnline) != QJsonValue(online);
    device.insert(kIsOnline, online);
    device.insert(kIsOnlineSnake, online);
    return changed;
}

// Runs the update on a copy of each device in the groups and writes back those it answers true
// for; a copy that was altered under a false answer is lost. A device listed in two groups is
// visited in both. m_groups must be set, which the caller checks.
template<typename Update> bool AuthProvider::updateDevices(Update update)
{
    bool changed = false;
    for (qsizetype g = 0; g < m_groups->size(); ++g) {
        QJsonObject group = m_groups->at(g).toObject();
        if (!group.value(kDevices).isArray())
            continue;
        QJsonArray devices = group.value(kDevices).toArray();
        bool groupChanged = false;
        for (qsizetype d = 0; d < devices.size(); ++d) {
            QJsonObject device = devices.at(d).toObject();
            if (update(group, device)) {
                devices.replace(d, device);
                groupChanged = true;
            }
        }
        if (groupChanged) {
            group.insert(kDevices, devices);
            m_groups->replace(g, group);
            changed = true;
        }
    }
    return changed;
}

// Applies a presence event to m_groups. The type decides how it is read: news of one device, the
// ids now online, a table of statuses, or the statuses of one group. Events that lack what their
// type needs are dropped, and listeners are notified only when an update reports a change.
void AuthProvider::_handleDeviceStatusChange(const QJsonObject &item)
{
    if (!m_groups)
        return;
    const QString type = item.value(QStringLiteral("type")).toString();

    // The current device is always online.
    const auto forceCurrentOnline = [this](QJsonObject &device) {
        // The comparison comes first, so a device already online is not written and reports no
        // change.
        return device.value(kIsOnline) != QJsonValue(true) && writeOnline(device, true);
    };

    bool changed = false;
    if (type == QLatin1String("device_status")) {
        const QString action = DeviceStatusEvent::value(item, QStringLiteral("action")).toString();
        if (action == QLatin1String("joined") || action == QLatin1String("left")) {
            // Patching flags cannot add or remove a device, so the whole profile is read again.
            // The refresh runs on by itself and notifies when it is done.
            refreshProfile();
            return;
        }
        if (action != QLatin1String("status_changed"))
            return;
        const QJsonValue device = DeviceStatusEvent::value(item, QStringLiteral("device"));
        const QJsonValue online = DeviceStatusEvent::value(item, QStringLiteral("online"));
        const QJsonValue eventId = device.toObject().value(kId);
        // An absent event id would equal the absent id of any entry without one and mark it by
        // mistake.
        if (!device.isObject() || !online.isBool() || eventId.isUndefined() || eventId.isNull())
            return;
        // Only the camel-case flag, and a matching id counts as a change.
        changed = updateDevices([&](const QJsonObject &, QJsonObject &entry) {
            if (entry.value(kId) != eventId)
                return false;
            entry.insert(kIsOnline, online.toBool());
            return true;
        });
    } else if (type == QLatin1String("online_devices")) {
        const QJsonValue list = DeviceStatusEvent::value(item, kDevices);
        if (!list.isArray())
            return;
        // The list is taken as complete: with a and b in it, a device c that is not the current
        // one is set offline.
        QSet<QString> onlineIds;
        for (const QJsonValue &entry : list.toArray())
            onlineIds.insert(idText(entry.toObject().value(kId)));
        changed = updateDevices([&](const QJsonObject &, QJsonObject &device) {
            if (device.value(kIsCurrentDevice).toBool(false))
                return forceCurrentOnline(device);
            const bool online = onlineIds.contains(idText(device.value(kId)));
            return device.value(kIsOnline) != QJsonValue(online) && writeOnline(device, online);
        });
    } else if (type == QLatin1String("device_status_update")) {
        const QJsonValue list = DeviceStatusEvent::value(item, QStringLiteral("device_statuses"));
        if (!list.isArray())
            return;
        // Unlike the list of online ids, this table may cover only some devices. One that it does
        // not name keeps its flag.
        QHash<QString, bool> table;
        for (const QJsonValue &entry : list.toArray()) {
            const QJsonObject status = entry.toObject();
            if (entry.isObject() && status.contains(kId) && !status.value(kId).isNull())
                table.insert(idText(status.value(kId)), onlineFromStatus(status));
        }
        changed = updateDevices([&](const QJsonObject &, QJsonObject &device) {
            if (device.value(kIsCurrentDevice).toBool(false))
                return forceCurrentOnline(device);
            const auto found = table.constFind(idText(device.value(kId)));
            if (device.value(kId).isUndefined() || found == table.cend())
                return false;
            return device.value(kIsOnline) != QJsonValue(*found) && writeOnline(device, *found);
        });
    } else if (type == QLatin1String("group_devices_status")) {
        const QJsonValue list = DeviceStatusEvent::value(item, kDevices);
        const QJsonValue groupId = DeviceStatusEvent::value(item, QStringLiteral("groupId"));
        if (!list.isArray() || !groupId.isString())
            return;
        // The first group with that id and a device list.
        qsizetype target = -1;
        for (qsizetype g = 0; g < m_groups->size() && target < 0; ++g) {
            const QJsonObject group = m_groups->at(g).toObject();
            if (group.value(kId) == groupId && group.contains(kDevices) && !group.value(kDevices).isNull())
                target = g;
        }
        if (target < 0)
            return;
        // Only this group is patched; the same device listed in another group keeps its flag
        // there.
        QJsonObject group = m_groups->at(target).toObject();
        QJsonArray devices = group.value(kDevices).toArray();
        for (qsizetype d = 0; d < devices.size(); ++d) {
            QJsonObject device = devices.at(d).toObject();
            bool deviceChanged = false;
            if (device.value(kIsCurrentDevice).toBool(false)) {
                deviceChanged = forceCurrentOnline(device);
            } else {
                for (const QJsonValue &entry : list.toArray()) {
                    // Ids are compared as JSON values here, so the number 7 does not match the
                    // text "7". The first match decides.
                    if (entry.isObject() && entry.toObject().value(kId) == device.value(kId)) {
                        const bool online = onlineFromStatus(entry.toObject());
                        deviceChanged = device.value(kIsOnline) != QJsonValue(online) && writeOnline(device, online);
                        break;
                    }
                }
            }
            if (deviceChanged) {
                devices.replace(d, device);
                changed = true;
            }
        }
        if (changed) {
            group.insert(kDevices, devices);
            m_groups->replace(target, group);
        }
    } else {
        // An unknown type leaves before the log line below, which is also written for known events
        // that changed nothing.
        return;
    }

    DebugConfig::debugPrint(QStringLiteral("设备状态更新: ") + type, QStringLiteral("SYNC"));
    if (changed)
        notifyListeners();
}

// Runs the local clean-up for the three known types, without a call to the backend's log-out; an
// event of another type is logged and otherwise ignored. A message that is not a string is
// replaced by a fixed text.
void AuthProvider::_handleLogoutEvent(const QJsonObject &item)
{
    Console::line(QStringLiteral("收到登出事件: ") + jsonText(item));
    const QJsonValue messageValue = item.value(QStringLiteral("message"));
    const QString message = messageValue.isString() ? messageValue.toString() : QStringLiteral("设备已登出");
    const QString type = item.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("logout_notification"))
        Console::line(QStringLiteral("收到登出通知: ") + message);
    else if (type == QLatin1String("forced_disconnect"))
        Console::line(QStringLiteral("被强制断开连接: ") + message);
    else if (type == QLatin1String("reconnect_blocked"))
        Console::line(QStringLiteral("重连被阻止: ") + message);
    else
        return;
    _performLogoutCleanup(true, message);
}

void AuthProvider::didChangeAppLifecycleState(AppLifecycleState state)
{
    // dispose() has also disposed the service, so it must not be called any more.
    if (m_disposed)
        return;
    if (state == AppLifecycleState::resumed) {
        m_service.notifyDeviceActivityChange();
        m_service.forceSyncDeviceStatus();
        m_refresher.onAppResume();
    } else if (state == AppLifecycleState::paused) {
        m_service.notifyDeviceActivityChange();
    }
}

// Cancels the subscriptions and stops the timers before it disposes the service, so neither an
// event nor a late refresh comes back into this object. The flag makes a second call harmless, as
// when the destructor follows an explicit dispose().
void AuthProvider::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    m_deviceStatusSubscription.cancel();
    m_logoutSubscription.cancel();
    for (const QPointer<QTimer> &timer : std::as_const(m_pendingTimers)) {
        // A QPointer reads null once its timer has been deleted. Stopped timers remain children of
        // this object and go with it.
        if (timer)
            timer->stop();
    }
    m_pendingTimers.clear();
    m_service.dispose();
}
