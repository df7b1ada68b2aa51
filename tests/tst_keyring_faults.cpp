#include "storage/preferences_store.h"
#include "support/backend_devices.h"
#include "support/driven_instance.h"
#include "support/driven_steps.h"
#include "support/file_scan.h"
#include "support/keyring_devices.h"
#include "support/keyring_test_bed.h"

#include <QtTest>

namespace {
constexpr int kWait = DrivenSteps::kStepWait;
const QString kTokenInFileLine = QStringLiteral(
    "⚠️ 系统密钥服务无应答，认证令牌保存在偏好设置文件中 (仅本用户可读)");
using DrivenSteps::clickOnceReady;
} // namespace

// A registered device stays registered whatever its keyring does: a real
// GNOME Keyring daemon on a session bus of this test's own, locked, stopped
// (SIGSTOP) or not on the bus at all at start, slow to answer a registration,
// and locked or hung at log-out. Each instance ends logged in once the
// keyring answers, and logged out only where the person logged out; a
// token of a log-out, or of a data folder that is gone, is never used again.
// A share launch meets the same keyring in tst_keyring_share.
class TestKeyringFaults : public QObject
{
    Q_OBJECT

    KeyringTestBed m_bed;
    KeyringDaemon *m_keyring = nullptr;

    // Waiting for the keyring: the window says so, and offers no registration.
    static void verifyWaiting(DrivenInstance &instance)
    {
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("keyringWaiting"), kWait);
        QVERIFY(instance.shown("splashScreen"));
        QVERIFY(!instance.shown("registerButton"));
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
        QVERIFY(m_bed.start());
        m_keyring = &m_bed.keyring();
    }

    void cleanup() { QVERIFY(m_bed.restoreKeyring()); }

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
        DrivenInstance instance(earlierVersion ? "locked-earlier-version" : "locked-at-start", m_bed.backend());
        QVERIFY(!m_bed.seedRegistered(instance).isEmpty());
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

    // The window is drawn while the daemon answers nothing.
    void aStoppedKeyringAtStartIsWaitedFor()
    {
        DrivenInstance instance("stopped-at-start", m_bed.backend());
        QVERIFY(!m_bed.seedRegistered(instance).isEmpty());
        m_keyring->stop();
        QVERIFY(instance.start());
        verifyWaiting(instance);

        m_keyring->resume();
        QVERIFY(reachesHome(instance));
        QVERIFY(instance.quit());
    }

    // A daemon that ends and starts again (a crash, a new login) while the
    // window waits on it is taken up without starting Palimo again.
    void aKeyringStartedAgainIsTakenUp()
    {
        DrivenInstance instance("keyring-started-again", m_bed.backend());
        QVERIFY(!m_bed.seedRegistered(instance).isEmpty());
        QVERIFY(m_keyring->lock());
        QVERIFY(instance.start());
        verifyWaiting(instance);

        QVERIFY(m_keyring->kill());
        // Its keyring unlocked as it starts.
        QVERIFY(m_keyring->start());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("homeScreen"), kWait);
        QVERIFY(instance.quit());
    }

    // The start steps that need no token go on meanwhile: a forced update is shown.
    void aBusWithoutTheKeyringIsWaitedFor()
    {
        DrivenInstance instance("keyring-gone", m_bed.backend());
        QVERIFY(!m_bed.seedRegistered(instance).isEmpty());
        instance.setEnvironmentVariable(
            "DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(m_bed.busWithoutKeyringAddress()));
        m_bed.backend().script({ { "path", "/api/app/version-check" }, { "status", 200 },
            { "body", QJsonObject { { "latest_version", "1.2.0" }, { "force_update", true } } }, { "times", 1 } });
        QVERIFY(instance.start());
        verifyWaiting(instance);
        QTRY_VERIFY_WITH_TIMEOUT(instance.value("forceUpdateDialog", "opened").toBool(), kWait);
        QVERIFY(instance.shown("keyringWaiting"));
        QVERIFY(instance.quit());

        instance.setEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(m_bed.busAddress()));
        QVERIFY(instance.start());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("homeScreen"), kWait);
        QVERIFY(instance.quit());
    }

    // A registration while the keyring is stopped keeps the token in the
    // file after the bounded wait; the keyring's late answer takes it out of
    // the file in the same run.
    void aLateAnswerAtRegistrationIsUsed()
    {
        DrivenInstance instance("late-answer", m_bed.backend());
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
        DrivenInstance instance(hung ? "logout-hung" : "logout-locked", m_bed.backend());
        QVERIFY(!m_bed.seedRegistered(instance).isEmpty());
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
        DrivenInstance instance("stale-entry", m_bed.backend());
        const BackendDevice device = registerBackendDevice(m_bed.backend(), "stale-entry-before");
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
