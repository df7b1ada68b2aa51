#pragma once

#include "l10n/failure_text.h"
#include "platform/app_lifecycle.h"
#include "providers/session_state.h"
#include "utils/broadcast_stream.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QTimer>

#include <QCoroTask>

#include <optional>

class DeviceAuthService;
class StatusRefreshManager;
class WebSocketService;

// This device's session for the pages: whether one exists or is loading, this
// device's records and the groups with their devices from the profile, kept
// up to date by the device-status events of the real-time channel.
class AuthProvider : public SessionState
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The session comes from the application")

public:
    // Starts loading the session and connecting at once.
    AuthProvider(
        DeviceAuthService &auth, WebSocketService &service, StatusRefreshManager &refresher, QObject *parent = nullptr);
    ~AuthProvider() override;

    bool isLoading() const override { return m_isLoading; }
    bool isLoggedIn() const override { return m_isLoggedIn; }
    QVariantMap deviceInfo() const override;
    QVariantMap profileDevice() const override;
    QVariantList groups() const override;

    // The records as the holder keeps them; nullopt is "none".
    const std::optional<QJsonObject> &deviceInfoRecord() const { return m_deviceInfo; }
    const std::optional<QJsonObject> &profileDeviceRecord() const { return m_profileDevice; }
    const std::optional<QJsonArray> &groupRecords() const { return m_groups; }

    void registerDevice() override;
    QString takeRegistrationFailure() override;

    QCoro::Task<> registerDeviceAndWait();
    QCoro::Task<> refreshProfile() override;
    // The local session ends whatever the backend answers; a backend that
    // does not answer ends at the request's time-out.
    QCoro::Task<bool> logout() override;
    QCoro::Task<bool> leaveGroup(QString groupId) override;
    QCoro::Task<QJsonArray> getGroupDevices(QString groupId) override;
    // This device was renamed (the backend accepted it): the stored record
    // and this device's records take the name, and the pages show it.
    void applyDeviceRename(const QString &name);
    // A session that was stored without this holder (a share's registration)
    // becomes the one it holds, loaded as a new registration's, unless it
    // holds or loads one already.
    void takeUpStoredSession();
    void didChangeAppLifecycleState(AppLifecycleState state);
    void dispose();

private:
    QCoro::Task<> _initialize();
    QCoro::Task<> _initWebSocket();
    // Reads this device's description into deviceInfo; the failure's text, empty on success.
    QCoro::Task<QString> loadDeviceInfo();
    // This device under the name of its stored server record, which a rename
    // writes: the name the backend knows, not the computer's.
    QJsonObject namedAsStored(QJsonObject device) const;
    // How the session began: restored at start, or by a new registration.
    enum class SessionStart { Restored, Registered };
    // Loads this device's description, the profile and the connection of the
    // stored session; a failure is logged and ends the loading there.
    QCoro::Task<> loadStoredSession(SessionStart start);
    QCoro::Task<> loadRegisteredSession();
    // Connects the channel and, once it is up, gives the refresher the start's
    // trigger and a manual refresh a little later; the failure's text, empty
    // when connected.
    QCoro::Task<QString> connectAndRefresh(SessionStart start);
    void _handleDeviceStatusChange(const QJsonObject &item);
    void _handleLogoutEvent(const QJsonObject &item);
    // Completes once the token has left its store (or is recorded as void).
    QCoro::Task<> _performLogoutCleanup(bool showMessage, QString message = {});

    void setLoading(bool loading);
    void notifyListeners() { emit changed(); }
    void armManualRefresh(std::chrono::milliseconds delay, const QString &reason);
    bool isCurrent(const QJsonObject &device) const;
    // Sets both online keys; true when the value changed.
    static bool writeOnline(QJsonObject &device, bool online);
    // Runs `update` on every device of every group that has a device list,
    // writing the records back; true when any update reported a change.
    template<typename Update> bool updateDevices(Update update);

    DeviceAuthService &m_auth;
    WebSocketService &m_service;
    StatusRefreshManager &m_refresher;

    bool m_isLoading = false;
    bool m_isLoggedIn = false;
    std::optional<QJsonObject> m_deviceInfo;
    std::optional<QJsonObject> m_profileDevice;
    std::optional<QJsonArray> m_groups;
    std::optional<FailureText> m_registrationFailure;
    bool m_disposed = false;

    BroadcastStream<QJsonObject>::Subscription m_deviceStatusSubscription;
    BroadcastStream<QJsonObject>::Subscription m_logoutSubscription;
    QList<QPointer<QTimer>> m_pendingTimers;
};
