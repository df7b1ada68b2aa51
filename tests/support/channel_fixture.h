#pragma once

#include "api/device_auth_service.h"
#include "config/delay_scale.h"
#include "realtime/status_refresh_manager.h"
#include "realtime/websocket_manager.h"
#include "realtime/websocket_service.h"
#include "storage/preferences_store.h"
#include "support/await_task.h"
#include "support/dev_backend.h"
#include "support/fake_device_platform.h"
#include "support/fake_host_resolver.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The real-time channel of one device against a running dev-backend, built
// from test instances: preferences in a temporary folder, a fake machine and
// resolver, and a clock the test can move. The socket may reach the backend
// by another way (socketRoot) than the REST calls.
struct ChannelFixture
{
    explicit ChannelFixture(const DevBackend &backend, const QUrl &socketRoot = {})
        : preferences(dir.filePath("prefs.sqlite"))
        , auth(backend.apiBase(), preferences, platform, [this] { return now(); })
        , manager(socketRoot.isEmpty() ? backend.serverRoot() : socketRoot, preferences, resolver, { "localhost" },
              [this] { return now(); })
        , service(manager, auth, [this] { return now(); })
        , refresher(manager, service, auth, [this] { return now(); })
    { }

    QDateTime now() const { return QDateTime::currentDateTime().addMSecs(clockOffsetMs); }
    void advanceClock(qint64 ms) { clockOffsetMs += ms; }

    // Registers this device with the backend, which stores its token and
    // record, within the requests' real limits: on a busy machine the health
    // check and the registration outlast them shrunk by a small test factor.
    bool registerDevice()
    {
        const double factor = DelayScale::factor();
        DelayScale::setFactorForTesting(1.0);
        const bool registered = awaitTask(auth.registerDevice()).ok();
        DelayScale::setFactorForTesting(factor);
        return registered;
    }
    QString serverDeviceId() const { return auth.getServerDeviceId().value_or(QString()); }
    // Connects within the connection's real limits (8 s to open the socket,
    // 13 s to wait for it): a handshake on a busy machine outlasts those limits
    // shrunk by a small test factor. For tests whose subject is not the
    // connecting itself. Timers the connection starts as it comes up (its
    // first sync, its periodic checks) keep their real delays; everything
    // after takes the test's factor again.
    bool connectWithRealLimits(int waitMs = 20000)
    {
        const double factor = DelayScale::factor();
        DelayScale::setFactorForTesting(1.0);
        const bool connected
            = awaitTask(service.connect()).ok() && QTest::qWaitFor([this] { return service.isConnected(); }, waitMs);
        DelayScale::setFactorForTesting(factor);
        return connected;
    }

    QTemporaryDir dir;
    qint64 clockOffsetMs = 0;
    PreferencesStore preferences;
    FakeDevicePlatform platform;
    FakeResolver resolver;
    DeviceAuthService auth;
    WebSocketManager manager;
    WebSocketService service;
    StatusRefreshManager refresher;
};
