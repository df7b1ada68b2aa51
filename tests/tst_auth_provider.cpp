/*
 * Drives an AuthProvider through start-up, registration, log-out, life-cycle and presence events
 * against a sped-up backend, and checks its records, its change signal, the console lines and what
 * the backend received. init() builds a new channel fixture and console capture but no provider,
 * because loading begins in the provider's constructor: a test first stores a session or scripts a
 * reply, then calls startProvider(). waitLoaded() covers the loading phase only. The socket
 * connects on its own schedule, so tests poll for it separately before they rely on events
 * reaching the provider.
 */
#include "config/delay_scale.h"
#include "providers/auth_provider.h"
#include "support/channel_fixture.h"
#include "support/console_capture.h"
#include "support/scaled_backend.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;

namespace {
// The paths serve both to script a reply and to count the requests made, so both uses have to name
// the same route.
const QString kProfilePath = QStringLiteral("/api/device-auth/profile");
const QString kRegisterPath = QStringLiteral("/api/device-auth/register");

// Two groups; "me" is this device (its server id is `me`), "a" and "b" others.
// Device "a" is in both.
QJsonObject profileReply(const QString &me)
{
    // The id doubles as the name, and is_logged_out is sent even when false, so a device entry has
    // the same four keys throughout.
    const auto device = [](const QString &id, bool online, bool loggedOut = false) {
        return QJsonObject { { "id", id }, { "name", id }, { "is_online", online }, { "is_logged_out", loggedOut } };
    };
    // Device "a" appears in g1 and g2 so that a test can tell an event applied to one group from
    // one applied to both. Device "c" is online and logged out at once, which shows which of the
    // two flags wins.
    return QJsonObject {
        { "success", true },
        { "device", QJsonObject { { "id", me }, { "name", "me" } } },
        { "groups",
            QJsonArray { QJsonObject { { "id", "g1" }, { "name", "one" },
                             { "devices",
                                 QJsonArray { device(me, false), device("a", false), device("b", true),
                                     device("c", true, true) } } },
                QJsonObject { { "id", "g2" }, { "name", "two" }, { "devices", QJsonArray { device("a", false) } } } } },
    };
}
} // namespace

class TestAuthProvider : public QObject
{
    Q_OBJECT

    // 20 times faster; the connect limits (8 s and 13 s) stay roomy on a loaded machine.
    ScaledBackend m_backend { 0.05 };
    // The provider is built on objects owned by m_channel, so the channel has to outlive it. The
    // declaration order gives that on destruction, and cleanup() does the same by hand between
    // tests.
    std::unique_ptr<ChannelFixture> m_channel;
    std::unique_ptr<AuthProvider> m_provider;
    std::unique_ptr<ConsoleCapture> m_console;

    // Loading starts inside this call, so the stored session and any scripted profile reply must
    // be in place before it. The reference stays valid until cleanup() or the next call, which
    // replaces the provider.
    AuthProvider &startProvider()
    {
        m_provider = std::make_unique<AuthProvider>(m_channel->auth, m_channel->service, m_channel->refresher);
        return *m_provider;
    }
    // The limit is 10 s of real time, not scaled. A time-out marks the test as failed but returns
    // from this helper only, so the caller carries on with its next line.
    void waitLoaded() { QTRY_VERIFY_WITH_TIMEOUT(!m_provider->isLoading(), 10000); }

    // Online flags of one group's devices, "id=flag" each, "?" where absent.
    QStringList flags(const QString &groupId) const
    {
        QStringList result;
        // Needs a loaded profile, as the group records are dereferenced unchecked. A group id that
        // isn't found gives an empty list.
        for (const QJsonValue &group : *m_provider->groupRecords()) {
            if (group.toObject().value("id") != groupId)
                continue;
            for (const QJsonValue &device : group.toObject().value("devices").toArray()) {
                // The backend sends is_online, while the provider's records carry isOnline; a
                // value that is missing or not a bool shows as "?" instead of passing for offline.
                const QJsonValue online = device.toObject().value("isOnline");
                const QString id = device.toObject().value("id").toString();
                // The server id of this device comes from registration, so it is replaced by "me"
                // to let expected lists be written as constants. Device "a" with isOnline false
                // gives "a=0".
                result.append((id == m_channel->serverDeviceId() ? QStringLiteral("me") : id) + "="
                    + (online.isBool() ? (online.toBool() ? "1" : "0") : "?"));
            }
        }
        return result;
    }

private slots:
    // The backend is started once for the whole class. If this check fails, QtTest runs none of
    // the test functions.
    void initTestCase() { QVERIFY(m_backend.start()); }

    void init()
    {
        m_backend.reset();
        // The capture is in place before the channel and the provider are created, so lines they
        // write while being constructed are caught too.
        m_console = std::make_unique<ConsoleCapture>();
        m_channel = std::make_unique<ChannelFixture>(m_backend);
    }

    void cleanup()
    {
        // The provider goes before the channel whose objects it was given, and the capture goes
        // last so that it still covers their destruction.
        m_provider.reset();
        m_channel.reset();
        m_console.reset();
    }

    void startWithoutSession()
    {
        AuthProvider &provider = startProvider();
        QVERIFY(provider.isLoading()); // loading has begun when the constructor returns
        waitLoaded();
        QVERIFY(!provider.isLoggedIn());
        QVERIFY(provider.deviceInfo().isEmpty());
        // The failed socket attempt may be logged after loading has ended, hence the polling. The
        // handshake count of 0 then shows that the attempt stopped before it reached the backend.
        QTRY_VERIFY(m_console->lines.contains("[ERROR] WebSocket初始化失败: Exception: 未登录，无法连接WebSocket"));
        QCOMPARE(m_backend.handshakeCount(), 0);
    }

    void startWithStoredSession()
    {
        // Registering through the channel before the provider exists leaves a stored session for
        // its constructor to find.
        QVERIFY(m_channel->registerDevice());
        AuthProvider &provider = startProvider();
        // The spy is attached after the constructor has returned, so signals sent during
        // construction aren't counted and the expected total is one.
        QSignalSpy changes(&provider, &SessionState::changed);
        waitLoaded();
        QVERIFY(provider.isLoggedIn());
        // Two ids are in play: the device's own, kept in the preferences, and the server's,
        // checked next. The "?" fallback makes a missing preference fail the comparison rather
        // than match an empty string.
        QCOMPARE(provider.deviceInfoRecord()->value("deviceId").toString(),
            m_channel->preferences.getString("device_id").value_or("?"));
        QCOMPARE(provider.profileDeviceRecord()->value("id").toString(), m_channel->serverDeviceId());
        QVERIFY(provider.groupRecords());
        QTRY_VERIFY(m_channel->service.isConnected());
        QVERIFY(m_console->lines.contains("✅ 应用初始化完成，已触发状态刷新"));
        QCOMPARE(changes.count(), 1); // the end of loading
    }

    void startWithFailingProfile_data()
    {
        QTest::addColumn<QJsonObject>("script");
        QTest::addColumn<bool>("connects");
        // A status of 500 and a hung request both abort the start-up, so the socket isn't
        // expected. A 200 reply whose body says success false yields no profile records but lets
        // the start-up go on to connect.
        QTest::newRow("500") << QJsonObject { { "path", kProfilePath }, { "status", 500 } } << false;
        QTest::newRow("hung until the time-out") << QJsonObject { { "path", kProfilePath }, { "hang", true } } << false;
        QTest::newRow("refused in its body") << QJsonObject { { "path", kProfilePath }, { "status", 200 },
            { "body", QJsonObject { { "success", false } } } }
                                             << true;
    }

    void startWithFailingProfile()
    {
        QFETCH(QJsonObject, script);
        QFETCH(bool, connects);
        QVERIFY(m_channel->registerDevice());
        // Scripted before startProvider(), since the profile is requested by the loading that the
        // constructor begins.
        m_backend.script(script);
        AuthProvider &provider = startProvider();
        waitLoaded();
        // The device stays logged in with what it could read.
        QVERIFY(provider.isLoggedIn());
        // The device info needs no profile reply, whereas the profile device and the groups come
        // from it and stay unset.
        QVERIFY(provider.deviceInfoRecord());
        QVERIFY(!provider.profileDeviceRecord());
        QVERIFY(!provider.groupRecords());
        if (connects) {
            QTRY_VERIFY(m_channel->service.isConnected());
        } else {
            // Only the start of the line is compared, because the text after it may differ between
            // a 500 and a time-out.
            QVERIFY(std::any_of(m_console->lines.cbegin(), m_console->lines.cend(),
                [](const QString &line) { return line.startsWith("初始化失败: Exception: "); }));
        }
    }

    void registration_data()
    {
        QTest::addColumn<QJsonObject>("script"); // empty: the backend's own registration
        QTest::addColumn<bool>("loggedIn");
        // "*" asks for some non-empty reason; other text has to occur within the reason given.
        QTest::addColumn<QString>("failure");

        QTest::newRow("accepted") << QJsonObject() << true << "";
        QTest::newRow("refused") << QJsonObject { { "path", kRegisterPath }, { "status", 200 },
            { "body", QJsonObject { { "success", false }, { "message", "设备已被禁用" } } } }
                                 << false << "设备已被禁用";
        // A reply that claims success but brings no token counts as a failed registration, and its
        // reason is left open.
        QTest::newRow("success without a token") << QJsonObject { { "path", kRegisterPath }, { "status", 200 },
            { "body", QJsonObject { { "success", true }, { "device", QJsonObject { { "id", "x" } } } } } }
                                                 << false << "*";
        QTest::newRow("server error") << QJsonObject { { "path", kRegisterPath }, { "status", 500 } } << false << "*";
    }

    void registration()
    {
        QFETCH(QJsonObject, script);
        QFETCH(bool, loggedIn);
        QFETCH(QString, failure);
        AuthProvider &provider = startProvider();
        waitLoaded();
        if (!script.isEmpty())
            m_backend.script(script);

        // Attached after the start-up load, so the changes counted below belong to the
        // registration.
        QSignalSpy changes(&provider, &SessionState::changed);
        provider.registerDevice();
        // Loading is already on when registerDevice() returns; otherwise waitLoaded() could pass
        // before the registration had begun.
        QVERIFY(provider.isLoading());
        waitLoaded();
        QCOMPARE(provider.isLoggedIn(), loggedIn);
        // Loading goes on and off again, which makes at least two changes; further ones are
        // allowed.
        QVERIFY(changes.count() >= 2);

        const QString reason = provider.takeRegistrationFailure();
        QVERIFY2(failure == "*" ? !reason.isEmpty() : reason.contains(failure), qPrintable(reason));
        QVERIFY(provider.takeRegistrationFailure().isEmpty()); // handed out once
        if (loggedIn) {
            QVERIFY(provider.profileDeviceRecord());
            QTRY_VERIFY(m_channel->service.isConnected());
            QVERIFY(m_console->lines.contains("✅ 首次登录成功，已触发状态刷新"));
        } else {
            // No refused or failed registration may leave a token behind, not even the one whose
            // reply said success.
            QVERIFY(!m_channel->auth.getAuthToken());
        }
    }

    // A session stored beside the holder, as a share's registration stores
    // it, becomes the holder's once it is told: loaded and connected as a new
    // registration's, without a second registration. A holder told without a
    // stored session, or that holds one already, does nothing.
    void takesUpASessionStoredBesideIt()
    {
        AuthProvider &provider = startProvider();
        waitLoaded();
        provider.takeUpStoredSession();
        QVERIFY(!provider.isLoading());
        QVERIFY(!provider.isLoggedIn());

        // This registration bypasses the provider, which stays logged out until the next call
        // tells it to look at the store.
        QVERIFY(m_channel->registerDevice());
        provider.takeUpStoredSession();
        // The provider counts as logged in at once, while the profile is still being loaded.
        QVERIFY(provider.isLoading());
        QVERIFY(provider.isLoggedIn());
        waitLoaded();
        QCOMPARE(provider.profileDeviceRecord()->value("id").toString(), m_channel->serverDeviceId());
        QCOMPARE(provider.deviceInfoRecord()->value("deviceId").toString(),
            m_channel->preferences.getString("device_id").value_or("?"));
        QVERIFY(provider.groupRecords());
        QTRY_VERIFY(m_channel->service.isConnected());
        QVERIFY(m_console->lines.contains("✅ 首次登录成功，已触发状态刷新"));

        // A third call, now with a session held: neither loading nor a change signal may follow.
        QSignalSpy changes(&provider, &SessionState::changed);
        provider.takeUpStoredSession();
        QVERIFY(!provider.isLoading());
        QCOMPARE(changes.count(), 0);
        // The one registration is the channel's own. The one profile request comes from the second
        // call, so neither the start without a session nor the repeated call asked for a profile.
        QCOMPARE(m_backend.requests(kRegisterPath).size(), 1);
        QCOMPARE(m_backend.requests(kProfilePath).size(), 1);
    }

    void logoutWhateverTheBackendAnswers_data()
    {
        // 0 means that nothing is scripted and the backend gives its own answer.
        QTest::addColumn<int>("status");
        QTest::newRow("accepted") << 0;
        QTest::newRow("500") << 500;
    }

    void logoutWhateverTheBackendAnswers()
    {
        QFETCH(int, status);
        QVERIFY(m_channel->registerDevice());
        AuthProvider &provider = startProvider();
        m_channel->refresher.initialize();
        waitLoaded();
        // Waiting for the connection first gives the later check for a closed socket something to
        // prove.
        QTRY_VERIFY(m_channel->service.isConnected());
        if (status)
            m_backend.script({ { "path", "/api/device-auth/logout" }, { "status", status } });

        QVERIFY(awaitTask(provider.logout()));
        QVERIFY(!provider.isLoggedIn());
        // Logging out drops the three records together, and does so for a 500 as well as for an
        // accepted request.
        QVERIFY(!provider.groupRecords() && !provider.deviceInfoRecord() && !provider.profileDeviceRecord());
        QVERIFY(!m_channel->auth.getAuthToken());
        QVERIFY(m_channel->preferences.containsKey("server_device_data")); // this device's record stays
        QTRY_VERIFY(!m_channel->service.isConnected());

        // Neither the refresher's log-out trigger nor a reconnect brings the socket back.
        const int before = m_backend.handshakeCount();
        m_channel->advanceClock(20000);
        m_channel->refresher.onLogout();
        // Without a session, an explicit reconnect has to report failure instead of opening a
        // socket.
        QVERIFY(!awaitTask(m_channel->service.reconnect()));
        // No reconnect may come within the window, past the first reconnect
        // delay of 3 s: the window is the subject.
        QTest::qWait(DelayScale::scaledMs(4000));
        // At the factor 0.05 the wait above takes 200 ms and the first reconnect delay of 3 s
        // takes 150 ms, so a reconnect that had been scheduled would have raised the count by now.
        QCOMPARE(m_backend.handshakeCount(), before);
    }

    void activityReports()
    {
        QVERIFY(m_channel->registerDevice());
        AuthProvider &provider = startProvider();
        waitLoaded();
        QTRY_VERIFY(m_channel->service.isConnected());
        // Clears what was recorded while connecting, so that the counts below start from zero.
        m_backend.post("/reset");

        provider.didChangeAppLifecycleState(AppLifecycleState::resumed);
        QTRY_COMPARE(m_backend.socketEventNames({ "device_activity_update" }).size(), 1);
        QTRY_VERIFY(m_backend.socketEventNames({ "force_status_sync" }).size() >= 1);
        // These two states together are expected to add a single activity report, taking the total
        // from 1 to 2.
        provider.didChangeAppLifecycleState(AppLifecycleState::inactive);
        provider.didChangeAppLifecycleState(AppLifecycleState::paused);
        QTRY_COMPARE(m_backend.socketEventNames({ "device_activity_update" }).size(), 2);
    }

    void presenceEvents_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QJsonObject>("payload");
        // g1 and g2 hold the flags expected after the event, and notifies says whether the change
        // signal may fire.
        QTest::addColumn<QStringList>("g1");
        QTest::addColumn<QStringList>("g2");
        QTest::addColumn<bool>("notifies");

        // After the profile refresh: me=1 a=0 b=1 c=0 (logged out) | a=0
        const QStringList start1 { "me=1", "a=0", "b=1", "c=0" };
        const QStringList start2 { "a=0" };
        // An online list stands for the whole set: "a" comes on in both groups, and "b" goes off
        // because it isn't listed. This device stays at 1 although it isn't listed either.
        QTest::newRow("online list") << "online_devices"
                                     << QJsonObject { { "devices", QJsonArray { QJsonObject { { "id", "a" } } } } }
                                     << QStringList { "me=1", "a=1", "b=0", "c=0" } << QStringList { "a=1" } << true;
        // An empty list is still a full statement, not a missing one: "b" goes from 1 to 0.
        QTest::newRow("empty online list") << "online_devices" << QJsonObject { { "devices", QJsonArray {} } }
                                           << QStringList { "me=1", "a=0", "b=0", "c=0" } << start2 << true;
        // The same list may arrive inside a general "message" event, told apart by its type. Being
        // listed also turns "c" on, which the profile had shown as logged out.
        QTest::newRow("flat online list")
            << "message"
            << QJsonObject { { "type", "online_devices" }, { "devices", QJsonArray { QJsonObject { { "id", "c" } } } } }
            << QStringList { "me=1", "a=0", "b=0", "c=1" } << start2 << true;
        // A status update touches only the devices it names: "b" keeps its 1, while "a" changes in
        // both groups.
        QTest::newRow("status update of one device")
            << "device_status_update"
            << QJsonObject { { "device_statuses",
                   QJsonArray { QJsonObject { { "id", "a" }, { "is_online", true } } } } }
            << QStringList { "me=1", "a=1", "b=1", "c=0" } << QStringList { "a=1" } << true;
        // With both flags true the device ends at 0, the same rule as for "c" in the profile.
        QTest::newRow("logged out beats online")
            << "device_status_update"
            << QJsonObject { { "device_statuses",
                   QJsonArray { QJsonObject { { "id", "b" }, { "is_online", true }, { "is_logged_out", true } } } } }
            << QStringList { "me=1", "a=0", "b=0", "c=0" } << start2 << true;
        // The update stays within the named group: "a" becomes 1 in g2 and keeps its 0 in g1.
        QTest::newRow("one group's devices")
            << "group_devices_status"
            << QJsonObject { { "groupId", "g2" },
                   { "devices", QJsonArray { QJsonObject { { "id", "a" }, { "is_online", true } } } } }
            << start1 << QStringList { "a=1" } << true;
        // An event for a group that isn't held is dropped without a signal, even though its device
        // exists in other groups.
        QTest::newRow("unknown group")
            << "group_devices_status"
            << QJsonObject { { "groupId", "g9" },
                   { "devices", QJsonArray { QJsonObject { { "id", "a" }, { "is_online", true } } } } }
            << start1 << start2 << false;
        // "b" is online already, so the update alters no record and listeners aren't told.
        QTest::newRow("nothing changes") << "device_status_update"
                                         << QJsonObject { { "device_statuses",
                                                QJsonArray { QJsonObject { { "id", "b" }, { "is_online", true } } } } }
                                         << start1 << start2 << false;
    }

    void presenceEvents()
    {
        QFETCH(QString, event);
        QFETCH(QJsonObject, payload);
        QFETCH(QStringList, g1);
        QFETCH(QStringList, g2);
        QFETCH(bool, notifies);

        // Only the scripted event: the backend's own presence reports stay off.
        m_backend.post("/socket/presence", QJsonObject { { "form", "none" } });
        QVERIFY(m_channel->registerDevice());
        AuthProvider &provider = startProvider();
        waitLoaded();
        QTRY_VERIFY(m_channel->service.isConnected());
        // Start-up has used the backend's own profile by now; the refresh below replaces it with
        // the two-group reply, which needs the server id gained by registering.
        m_backend.script(
            { { "path", kProfilePath }, { "status", 200 }, { "body", profileReply(m_channel->serverDeviceId()) } });
        // Wraps the refresh in a task that yields a bool for awaitTask(). The lambda captures by
        // reference and lives only until the end of this statement, so the task has to finish
        // within it.
        awaitTask([&]() -> QCoro::Task<bool> {
            co_await provider.refreshProfile();
            co_return true;
        }());
        // The reply marks this device offline and "c" online, yet the flags are the other way
        // round: this device counts as online while it runs, and a logged-out one as offline.
        QCOMPARE(flags("g1"), (QStringList { "me=1", "a=0", "b=1", "c=0" }));

        // Attached after the refresh, whose own change must not be counted with the event's.
        QSignalSpy changes(&provider, &SessionState::changed);
        m_backend.post("/socket/emit",
            QJsonObject {
                { "event", event }, { "args", QJsonArray { payload } }, { "deviceId", m_channel->serverDeviceId() } });
        if (notifies) {
            QTRY_COMPARE(changes.count(), 1);
        } else {
            // The event may change nothing; nothing follows one that changes
            // nothing, so the window is the subject.
            QTest::qWait(150);
            QCOMPARE(changes.count(), 0);
        }
        // Read only after the signal or the quiet window, when the event has had its chance to
        // alter the records.
        QCOMPARE(flags("g1"), g1);
        QCOMPARE(flags("g2"), g2);
    }

    void logoutStreamEndsTheSession()
    {
        // Nothing in the bridge feeds this stream; a producer's item still ends the session.
        QVERIFY(m_channel->registerDevice());
        AuthProvider &provider = startProvider();
        waitLoaded();
        m_channel->service.onLogout().publish(QJsonObject { { "type", "forced_disconnect" } });
        // The session ends asynchronously after the item is published, so the state is polled
        // first and the console and token are checked afterwards.
        QTRY_VERIFY(!provider.isLoggedIn());
        QVERIFY(m_console->lines.contains("被强制断开连接: 设备已登出"));
        QVERIFY(m_console->lines.contains("登出消息: 设备已登出"));
        QVERIFY(!m_channel->auth.getAuthToken());
    }
};

// The class is declared in a .cpp file, so the moc output has to be included below for its
// Q_OBJECT code to be built.
QTEST_MAIN(TestAuthProvider)
#include "tst_auth_provider.moc"
