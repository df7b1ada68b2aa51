#pragma once

#include "api/group_service.h"
#include "utils/broadcast_stream.h"
#include "utils/clock.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class PreferencesStore;
class WebSocketManager;
class WebSocketService;

// This device's groups for the pages: the list as the backend last sent it,
// the current group (remembered across starts under "current_group_id") and
// the last failure. It runs the group operations through its own
// GroupService, reloads the list after each change, and applies the
// real-time channel's presence and membership events to the records it holds.
//
// The records are shared: the current group is usually the list's own entry,
// so an event that edits one edits the other. A join or a creation makes the
// reply's map current, which is then a record of its own. QML reads copies
// (groups, currentGroup) that follow every change notification.
class GroupProvider : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The group holder comes from the application")
    Q_PROPERTY(QVariantList groups READ groupsSnapshot NOTIFY changed)
    Q_PROPERTY(bool groupsLoaded READ groupsLoaded NOTIFY changed)
    Q_PROPERTY(QVariantMap currentGroup READ currentGroupSnapshot NOTIFY changed)
    Q_PROPERTY(bool hasCurrentGroup READ hasCurrentGroup NOTIFY changed)
    Q_PROPERTY(QString currentGroupId READ currentGroupId NOTIFY changed)
    Q_PROPERTY(int totalDevicesCount READ totalDevicesCount NOTIFY changed)

public:
    using Record = std::shared_ptr<GroupRecord>;

    static constexpr std::chrono::milliseconds kNotifyDebounce { 100 };
    static constexpr std::chrono::seconds kJoinedReloadDelay { 1 };

    GroupProvider(GroupService groupService, PreferencesStore &preferences, WebSocketService &webSocketService,
        WebSocketManager &webSocketManager, Clock clock = systemClock(), QObject *parent = nullptr);
    ~GroupProvider() override;

    // --- State --------------------------------------------------------------
    // None until the first successful load.
    const std::optional<QList<Record>> &groups() const { return m_groups; }
    const Record &currentGroup() const { return m_currentGroup; }
    const std::optional<FailureText> &error() const { return m_error; }
    int totalDevicesCount() const;

    QVariantList groupsSnapshot() const;
    bool groupsLoaded() const { return m_groups.has_value(); }
    QVariantMap currentGroupSnapshot() const;
    bool hasCurrentGroup() const { return m_currentGroup != nullptr; }
    QString currentGroupId() const;
    // The last failure's text as the log has it; empty when there is none.
    QString errorMessage() const { return m_error ? m_error->logText() : QString(); }

    // --- Operations ---------------------------------------------------------
    // Load, restore the current group, then listen to the channel.
    QCoro::Task<> initialize();
    // Never fails; a failure ends in error().
    QCoro::Task<> loadGroups();
    void setCurrentGroup(Record group);
    QCoro::Task<> refreshCurrentGroup();
    QCoro::Task<bool> joinGroup(QString joinText);
    QCoro::Task<std::optional<GroupRecord>> getGroupDetails(QString groupId);
    QCoro::Task<std::optional<QJsonArray>> getGroupMembers(QString groupId);
    QCoro::Task<bool> createGroup(QString groupName);
    QCoro::Task<bool> leaveGroup(QString groupId);
    QCoro::Task<bool> renameGroup(QString groupId, QString newName);
    QCoro::Task<bool> renameDevice(QString newName);
    QCoro::Task<bool> removeDevice(QString groupId, QString deviceId);
    // Stops listening, cancels the timers and ends change notification.
    void dispose();

    // --- For the pages ------------------------------------------------------
    // Starts initialize() the first time the window asks for the groups.
    Q_INVOKABLE void ensureInitialized();
    // Makes the listed group with this id current.
    Q_INVOKABLE void selectGroup(const QString &groupId);

signals:
    // The holder's change notification: anything of its state may have changed.
    void changed();
    // The backend accepted a new name for this device, as given (trimmed by the page).
    void deviceRenamed(const QString &name);

private:
    void notifyListeners();
    void _debounceNotifyListeners();
    void _saveCurrentGroup();
    void _loadCurrentGroup();
    void _subscribeToGroupChanges();
    Record findGroup(const QString &groupId) const;

    // The shared step of the five change operations; a refusal is `failed`
    // about the call's exception, or the reply's own message.
    QCoro::Task<bool> runChange(std::function<QCoro::Task<RestResult<QJsonObject>>()> call, FailureText failed,
        std::function<void(const QJsonObject &reply)> ownStep);

    void _handleWebSocketManagerMessage(const QJsonObject &envelope);
    void _handleGroupDevicesStatusFromManager(const QJsonObject &envelope);
    void _handleOnlineDevicesFromManager(const QJsonObject &envelope);
    void _handleDeviceStatusUpdate(const QJsonObject &event);
    void _handleOnlineDevicesUpdate(const QJsonObject &event);
    void _handleGroupDevicesStatusUpdate(const QJsonObject &event);
    void _handleGroupChangeNotification(const QJsonObject &event);
    void _handleDeviceJoinedGroup(const QJsonObject &event);
    void _handleRemovedFromGroup(const QJsonObject &event);
    void _handleGroupRenamed(const QJsonObject &event);
    void _handleGroupDeleted(const QJsonObject &event);

    static void _protectCurrentDeviceStatus(QJsonArray &devices);
    static bool _hasDeviceStatusChanged(const QJsonArray &oldDevices, const QJsonArray &newDevices);

    GroupService m_groupService;
    PreferencesStore &m_preferences;
    WebSocketService &m_webSocketService;
    WebSocketManager &m_webSocketManager;
    Clock m_clock;

    std::optional<QList<Record>> m_groups;
    Record m_currentGroup;
    std::optional<FailureText> m_error;

    BroadcastStream<QJsonObject>::Subscription m_groupChangeListener;
    BroadcastStream<QJsonObject>::Subscription m_deviceStatusListener;
    BroadcastStream<QJsonObject>::Subscription m_managerMessageListener;
    QTimer m_notifyDebounceTimer;
    bool m_hasPendingNotification = false;
    // The parent of the pending delayed reloads; dropping it cancels them.
    std::unique_ptr<QObject> m_delayedReloads;
    // Loads may overlap: a reply never replaces the list of a load started after it.
    quint64 m_loadsStarted = 0;
    quint64 m_newestAppliedLoad = 0;
    bool m_initializeStarted = false;
    bool m_disposed = false;
};
