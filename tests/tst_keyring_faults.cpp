#include "storage/preferences_store.h"
#include "support/backend_devices.h"
#include "support/dev_backend.h"
#include "support/driven_instance.h"
#include "support/driven_steps.h"
#include "support/file_contents.h"
#include "support/file_scan.h"
#include "support/keyring_daemon.h"
#include "support/keyring_devices.h"
#include "support/private_session_bus.h"

#include <QtTest>

#include <memory>

namespace {
constexpr int kWait = DrivenSteps::kStepWait;
const QString kTokenInFileLine = QStringLiteral(
    "⚠️ 系统密钥服务无应答，认证令牌保存在偏好设置文件中 (仅本用户可读)");
using DrivenSteps::clickOnceReady;

// The messages of a file of that name that the backend keeps for the group.
int filesAtBackend(const DevBackend &backend, const QString &groupId, const QString &fileName)
{
    int count = 0;
    for (const QJsonValue &message : backendMessages(backend))
        count += message["groupId"] == groupId && message["fileName"] == fileName;
    return count;
}
} // namespace

// A registered device stays registered whatever its keyring does: a real
// GNOME Keyring daemon on a session bus of this test's own, locked, stopped
// (SIGSTOP) or not on the bus at all at start, slow to answer a registration,
// and locked or hung at log-out. Each instance ends logged in once the
// keyring answers, and logged out only where the person logged out; a
// token of a log-out, or of a data folder that is gone, is never used again.
class TestKeyringFaults : public QObject
{
    Q_OBJECT

    std::unique_ptr<PrivateSessionBus> m_bus;
    std::unique_ptr<PrivateSessionBus> m_busWithoutKeyring;
    std::unique_ptr<KeyringDaemon> m_keyring;
    DevBackend m_backend;

    // The instance starts on its home window. With a group, the device is
    // alone in it and the group is its current one.
    bool seedRegistered(const DrivenInstance &instance, const QString &groupId = {})
    {
        return !seedRegisteredInKeyring(m_backend, *m_keyring, instance, groupId).isEmpty();
    }
    // Waiting for the keyring: the window says so, and offers no registration.
    static void verifyWaiting(DrivenInstance &instance)
    {
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("keyringWaiting"), kWait);
        QVERIFY(instance.shown("splashScreen"));
        QVERIFY(!instance.shown("registerButton"));
    }
    // The share page while the keyring keeps the token back: the splash's
    // words, its retry and the way out.
    static void verifyShareWaiting(DrivenInstance &instance)
    {
        QTRY_COMPARE_WITH_TIMEOUT(
            instance.value("shareStatusTitle", "text").toString(), "Waiting for your keyring", kWait);
        QCOMPARE(instance.value("shareStatusDetail", "text").toString(),
            "Palimo keeps this device's session in your keyring. Unlock it, then try again.");
        // Shown once the page has faded in.
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("shareKeyringRetryButton"), kWait);
        QVERIFY(instance.shown("shareGiveUpButton"));
    }
    // Home, once the keyring answers: asked again whenever the question has ended unanswered.
    static bool reachesHome(DrivenInstance &instance)
    {
        return QTest::qWaitFor(
            [&instance] {
                if (instance.shown("homeScreen"))
                    return true;
                if (instance.value("keyringRetryButton", "enabled").toBool())
                    instance.click("keyringRetryButton");
                return false;
            },
            kWait);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(KeyringDaemon::missingPrograms().isEmpty(),
            qPrintable(KeyringDaemon::missingPrograms().join(", ") + " missing: scripts/setup installs them"));
        m_bus = std::make_unique<PrivateSessionBus>();
        m_busWithoutKeyring = std::make_unique<PrivateSessionBus>(PrivateSessionBus::Activation::None);
        QVERIFY(!m_bus->address().isEmpty() && !m_busWithoutKeyring->address().isEmpty());
        // Everything of this process and of the instances it starts uses this bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus->address());
        m_keyring = std::make_unique<KeyringDaemon>(m_bus->address());
        QVERIFY(m_keyring->start());
        QVERIFY(m_backend.start());
    }

    void cleanup()
    {
        m_keyring->resume();
        QVERIFY(m_keyring->unlock());
    }

    void cleanupTestCase()
    {
        m_keyring.reset();
        m_busWithoutKeyring.reset();
        m_bus.reset();
    }

    // Also for files of an earlier version, which do not say where the token lives.
    void aLockedKeyringAtStartIsWaitedFor_data()
    {
        QTest::addColumn<bool>("earlierVersion");
        QTest::newRow("this version") << false;
        QTest::newRow("an earlier version") << true;
    }

    void aLockedKeyringAtStartIsWaitedFor()
    {
        QFETCH(bool, earlierVersion);
        DrivenInstance instance(earlierVersion ? "locked-earlier-version" : "locked-at-start", m_backend);
        QVERIFY(seedRegistered(instance));
        if (earlierVersion)
            QVERIFY(PreferencesStore(dataDirOf(instance) + "/preferences.sqlite").remove("auth_token_location"));
        QVERIFY(m_keyring->lock());
        QVERIFY(instance.start());
        verifyWaiting(instance);
        QTRY_VERIFY_WITH_TIMEOUT(instance.log().contains("🔒 系统密钥服务已锁定，解锁后才能读取认证令牌"), kWait);

        // Unlocked elsewhere, as by the desktop's own prompt: noticed without a click.
        QVERIFY(m_keyring->unlock());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("homeScreen"), kWait);
        QVERIFY(instance.log().contains("🔓 系统密钥服务已给出认证令牌"));
        QVERIFY(instance.quit());
    }

    // A launch with a file while the keyring keeps the token back: the share
    // page says so, with the splash's words and its retry, and sends the file
    // once, without a click, as soon as the keyring gives the token; it
    // closes itself after the end.
    void aShareLaunchWaitsForTheKeyringThenSendsOnce_data()
    {
        QTest::addColumn<bool>("hung");
        QTest::newRow("locked, then unlocked") << false;
        QTest::newRow("hung, then going on") << true;
    }

    void aShareLaunchWaitsForTheKeyringThenSendsOnce()
    {
        QFETCH(bool, hung);
        const QString group = hung ? "share-hung" : "share-locked";
        DrivenInstance instance(group, m_backend);
        QVERIFY(seedRegistered(instance, group));
        const QString file = writeFile(instance.home() + "/notes.txt", "shared while the keyring waited");
        if (hung)
            m_keyring->stop();
        else
            QVERIFY(m_keyring->lock());
        QVERIFY(instance.start({ file }));
        verifyShareWaiting(instance);

        if (hung)
            m_keyring->resume();
        else
            QVERIFY(m_keyring->unlock());
        QTRY_COMPARE_WITH_TIMEOUT(filesAtBackend(m_backend, group, "notes.txt"), 1, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!instance.shown("shareStatusScreen"), kWait);
        QVERIFY(instance.shown("homeScreen"));
        QCOMPARE(filesAtBackend(m_backend, group, "notes.txt"), 1);
        QVERIFY(instance.quit());
    }

    // The way out of a share that waits for a keyring off the bus: the page
    // closes at once, and nothing is sent, not even once the keyring answers.
    void aShareGivenUpWhileTheKeyringWaitsSendsNothing()
    {
        const QString group = "share-given-up";
        DrivenInstance instance(group, m_backend);
        QVERIFY(seedRegistered(instance, group));
        const QString file = writeFile(instance.home() + "/notes.txt", "never sent");
        instance.setEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(m_busWithoutKeyring->address()));
        QVERIFY(instance.start({ file }));
        verifyShareWaiting(instance);
        QVERIFY(clickOnceReady(instance, "shareGiveUpButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!instance.shown("shareStatusScreen"), kWait);
        QVERIFY(instance.shown("keyringWaiting"));
        QVERIFY(instance.quit());

        instance.setEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(m_bus->address()));
        QVERIFY(instance.start());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("homeScreen"), kWait);
        QVERIFY(instance.quit());
        QCOMPARE(filesAtBackend(m_backend, group, "notes.txt"), 0);
    }

    // The window is drawn while the daemon answers nothing.
    void aStoppedKeyringAtStartIsWaitedFor()
    {
        DrivenInstance instance("stopped-at-start", m_backend);
        QVERIFY(seedRegistered(instance));
        m_keyring->stop();
        QVERIFY(instance.start());
        verifyWaiting(instance);

        m_keyring->resume();
        QVERIFY(reachesHome(instance));
        QVERIFY(instance.quit());
    }

    // The start steps that need no token go on meanwhile: a forced update is shown.
    void aBusWithoutTheKeyringIsWaitedFor()
    {
        DrivenInstance instance("keyring-gone", m_backend);
        QVERIFY(seedRegistered(instance));
        instance.setEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(m_busWithoutKeyring->address()));
        m_backend.script({ { "path", "/api/app/version-check" }, { "status", 200 },
            { "body", QJsonObject { { "latest_version", "1.2.0" }, { "force_update", true } } }, { "times", 1 } });
        QVERIFY(instance.start());
        verifyWaiting(instance);
        QTRY_VERIFY_WITH_TIMEOUT(instance.value("forceUpdateDialog", "opened").toBool(), kWait);
        QVERIFY(instance.shown("keyringWaiting"));
        QVERIFY(instance.quit());

        instance.setEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(m_bus->address()));
        QVERIFY(instance.start());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("homeScreen"), kWait);
        QVERIFY(instance.quit());
    }

    // A registration while the keyring is stopped keeps the token in the
    // file after the bounded wait; the keyring's late answer takes it out of
    // the file in the same run.
    void aLateAnswerAtRegistrationIsUsed()
    {
        DrivenInstance instance("late-answer", m_backend);
        QVERIFY(instance.start());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("registerButton"), kWait);
        m_keyring->stop();
        QVERIFY(clickOnceReady(instance, "registerButton"));
        QTRY_VERIFY_WITH_TIMEOUT(instance.log().contains(kTokenInFileLine), kWait);
        QString token;
        {
            const PreferencesStore preferences(dataDirOf(instance) + "/preferences.sqlite");
            token = preferences.getString("auth_token").value_or(QString());
        }
        QVERIFY(!token.isEmpty());
        QVERIFY(!filesHolding(dataDirOf(instance), token.toUtf8()).isEmpty());

        m_keyring->resume();
        QTRY_COMPARE_WITH_TIMEOUT(m_keyring->storedSecrets().value(dataDirOf(instance)), token, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(filesHolding(instance.home(), token.toUtf8()), QStringList(), kWait);
        // Logged just after the file lets go of the token.
        QTRY_VERIFY_WITH_TIMEOUT(instance.log().contains("🔐 认证令牌已移入系统密钥服务"), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("homeScreen"), kWait);
        QVERIFY(instance.quit());
    }

    // The log-out ends the session on this device though the keyring keeps
    // the token; the next start removes it before anything reads it.
    void aLogOutWhileTheKeyringIsLockedOrHungEndsTheSession_data()
    {
        QTest::addColumn<bool>("hung");
        QTest::newRow("locked") << false;
        QTest::newRow("hung") << true;
    }

    void aLogOutWhileTheKeyringIsLockedOrHungEndsTheSession()
    {
        QFETCH(bool, hung);
        DrivenInstance instance(hung ? "logout-hung" : "logout-locked", m_backend);
        QVERIFY(seedRegistered(instance));
        QVERIFY(instance.start());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("homeScreen"), kWait);
        if (hung)
            m_keyring->stop();
        else
            QVERIFY(m_keyring->lock());
        QVERIFY(clickOnceReady(instance, "sidebarLogoutButton"));
        QVERIFY(clickOnceReady(instance, "logoutConfirmButton"));
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("registerButton"), kWait);
        QVERIFY(instance.quit());

        m_keyring->resume();
        QVERIFY(m_keyring->unlock());
        QVERIFY(m_keyring->storedSecrets().contains(dataDirOf(instance)));
        QVERIFY(instance.start());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("registerButton"), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!m_keyring->storedSecrets().contains(dataDirOf(instance)), kWait);
        QVERIFY(!instance.shown("homeScreen"));
        QVERIFY(instance.quit());
    }

    // An entry left by a data folder that was deleted is removed, not used.
    void aStaleEntryIsRemovedNotUsed()
    {
        DrivenInstance instance("stale-entry", m_backend);
        const BackendDevice device = registerBackendDevice(m_backend, "stale-entry-before");
        QVERIFY(!device.token.isEmpty());
        QVERIFY(m_keyring->storeSecret(dataDirOf(instance), device.token));
        QVERIFY(instance.start());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("registerButton"), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!m_keyring->storedSecrets().contains(dataDirOf(instance)), kWait);
        QVERIFY(instance.quit());
    }
};

QTEST_GUILESS_MAIN(TestKeyringFaults)
#include "tst_keyring_faults.moc"
