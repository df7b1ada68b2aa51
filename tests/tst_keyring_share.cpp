#include "support/backend_devices.h"
#include "support/driven_instance.h"
#include "support/driven_steps.h"
#include "support/file_contents.h"
#include "support/keyring_test_bed.h"

#include <QtTest>

namespace {
constexpr int kWait = DrivenSteps::kStepWait;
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

// A launch with files (`palimo FILE`, a file manager's "Open With") of a
// registered device whose keyring keeps the session's token back: a real
// GNOME Keyring daemon on a session bus of this test's own, locked or stopped
// (SIGSTOP), or not on the bus at all. The share page says so and waits, and
// the files go out once the keyring answers, or never where the person gave up.
class TestKeyringShare : public QObject
{
    Q_OBJECT

    KeyringTestBed m_bed;
    KeyringDaemon *m_keyring = nullptr;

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

private slots:
    void initTestCase()
    {
        QVERIFY(m_bed.start());
        m_keyring = &m_bed.keyring();
    }

    void cleanup() { QVERIFY(m_bed.restoreKeyring()); }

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
        DrivenInstance instance(group, m_bed.backend());
        QVERIFY(!m_bed.seedRegistered(instance, group).isEmpty());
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
        QTRY_COMPARE_WITH_TIMEOUT(filesAtBackend(m_bed.backend(), group, "notes.txt"), 1, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!instance.shown("shareStatusTitle"), kWait);
        // Under it, the window has gone on from its splash.
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("homeScreen") && !instance.shown("splashScreen"), kWait);
        QCOMPARE(filesAtBackend(m_bed.backend(), group, "notes.txt"), 1);
        QVERIFY(instance.quit());
    }

    // A share launch on a fresh install registers the device in the
    // background; once the share page has closed, the window under it shows
    // the home of that session, not the registration page, and the backend
    // has heard one registration only.
    void aShareThatRegisteredTheDeviceLeavesTheWindowOnItsSession()
    {
        DrivenInstance instance("share-fresh", m_bed.backend());
        const QString file = writeFile(instance.home() + "/notes.txt", "the first thing this device does");
        const QString registerPath = m_bed.backend().apiBase().path() + "/device-auth/register";
        const qsizetype registeredBefore = m_bed.backend().requests(registerPath).size();
        QVERIFY(instance.start({ file }));
        // A fresh device is in no group yet: the file has nowhere to go.
        QTRY_COMPARE_WITH_TIMEOUT(instance.value("shareStatusTitle", "text").toString(), "Share Failed", kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!instance.shown("shareStatusTitle"), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("homeScreen"), kWait);
        QVERIFY(!instance.shown("loginScreen"));
        const QJsonArray names = instance.drawn("deviceName", "text");
        QCOMPARE(names.size(), 1);
        QVERIFY(!names.first().toString().isEmpty());
        QCOMPARE(m_bed.backend().requests(registerPath).size(), registeredBefore + 1);
        QVERIFY(instance.quit());
    }

    // The way out of a share that waits for a keyring off the bus: the page
    // closes at once, and nothing is sent, not even once the keyring answers.
    void aShareGivenUpWhileTheKeyringWaitsSendsNothing()
    {
        const QString group = "share-given-up";
        DrivenInstance instance(group, m_bed.backend());
        QVERIFY(!m_bed.seedRegistered(instance, group).isEmpty());
        const QString file = writeFile(instance.home() + "/notes.txt", "never sent");
        instance.setEnvironmentVariable(
            "DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(m_bed.busWithoutKeyringAddress()));
        QVERIFY(instance.start({ file }));
        verifyShareWaiting(instance);
        QVERIFY(clickOnceReady(instance, "shareGiveUpButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!instance.shown("shareStatusTitle"), kWait);
        QVERIFY(instance.shown("keyringWaiting"));
        QVERIFY(instance.quit());

        instance.setEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(m_bed.busAddress()));
        QVERIFY(instance.start());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("homeScreen"), kWait);
        QVERIFY(instance.quit());
        QCOMPARE(filesAtBackend(m_bed.backend(), group, "notes.txt"), 0);
    }
};

QTEST_GUILESS_MAIN(TestKeyringShare)
#include "tst_keyring_share.moc"
