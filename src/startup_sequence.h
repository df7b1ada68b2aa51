#pragma once

#include "api/app_version_service.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <optional>

#include <QCoroTask>

class AppVersionService;
class DeviceAuthService;
class EnhancedSyncManager;
class LocalStorageService;
class NetworkOptimizationService;
class PreferencesStore;
class RootNavigator;
class ShareChannel;
class SystemShareService;
class WebSocketManager;
class WebSocketService;

// What the application does in the background once its window is up: read
// this device's identity and session, start the share intake, the
// reachability monitoring and the version check, connect and catch up when a
// session is stored, and tidy local storage. Only connecting and catching up
// wait for the session's token, which a keyring may keep back; the rest goes
// on meanwhile. Beside it, the share check asks whether a share started the
// process.
class StartupSequence : public QObject
{
    Q_OBJECT

public:
    static constexpr auto kAppVersion = "1.1.0";

    struct Services
    {
        PreferencesStore &preferences;
        DeviceAuthService &auth;
        LocalStorageService &storage;
        WebSocketService &webSocketService;
        WebSocketManager &webSocketManager;
        EnhancedSyncManager &sync;
        SystemShareService &share;
        NetworkOptimizationService &network;
        AppVersionService &versions;
        ShareChannel &shareChannel;

        // The application's single instances.
        static Services application();
    };

    StartupSequence(Services services, RootNavigator &navigator, QObject *parent = nullptr);

    // Starts both sequences and waits for neither.
    void start();

    QCoro::Task<> _performBackgroundInitialization();
    QCoro::Task<> _checkShareIntentImmediately();
    void _showForceUpdateDialog(const VersionCheckResult &result);
    QCoro::Task<> _checkVersionAgain();

signals:
    // The background sequence has run to its end or stopped at a failure.
    void backgroundInitializationFinished();

private:
    void logStoredSession();
    // Once the stored token has been read: connect, catch up and record this
    // version when a session is stored.
    QCoro::Task<> runSessionSteps(QCoro::Task<> sessionRead, bool logSession, std::optional<QString> storedVersion);
    QCoro::Task<> startReachability();
    QCoro::Task<> connectAgain();
    void startConnectedCheck();
    void showUpdateDialog(const VersionCheckResult &result);

    Services m_services;
    RootNavigator &m_navigator;
    QTimer m_connectedCheck;
};
