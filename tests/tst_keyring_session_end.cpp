#include "platform/secret_store.h"
#include "storage/preferences_store.h"
#include "storage/session_token_store.h"
#include "support/backend_devices.h"
#include "support/driven_instance.h"
#include "support/driven_steps.h"
#include "support/file_contents.h"
#include "support/file_scan.h"
#include "support/keyring_devices.h"
#include "support/keyring_test_bed.h"

#include <QtTest>

#include <QCoroTask>

namespace {
constexpr int kWait = DrivenSteps::kStepWait;
using DrivenSteps::clickOnceReady;

// How the keyring keeps the registered device's token out of reach.
enum class OutOfReach {
    // the entry is gone: the keyring lists nothing
    EntryGone,
    // the keyring is locked: its prompt cannot be shown here
    Locked,
};
} // namespace

Q_DECLARE_METATYPE(OutOfReach)

// The way out of the wait for a keyring that does not give the session's
// token, on the real window over a real GNOME Keyring daemon on a session bus
// of this test's own: the splash, and the share page of a launch with a file,
// end the stored session on the button, and the registration page is drawn.
// The old entry is never the session's again: it is told to the backend once
// the keyring gives it without a prompt, and removed.
class TestKeyringSessionEnd : public QObject
{
    Q_OBJECT

    KeyringTestBed m_bed;
    KeyringDaemon *m_keyring = nullptr;

    static PreferencesStore preferencesOf(const DrivenInstance &instance)
    {
        return PreferencesStore(dataDirOf(instance) + "/preferences.sqlite");
    }
    static QString locationIn(const DrivenInstance &instance)
    {
        return preferencesOf(instance).getString("auth_token_location").value_or(QString());
    }
    static QString loggedOutPlaceIn(const DrivenInstance &instance)
    {
        return preferencesOf(instance).getString("logged_out_token_location").value_or(QString());
    }
    bool acceptedByBackend(const QString &token) const
    {
        BackendDevice device;
        device.token = token;
        int status = 0;
        backendFetch(m_bed.backend(), device, "/api/device-auth/profile", &status);
        return status == 200;
    }
    // A registered instance whose keyring keeps the token out of reach as the row says.
    QString seedOutOfReach(const DrivenInstance &instance, OutOfReach how, const QString &groupId = {})
    {
        const QString token = m_bed.seedRegistered(instance, groupId);
        if (token.isEmpty())
            return {};
        if (how == OutOfReach::EntryGone) {
            if (QCoro::waitFor(SecretStore::desktop().remove(dataDirOf(instance))) != SecretStore::Outcome::Done)
                return {};
        } else if (!m_keyring->lock()) {
            return {};
        }
        return token;
    }
    // What the next start, with the keyring unlocked, does with the old entry:
    // nothing of it is the session, the backend hears of it, and it is gone.
    void verifyOldEntryToldAndGone(DrivenInstance &instance, const QString &token, OutOfReach how)
    {
        QVERIFY(m_keyring->unlock());
        QVERIFY(instance.start());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("registerButton"), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(locationIn(instance), "preferences", kWait);
        QTRY_COMPARE_WITH_TIMEOUT(loggedOutPlaceIn(instance), QString(), kWait);
        const QStringList keys = m_keyring->storedSecrets().keys();
        QVERIFY(!keys.contains(dataDirOf(instance)));
        QVERIFY(!keys.contains(SessionTokenStore::loggedOutSecretKey(dataDirOf(instance))));
        QCOMPARE(acceptedByBackend(token), how == OutOfReach::EntryGone);
        QCOMPARE(filesHolding(instance.home(), token.toUtf8()), QStringList());
        QVERIFY(!instance.shown("homeScreen"));
        QVERIFY(instance.quit());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_bed.start());
        m_keyring = &m_bed.keyring();
    }

    void cleanup() { QVERIFY(m_bed.restoreKeyring()); }

    void theSplashsWayOutOpensTheRegistrationPage_data()
    {
        QTest::addColumn<OutOfReach>("how");
        QTest::newRow("the entry gone") << OutOfReach::EntryGone;
        QTest::newRow("the keyring locked") << OutOfReach::Locked;
    }

    void theSplashsWayOutOpensTheRegistrationPage()
    {
        QFETCH(OutOfReach, how);
        DrivenInstance instance(QStringLiteral("way-out-%1").arg(int(how)), m_bed.backend());
        const QString token = seedOutOfReach(instance, how);
        QVERIFY(!token.isEmpty());
        QVERIFY(instance.start());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("keyringWaiting"), kWait);
        QVERIFY(!instance.shown("registerButton"));
        QTRY_COMPARE_WITH_TIMEOUT(
            instance.value("keyringSessionEndButton", "text").toString(), "End this session and register again", kWait);

        QVERIFY(clickOnceReady(instance, "keyringSessionEndButton"));
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("registerButton") && !instance.shown("splashScreen"), kWait);
        QVERIFY(!instance.shown("homeScreen"));
        QTRY_COMPARE_WITH_TIMEOUT(locationIn(instance), how == OutOfReach::Locked ? "void" : "preferences", kWait);
        QVERIFY(instance.quit());

        verifyOldEntryToldAndGone(instance, token, how);
    }

    // On the share page, the way out gives the share up as well: nothing is
    // sent, and the window under it shows the registration page.
    void theSharePagesWayOutOpensTheRegistrationPage()
    {
        const QString group = "share-way-out";
        DrivenInstance instance(group, m_bed.backend());
        const QString token = seedOutOfReach(instance, OutOfReach::Locked, group);
        QVERIFY(!token.isEmpty());
        const QString file = writeFile(instance.home() + "/notes.txt", "never sent");
        QVERIFY(instance.start({ file }));
        QTRY_COMPARE_WITH_TIMEOUT(
            instance.value("shareStatusTitle", "text").toString(), "Waiting for your keyring", kWait);
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("shareKeyringSessionEndButton"), kWait);

        QVERIFY(clickOnceReady(instance, "shareKeyringSessionEndButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!instance.shown("shareStatusScreen"), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("registerButton"), kWait);
        QVERIFY(instance.quit());
        for (const QJsonValue &message : backendMessages(m_bed.backend()))
            QVERIFY(message["fileName"] != "notes.txt");

        verifyOldEntryToldAndGone(instance, token, OutOfReach::Locked);
    }
};

QTEST_GUILESS_MAIN(TestKeyringSessionEnd)
#include "tst_keyring_session_end.moc"
