/*
 * Holds the list of groups and the selected one for the pages, fills them through the group
 * service and keeps them current from three real-time streams. A load replaces the whole list with
 * new records, while the selection keeps pointing at its old one. The two can therefore be
 * separate objects with the same id, which is why several event handlers update both. Change
 * requests reload the list before they apply their own effect. The first load must finish before
 * the streams are subscribed, and each coroutine checks after its wait that the holder still
 * exists. After dispose() no change signal goes out.
 */
#include "providers/group_provider.h"

#include "config/delay_scale.h"
#include "l10n/generated/app_localizations.h"
#include "providers/group_record_keys.h"
#include "realtime/device_status_event.h"
#include "realtime/websocket_manager.h"
#include "realtime/websocket_service.h"
#include "storage/preferences_store.h"
#include "utils/console.h"
#include "utils/iso_time.h"
#include "utils/json_id.h"
#include "utils/json_text.h"
#include "utils/lifetime_guard.h"

#include <QHash>

using GroupRecordKeys::kDevices;
using GroupRecordKeys::kId;
using GroupRecordKeys::kIsCurrentDevice;
using GroupRecordKeys::kIsOnline;

namespace {
// Preference key for the id of the selected group; only the id is stored, and the record is looked
// up in the loaded list.
const QString kCurrentGroupKey = QStringLiteral("current_group_id");
const QString kType = QStringLiteral("type");
const QString kName = QStringLiteral("name");
const QString kGroupId = QStringLiteral("groupId");
// Second spelling of the online state. setOnline writes it together with the main key, so a reader
// of either key sees the same value.
const QString kIsOnlineAlias = QStringLiteral("is_online");
const QString kSuccess = QStringLiteral("success");
const QString kMessage = QStringLiteral("message");

// Strict test: only a JSON true passes. A missing key, null, the number 1 and the text "true" all
// count as false.
bool isTrue(const QJsonValue &value)
{
    return value.isBool() && value.toBool();
}

// An entry that is not an object yields an empty object, whose id is undefined, so the lookup on
// the first line is harmless for any JSON value.
bool hasId(const QJsonValue &entry)
{
    const QJsonValue id = entry.toObject().value(kId);
    return entry.isObject() && !id.isNull() && !id.isUndefined();
}

void setOnline(QJsonObject &device, bool online)
{
    device.insert(kIsOnline, online);
    device.insert(kIsOnlineAlias, online);
}

// The reply's "message" when it is a text, else the holder's own failure.
FailureText messageOr(const QJsonObject &reply, const FailureText &fallback)
{
    const QJsonValue message = reply.value(kMessage);
    return message.isString() ? FailureText::fromServer(message.toString()) : fallback;
}

// Serves both failure exits of joinGroup: a failed request adds its detail to this text, and a
// refused join falls back to it when the reply has no message.
FailureText joinFailure()
{
    return FailureText(QStringLiteral("加入群组失败"), &AppLocalizations::joinGroupFailed);
}

// Applies the device-status rule of the status stream to one device list:
// this device stays online, every other device takes its state from `online`
// (offline when it is not listed). True when an entry changed.
bool applyOnlineMap(QJsonObject &group, const QHash<QString, bool> &online)
{
    if (!group.value(kDevices).isArray())
        return false;
    QJsonArray devices = group.value(kDevices).toArray();
    bool changed = false;
    for (qsizetype i = 0; i < devices.size(); ++i) {
        // An entry without an id cannot be matched with the map; without this skip it would count
        // as not listed and be set offline.
        if (!hasId(devices.at(i)))
            continue;
        QJsonObject device = devices.at(i).toObject();
        const bool current = isTrue(device.value(kIsOnline));
        // With an empty map, a list of A (online) and B (offline, this device) ends as A offline
        // and B online: A takes the default false, and B is overruled by the next check.
        bool wanted = online.value(JsonId::text(device.value(kId)), false);
        if (isTrue(device.value(kIsCurrentDevice)))
            wanted = true;
        if (wanted == current)
            continue;
        setOnline(device, wanted);
        // QJsonArray hands out copies, so the edited device has to be put back into the array, and
        // below the array back into the group.
        devices.replace(i, device);
        changed = true;
    }
    if (changed)
        group.insert(kDevices, devices);
    return changed;
}
} // namespace

// The delayed reloads get a context object of their own, so that dispose() can drop all of them at
// once while the holder itself lives on.
GroupProvider::GroupProvider(GroupService groupService, PreferencesStore &preferences,
    WebSocketService &webSocketService, WebSocketManager &webSocketManager, Clock clock, QObject *parent)
    : QObject(parent)
    , m_groupService(std::move(groupService))
    , m_preferences(preferences)
    , m_webSocketService(webSocketService)
    , m_webSocketManager(webSocketManager)
    , m_clock(std::move(clock))
    , m_delayedReloads(std::make_unique<QObject>())
{
    m_notifyDebounceTimer.setSingleShot(true);
    // The flag is cleared before the signal goes out, so a change made by a slot during the signal
    // can ask for a new notification without losing it.
    connect(&m_notifyDebounceTimer, &QTimer::timeout, this, [this] {
        if (!m_hasPendingNotification)
            return;
        m_hasPendingNotification = false;
        notifyListeners();
    });
}

// The owner may have called dispose() already, so each step in it must tolerate a second run.
GroupProvider::~GroupProvider()
{
    dispose();
}

// --- State -----------------------------------------------------------------

int GroupProvider::totalDevicesCount() const
{
    // Without a selection the count is 0, and so it is for a group whose record has no device
    // list, because the missing value reads as an empty array.
    if (!m_currentGroup)
        return 0;
    return int(m_currentGroup->value(kDevices).toArray().size());
}

// The result is empty both before the first successful load and when the loaded list has no
// groups; callers cannot tell the two apart here.
QVariantList GroupProvider::groupsSnapshot() const
{
    QVariantList list;
    if (m_groups) {
        for (const Record &group : *m_groups)
            list.append(group->toVariantMap());
    }
    return list;
}

QVariantMap GroupProvider::currentGroupSnapshot() const
{
    return m_currentGroup ? m_currentGroup->toVariantMap() : QVariantMap();
}

QString GroupProvider::currentGroupId() const
{
    return m_currentGroup ? idOf(*m_currentGroup) : QString();
}

// Returns the shared record itself, not a copy: what a caller inserts into it changes the list.
// Null when nothing is loaded or the id is not listed.
GroupProvider::Record GroupProvider::findGroup(const QString &groupId) const
{
    if (!m_groups)
        return nullptr;
    for (const Record &group : *m_groups) {
        if (idOf(*group) == groupId)
            return group;
    }
    return nullptr;
}

void GroupProvider::notifyListeners()
{
    if (!m_disposed)
        emit changed();
}

// Each call restarts the single-shot timer, so a burst of status events ends in one signal, sent
// once the full delay has passed without another event.
void GroupProvider::_debounceNotifyListeners()
{
    m_hasPendingNotification = true;
    m_notifyDebounceTimer.start(DelayScale::scaled(kNotifyDebounce));
}

// --- Loading and selection -------------------------------------------------

QCoro::Task<> GroupProvider::initialize()
{
    const LifetimeGuard guard(this);
    co_await loadGroups();
    if (!guard)
        co_return;
    // loadGroups chooses a group only when none is selected. This call applies the stored choice
    // to the loaded list in any case, and does nothing when no list was loaded.
    _loadCurrentGroup();
    // Subscribing comes last, so the handlers start working only after the first load has ended,
    // whether it succeeded or not.
    _subscribeToGroupChanges();
}

QCoro::Task<> GroupProvider::loadGroups()
{
    const LifetimeGuard guard(this);
    // Numbers the loads in starting order, since replies can arrive in another order. If loads 1
    // and 2 are running and 2 answers first, the newest applied becomes 2, and the reply to 1 is
    // dropped because 1 < 2. If 1 answers first, both are applied in turn.
    const quint64 load = ++m_loadsStarted;
    m_error.reset();
    notifyListeners();

    auto fetching = m_groupService.getGroups();
    const RestResult<QJsonObject> reply = co_await std::move(fetching);
    if (!guard || m_disposed)
        co_return;
    // A later load has already answered: its list is the newer one.
    if (load < m_newestAppliedLoad)
        co_return;
    // Recorded before the reply is examined, so a failed load also counts as answered and an older
    // one cannot overwrite its error.
    m_newestAppliedLoad = load;

    const FailureText loadFailure(QStringLiteral("加载群组失败"), &AppLocalizations::loadGroupsFailed);
    if (!reply) {
        // Only the error changes here; the list from the last successful load stays available to
        // the pages.
        m_error = loadFailure.withDetail(reply.exception());
        Console::line(m_error->logText());
    } else if (isTrue(reply.value().value(kSuccess))) {
        QList<Record> groups;
        for (const QJsonValue &entry : reply.value().value(QLatin1String("groups")).toArray()) {
            if (entry.isObject())
                groups.append(std::make_shared<GroupRecord>(entry.toObject()));
        }
        // The old records leave the list, but the selection still holds its own until
        // refreshCurrentGroup or a new selection replaces it. Code after a load must not assume
        // that the selected record is the one in the list.
        m_groups = std::move(groups);
        if (!m_currentGroup && !m_groups->isEmpty()) {
            _loadCurrentGroup();
            // With a filled list, the selection can still be empty here only when no id is stored.
            // The first group is then chosen through setCurrentGroup, which also stores its id.
            if (!m_currentGroup)
                setCurrentGroup(m_groups->first());
        }
    } else {
        m_error = messageOr(reply.value(), loadFailure);
    }
    notifyListeners();
}

void GroupProvider::_loadCurrentGroup()
{
    const std::optional<QString> stored = m_preferences.getString(kCurrentGroupKey);
    if (!stored || !m_groups || m_groups->isEmpty())
        return;
    const Record listed = findGroup(*stored);
    // A stored id that is no longer listed falls back to the first group. The selection is set
    // directly, so the stored id is not rewritten and no signal is sent; callers notify on their
    // own.
    m_currentGroup = listed ? listed : m_groups->first();
}

// The common path for a deliberate selection: the id is stored before the signal, so slots that
// run on it already find the new choice in the preferences.
void GroupProvider::setCurrentGroup(Record group)
{
    m_currentGroup = std::move(group);
    _saveCurrentGroup();
    notifyListeners();
}

void GroupProvider::_saveCurrentGroup()
{
    // Having no selection does not erase the stored id. If that group is missing from the next
    // list, _loadCurrentGroup falls back to the first one.
    if (!m_currentGroup)
        return;
    if (!m_preferences.setString(kCurrentGroupKey, idOf(*m_currentGroup)))
        Console::line(QStringLiteral("保存当前群组失败: 无法写入偏好设置"));
}

QCoro::Task<> GroupProvider::refreshCurrentGroup()
{
    if (!m_currentGroup)
        co_return;
    const LifetimeGuard guard(this);
    co_await loadGroups();
    // The selection is checked again because an event such as a removal or deletion can clear it
    // while the load is waiting.
    if (!guard || !m_groups || !m_currentGroup)
        co_return;
    // Exchanges the old record for the newly loaded one with the same id. A group that is no
    // longer listed keeps its old record as the selection.
    if (const Record fresh = findGroup(idOf(*m_currentGroup)))
        m_currentGroup = fresh;
    // The signal from loadGroups went out while the selection still held the old record, so the
    // exchange needs one of its own.
    notifyListeners();
}

void GroupProvider::selectGroup(const QString &groupId)
{
    // An id that is not in the loaded list is ignored, and the present selection stays.
    if (const Record group = findGroup(groupId))
        setCurrentGroup(group);
}

// --- Join, details, members ------------------------------------------------

QCoro::Task<bool> GroupProvider::joinGroup(QString joinText)
{
    const LifetimeGuard guard(this);
    m_error.reset();
    notifyListeners();

    auto joining = m_groupService.joinGroup(std::move(joinText));
    const RestResult<QJsonObject> reply = co_await std::move(joining);
    if (!guard)
        co_return false;
    if (!reply) {
        m_error = joinFailure().withDetail(reply.exception());
        Console::line(m_error->logText());
        notifyListeners();
        co_return false;
    }
    Console::line(QStringLiteral("加入群组响应: ") + jsonText(reply.value()));
    if (!isTrue(reply.value().value(kSuccess))) {
        m_error = messageOr(reply.value(), joinFailure());
        Console::line(QStringLiteral("加入群组失败: ") + m_error->logText());
        notifyListeners();
        co_return false;
    }
    // The reload also clears the error and may set a new one. The join itself has succeeded by
    // then, so a failed reload does not change the result.
    co_await loadGroups();
    if (!guard)
        co_return false;
    // The joined group is taken from the join reply rather than from the list, so it becomes the
    // selection even if the reload failed. Its record is separate from the list's.
    const QJsonValue group = reply.value().value(QLatin1String("group"));
    if (group.isObject())
        setCurrentGroup(std::make_shared<GroupRecord>(group.toObject()));
    notifyListeners();
    co_return true;
}

// There are two kinds of failure: a failed request sets the error and notifies, while a reply
// without success or without a group object gives nullopt and leaves the error as it was.
QCoro::Task<std::optional<GroupRecord>> GroupProvider::getGroupDetails(QString groupId)
{
    const LifetimeGuard guard(this);
    auto reading = m_groupService.getGroupDetails(std::move(groupId));
    const RestResult<QJsonObject> reply = co_await std::move(reading);
    if (!guard)
        co_return std::nullopt;
    if (!reply) {
        m_error = FailureText(QStringLiteral("获取群组详情失败"), &AppLocalizations::getGroupDetailsFailed)
                      .withDetail(reply.exception());
        Console::line(m_error->logText());
        notifyListeners();
        co_return std::nullopt;
    }
    const QJsonValue group = reply.value().value(QLatin1String("group"));
    if (!isTrue(reply.value().value(kSuccess)) || !group.isObject())
        co_return std::nullopt;
    co_return group.toObject();
}

QCoro::Task<std::optional<QJsonArray>> GroupProvider::getGroupMembers(QString groupId)
{
    const LifetimeGuard guard(this);
    auto reading = m_groupService.getGroupMembers(std::move(groupId));
    const RestResult<QJsonObject> reply = co_await std::move(reading);
    if (!guard)
        co_return std::nullopt;
    if (!reply) {
        m_error = FailureText(QStringLiteral("获取群组成员失败"), &AppLocalizations::getGroupMembersFailed)
                      .withDetail(reply.exception());
        Console::line(m_error->logText());
        notifyListeners();
        co_return std::nullopt;
    }
    if (!isTrue(reply.value().value(kSuccess)))
        co_return std::nullopt;
    // An empty array means that the request succeeded but brought no devices; nullopt is kept for
    // failure.
    co_return reply.value().value(kDevices).toArray();
}

// --- Change operations -----------------------------------------------------

QCoro::Task<bool> GroupProvider::runChange(std::function<QCoro::Task<RestResult<QJsonObject>>()> call,
    FailureText failed, std::function<void(const QJsonObject &reply)> ownStep)
{
    // Shared course of the change operations: clear the error, send the request, reload the list,
    // then run the operation's own step. False means that the request failed, the backend refused
    // it or the holder is gone.
    const LifetimeGuard guard(this);
    m_error.reset();
    notifyListeners();

    auto calling = call();
    const RestResult<QJsonObject> reply = co_await std::move(calling);
    if (!guard)
        co_return false;
    if (!reply) {
        m_error = failed.withDetail(reply.exception());
        Console::line(m_error->logText());
        notifyListeners();
        co_return false;
    }
    if (!isTrue(reply.value().value(kSuccess))) {
        m_error = messageOr(reply.value(), failed);
        notifyListeners();
        co_return false;
    }
    // The list is reloaded before the own step because that step may choose from it: leaveGroup
    // takes the first remaining group. A failed reload sets the error, but the accepted change
    // still returns true.
    co_await loadGroups();
    if (!guard)
        co_return false;
    // Operations that need nothing beyond the reload pass an empty function, as removeDevice does.
    if (ownStep)
        ownStep(reply.value());
    // Covers what the own step changed after loadGroups had sent its signal.
    notifyListeners();
    co_return true;
}

QCoro::Task<bool> GroupProvider::createGroup(QString groupName)
{
    auto running = runChange([this, groupName] { return m_groupService.createGroup(groupName); },
        FailureText(QStringLiteral("创建群组失败"), &AppLocalizations::createGroupFailed),
        [this](const QJsonObject &reply) {
            const QJsonValue group = reply.value(QLatin1String("group"));
            if (group.isObject())
                setCurrentGroup(std::make_shared<GroupRecord>(group.toObject()));
        });
    co_return co_await std::move(running);
}

QCoro::Task<bool> GroupProvider::leaveGroup(QString groupId)
{
    auto running = runChange([this, groupId] { return m_groupService.leaveGroup(groupId); },
        FailureText(QStringLiteral("退出群组失败"), &AppLocalizations::leaveGroupFailed),
        [this, groupId](const QJsonObject &) {
            // Leaving a group other than the selected one must not move the selection.
            if (!m_currentGroup || idOf(*m_currentGroup) != groupId)
                return;
            if (m_groups && !m_groups->isEmpty())
                setCurrentGroup(m_groups->first());
            else
                m_currentGroup.reset();
        });
    co_return co_await std::move(running);
}

QCoro::Task<bool> GroupProvider::renameGroup(QString groupId, QString newName)
{
    // The reload brings the new name into the list only; the selected record is not exchanged by
    // it, so the own step writes the name there.
    auto running = runChange([this, groupId, newName] { return m_groupService.renameGroup(groupId, newName); },
        FailureText(QStringLiteral("重命名群组失败"), &AppLocalizations::renameGroupFailed),
        [this, groupId, newName](const QJsonObject &) {
            // The name as the caller gave it, untrimmed; nothing is stored.
            if (m_currentGroup && idOf(*m_currentGroup) == groupId)
                m_currentGroup->insert(kName, newName);
        });
    co_return co_await std::move(running);
}

QCoro::Task<bool> GroupProvider::renameDevice(QString newName)
{
    // The signal is emitted only after the backend has accepted the name and the reload has ended;
    // a refused rename never reaches it.
    auto running = runChange([this, newName] { return m_groupService.renameDevice(newName); },
        FailureText(QStringLiteral("设备重命名失败"), &AppLocalizations::deviceRenameFailed),
        [this, newName](const QJsonObject &) { emit deviceRenamed(newName); });
    co_return co_await std::move(running);
}

QCoro::Task<bool> GroupProvider::removeDevice(QString groupId, QString deviceId)
{
    auto running = runChange([this, groupId, deviceId] { return m_groupService.removeDevice(groupId, deviceId); },
        FailureText(QStringLiteral("移除设备失败"), &AppLocalizations::removeDeviceFailed), {});
    co_return co_await std::move(running);
}

void GroupProvider::ensureInitialized()
{
    if (m_initializeStarted || m_disposed)
        return;
    // Set before the load begins, so a second call during the wait does not load and subscribe
    // twice. It is not reset when loading fails.
    m_initializeStarted = true;
    // A QCoro task starts at once and runs on when its Task object is discarded, so nothing has to
    // be awaited here.
    initialize();
}

// --- Listening -------------------------------------------------------------

void GroupProvider::_subscribeToGroupChanges()
{
    // dispose() may have run while the first load was waiting; subscribing now would bring the
    // handlers back to life.
    if (m_disposed)
        return;
    m_groupChangeListener = m_webSocketService.onGroupChange().listen(
        this, [this](const QJsonObject &event) { _handleGroupChangeNotification(event); });
    m_deviceStatusListener = m_webSocketService.onDeviceStatusChange().listen(
        this, [this](const QJsonObject &event) { _handleDeviceStatusUpdate(event); });
    m_managerMessageListener = m_webSocketManager.onMessageReceived().listen(
        this, [this](const QJsonObject &envelope) { _handleWebSocketManagerMessage(envelope); });
}

void GroupProvider::dispose()
{
    m_groupChangeListener.cancel();
    m_deviceStatusListener.cancel();
    m_managerMessageListener.cancel();
    m_notifyDebounceTimer.stop();
    m_hasPendingNotification = false;
    // Destroying the old context object cancels the reloads still waiting on it. A new one takes
    // its place so that the pointer stays valid for the destructor's second run and for later use.
    m_delayedReloads = std::make_unique<QObject>();
    // Silences notifyListeners and makes a load that is still waiting drop its reply.
    m_disposed = true;
}

// Whatever a received list says, this device's own entry is shown as online. Handlers call this
// before comparing or storing the list, so a differing value for this device does not count as a
// change.
void GroupProvider::_protectCurrentDeviceStatus(QJsonArray &devices)
{
    for (qsizetype i = 0; i < devices.size(); ++i) {
        QJsonObject device = devices.at(i).toObject();
        if (!isTrue(device.value(kIsCurrentDevice)))
            continue;
        setOnline(device, true);
        devices.replace(i, device);
    }
}

// Compares size, ids and online states, not order or other fields. A on, B off against B off, A on
// is unchanged; A on, C off is a change because C is unknown. A device that only got a new name is
// not noticed here.
bool GroupProvider::_hasDeviceStatusChanged(const QJsonArray &oldDevices, const QJsonArray &newDevices)
{
    if (oldDevices.size() != newDevices.size())
        return true;
    QHash<QString, bool> oldStates;
    for (const QJsonValue &entry : oldDevices) {
        if (hasId(entry))
            oldStates.insert(JsonId::text(entry.toObject().value(kId)), isTrue(entry.toObject().value(kIsOnline)));
    }
    for (const QJsonValue &entry : newDevices) {
        if (!hasId(entry))
            continue;
        const auto found = oldStates.constFind(JsonId::text(entry.toObject().value(kId)));
        if (found == oldStates.constEnd() || *found != isTrue(entry.toObject().value(kIsOnline)))
            return true;
    }
    return false;
}

// Envelopes of the manager's own stream. A dedicated event carries its payload
// under "data", the generic "message" event flat.
void GroupProvider::_handleWebSocketManagerMessage(const QJsonObject &envelope)
{
    const QString type = envelope.value(kType).toString();
    if (type == QLatin1String("group_devices_status"))
        _handleGroupDevicesStatusFromManager(envelope);
    else if (type == QLatin1String("online_devices"))
        _handleOnlineDevicesFromManager(envelope);
    // "device_status_update" changes nothing here.
}

// Only the generic event's flat form. The dedicated event is left to the
// device-status stream's handler, which compares the list with the one held and
// reports a change to the backend; applied here first, it would find none.
void GroupProvider::_handleGroupDevicesStatusFromManager(const QJsonObject &envelope)
{
    const QJsonValue devicesValue = envelope.value(kDevices);
    const QJsonValue groupIdValue = envelope.value(kGroupId);
    // A dedicated event has these keys under "data", not at the top level, and therefore ends
    // here.
    if (devicesValue.isUndefined() || devicesValue.isNull() || groupIdValue.isUndefined() || groupIdValue.isNull())
        return;
    QJsonArray devices = devicesValue.toArray();
    _protectCurrentDeviceStatus(devices);
    const QString groupId = JsonId::text(groupIdValue);
    if (m_currentGroup && idOf(*m_currentGroup) == groupId) {
        m_currentGroup->insert(kDevices, devices);
        notifyListeners();
    }
    if (const Record listed = findGroup(groupId))
        listed->insert(kDevices, devices);
}

void GroupProvider::_handleOnlineDevicesFromManager(const QJsonObject &envelope)
{
    const QJsonValue devicesValue = DeviceStatusEvent::value(envelope, kDevices);
    if (devicesValue.isUndefined())
        return;
    QHash<QString, bool> online;
    for (const QJsonValue &entry : devicesValue.toArray()) {
        const QJsonObject device = entry.toObject();
        // Either spelling of the online key is enough for a device to count as online.
        online.insert(
            JsonId::text(device.value(kId)), isTrue(device.value(kIsOnline)) || isTrue(device.value(kIsOnlineAlias)));
    }
    if (!m_currentGroup || !m_currentGroup->value(kDevices).isArray())
        return;
    QJsonArray devices = m_currentGroup->value(kDevices).toArray();
    bool changed = false;
    for (qsizetype i = 0; i < devices.size(); ++i) {
        QJsonObject device = devices.at(i).toObject();
        if (isTrue(device.value(kIsCurrentDevice))) {
            if (isTrue(device.value(kIsOnline)))
                continue;
            setOnline(device, true);
        } else {
            const auto found = online.constFind(JsonId::text(device.value(kId)));
            const bool own = isTrue(device.value(kIsOnline)) || isTrue(device.value(kIsOnlineAlias));
            // A device that the message does not mention keeps its state, unlike in
            // applyOnlineMap, where it goes offline. If A is online and only B is listed, A stays
            // online here.
            if (found == online.constEnd() || *found == own)
                continue;
            setOnline(device, *found);
        }
        devices.replace(i, device);
        changed = true;
    }
    if (!changed)
        return;
    m_currentGroup->insert(kDevices, devices);
    notifyListeners();
}

void GroupProvider::_handleDeviceStatusUpdate(const QJsonObject &event)
{
    const QString type = event.value(kType).toString();
    if (type == QLatin1String("group_devices_status"))
        _handleGroupDevicesStatusUpdate(event);
    else if (type == QLatin1String("online_devices"))
        _handleOnlineDevicesUpdate(event);
    else
        Console::line(QStringLiteral("未识别的设备状态类型: ") + type);
}

void GroupProvider::_handleOnlineDevicesUpdate(const QJsonObject &event)
{
    const QJsonValue devicesValue = DeviceStatusEvent::value(event, kDevices);
    // Anything but an array is ignored. Read as an empty list, it would set every device except
    // this one offline.
    if (!devicesValue.isArray())
        return;
    QHash<QString, bool> online;
    for (const QJsonValue &entry : devicesValue.toArray()) {
        if (hasId(entry))
            online.insert(JsonId::text(entry.toObject().value(kId)), isTrue(entry.toObject().value(kIsOnline)));
    }
    bool changed = false;
    if (m_groups) {
        for (const Record &group : *m_groups)
            changed = applyOnlineMap(*group, online) || changed;
    }
    // The selection may be a separate record and needs its own pass. If it is the listed record,
    // the second pass finds nothing left to change and returns false.
    if (m_currentGroup)
        changed = applyOnlineMap(*m_currentGroup, online) || changed;
    if (changed)
        _debounceNotifyListeners();
}

void GroupProvider::_handleGroupDevicesStatusUpdate(const QJsonObject &event)
{
    const QJsonValue groupIdValue = DeviceStatusEvent::value(event, kGroupId);
    const QJsonValue devicesValue = DeviceStatusEvent::value(event, kDevices);
    if (groupIdValue.isUndefined() || devicesValue.isUndefined())
        return;
    const QString groupId = JsonId::text(groupIdValue);
    QJsonArray devices = devicesValue.toArray();
    _protectCurrentDeviceStatus(devices);

    bool currentChanged = false;
    // The comparison must come before the insert, since afterwards the old states are gone. A
    // selected group without a device list is not filled here.
    if (m_currentGroup && idOf(*m_currentGroup) == groupId && m_currentGroup->value(kDevices).isArray()
        && _hasDeviceStatusChanged(m_currentGroup->value(kDevices).toArray(), devices)) {
        m_currentGroup->insert(kDevices, devices);
        currentChanged = true;
    }
    if (const Record listed = findGroup(groupId)) {
        if (!listed->value(kDevices).isArray() || _hasDeviceStatusChanged(listed->value(kDevices).toArray(), devices)) {
            listed->insert(kDevices, devices);
            _debounceNotifyListeners();
            m_webSocketService.notifyDeviceActivityChange();
            // Returning here keeps it to one activity report per event, even when the selected
            // record changed as well.
            return;
        }
    }
    // Reached when only the selected record changed, and also when it is the very record in the
    // list: the insert above has then made the list's comparison come out equal.
    if (currentChanged) {
        _debounceNotifyListeners();
        m_webSocketService.notifyDeviceActivityChange();
    }
}

void GroupProvider::_handleGroupChangeNotification(const QJsonObject &event)
{
    const QString type = event.value(kType).toString();
    if (type == QLatin1String("device_joined_group")) {
        _handleDeviceJoinedGroup(event);
    } else if (type == QLatin1String("device_left_group") || type == QLatin1String("device_renamed")) {
        // The loads in this method are started without waiting; their replies are put in order by
        // the load numbers.
        loadGroups();
    } else if (type == QLatin1String("group_ownership_changed")) {
        Console::line(QStringLiteral("群组所有权变更: ")
            + jsonText(event.value(QLatin1String("group")).toObject().value(kName)) + QStringLiteral(" -> ")
            + jsonText(event.value(QLatin1String("newOwner")).toObject().value(kName)));
        loadGroups();
    } else if (type == QLatin1String("group_renamed")) {
        _handleGroupRenamed(event);
    } else if (type == QLatin1String("removed_from_group")) {
        _handleRemovedFromGroup(event);
    } else if (type == QLatin1String("group_deleted")) {
        _handleGroupDeleted(event);
    }
}

void GroupProvider::_handleDeviceJoinedGroup(const QJsonObject &event)
{
    const QJsonValue groupValue = event.value(QLatin1String("group"));
    const QJsonValue deviceValue = event.value(QLatin1String("device"));
    if (groupValue.isObject() && deviceValue.isObject()) {
        const QJsonObject group = groupValue.toObject();
        const QJsonObject device = deviceValue.toObject();
        const QString groupId = idOf(group);
        const QJsonValue deviceId = device.value(kId);
        const QJsonValue joinedAt = event.value(QLatin1String("joinedAt"));
        // Provisional entry that shows the device until the delayed reload brings the backend's
        // record. It is marked online, and a missing join time is filled from the clock.
        const QJsonObject entry {
            { QStringLiteral("deviceId"), deviceId },
            { kName, device.value(kName) },
            { kType, device.value(kType) },
            { QStringLiteral("platform"), device.value(QLatin1String("platform")) },
            { QStringLiteral("model"), device.value(QLatin1String("model")) },
            { kIsOnline, true },
            { QStringLiteral("joinedAt"),
                joinedAt.isUndefined() || joinedAt.isNull() ? QJsonValue(IsoTime::toLocalString(m_clock()))
                                                            : joinedAt },
        };
        // Keeps a repeated event from adding the device twice. It also covers a selection that is
        // the listed record itself: the first block appends the entry, and the second then finds
        // it.
        const auto holds = [&deviceId](const QJsonArray &devices) {
            return std::any_of(devices.begin(), devices.end(),
                [&deviceId](const QJsonValue &d) { return d.toObject().value(QLatin1String("deviceId")) == deviceId; });
        };
        if (m_currentGroup && idOf(*m_currentGroup) == groupId) {
            QJsonArray devices = m_currentGroup->value(kDevices).toArray();
            if (!holds(devices))
                devices.append(entry);
            m_currentGroup->insert(kDevices, devices);
            notifyListeners();
        }
        if (const Record listed = findGroup(groupId)) {
            listed->insert(QStringLiteral("deviceCount"), group.value(QLatin1String("deviceCount")));
            // A listed group without a device list stays without one, whereas the selected group
            // gets a new list that holds just this entry.
            if (listed->value(kDevices).isArray()) {
                QJsonArray devices = listed->value(kDevices).toArray();
                if (!holds(devices)) {
                    devices.append(entry);
                    listed->insert(kDevices, devices);
                }
            }
        }
    }
    // Runs even when the event lacked a usable group or device. The context object ties the timer
    // to dispose(), which cancels it.
    QTimer::singleShot(DelayScale::scaled(kJoinedReloadDelay), m_delayedReloads.get(), [this] { loadGroups(); });
}

void GroupProvider::_handleGroupRenamed(const QJsonObject &event)
{
    const QString groupId = JsonId::text(event.value(kGroupId));
    const QJsonValue newName = event.value(QLatin1String("newName"));
    if (const Record listed = findGroup(groupId))
        listed->insert(kName, newName);
    if (m_currentGroup && idOf(*m_currentGroup) == groupId)
        m_currentGroup->insert(kName, newName);
    notifyListeners();
}

void GroupProvider::_handleRemovedFromGroup(const QJsonObject &event)
{
    const QJsonObject group = event.value(QLatin1String("group")).toObject();
    // Cleared before the load starts, so that its reply finds no selection and chooses another
    // group from the new list.
    if (m_currentGroup && idOf(*m_currentGroup) == idOf(group))
        m_currentGroup.reset();
    // Its first step clears the error; the notice below is set after it.
    loadGroups();
    // A successful reply does not touch the error, so the notice stays until the next operation
    // that clears it; a failed reply replaces it.
    m_error = FailureText::withoutKey(QStringLiteral("您已被移除出群组\"") + group.value(kName).toString() + u'"');
    notifyListeners();
}

void GroupProvider::_handleGroupDeleted(const QJsonObject &event)
{
    const QString groupId = JsonId::text(event.value(kGroupId));
    if (m_currentGroup && idOf(*m_currentGroup) == groupId)
        m_currentGroup.reset();
    // The group is taken out locally without a reload. If it was the selected one, there is no
    // selection until a later load or choice sets one.
    if (m_groups)
        m_groups->removeIf([&groupId](const Record &group) { return idOf(*group) == groupId; });
    m_error = FailureText::withoutKey(
        QStringLiteral("群组\"") + event.value(QLatin1String("groupName")).toString() + QStringLiteral("\"已被删除"));
    notifyListeners();
}
