#include "storage/preferences_store.h"
#include "support/dev_backend.h"
#include "support/driven_instance.h"
#include "support/driven_steps.h"
#include "support/keepassxc_daemon.h"
#include "support/keyring_devices.h"
#include "support/private_session_bus.h"

#include <QtTest>

#include <memory>
#include <optional>

namespace {
constexpr int kWait = DrivenSteps::kStepWait;
} // namespace

// A person whose secret store is the real KeePassXC: the device registers
// with its token kept there, and a window that waits on the locked database
// gets in once KeePassXC gives the token after KeePassXC quit or was killed
// (its unlock dialog open) and was started again, without Palimo being
// started again.
class TestKeePassXcSession : public QObject
{
    Q_OBJECT

    std::unique_ptr<PrivateSessionBus> m_bus;
    std::unique_ptr<KeePassXcDaemon> m_keepassxc;
    DevBackend m_backend;

    static void verifyWaiting(DrivenInstance &instance)
    {
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("keyringWaiting"), kWait);
        QVERIFY(!instance.shown("registerButton"));
    }

private slots:
    void initTestCase()
    {
        if (const QStringList missing = KeePassXcDaemon::missingPrograms(); !missing.isEmpty())
            QSKIP(qPrintable(missing.join(", ") + " missing: scripts/setup installs them"));
        m_bus = std::make_unique<PrivateSessionBus>(PrivateSessionBus::Activation::None);
        QVERIFY(!m_bus->address().isEmpty());
        m_bus->becomeSessionBusOnNoDesktop();
        m_keepassxc = std::make_unique<KeePassXcDaemon>(m_bus->address());
        QVERIFY(m_keepassxc->start());
        QVERIFY(m_backend.start());
    }

    // How KeePassXC goes: quit from its own menu, or killed, while its
    // unlock dialog is open for the window's question.
    void aWaitingWindowGetsInOnceKeePassXcIsBack_data()
    {
        QTest::addColumn<bool>("killedWithItsDialogOpen");
        QTest::newRow("quit and started again") << false;
        QTest::newRow("killed and started again") << true;
    }

    void aWaitingWindowGetsInOnceKeePassXcIsBack()
    {
        QFETCH(bool, killedWithItsDialogOpen);
        DrivenInstance instance(killedWithItsDialogOpen ? "keepassxc-killed" : "keepassxc-quit", m_backend);
        QVERIFY(instance.start());
        DrivenSteps::registerAndAcceptTerms(instance);
        if (QTest::currentTestFailed())
            return;
        const QString preferencesFile = dataDirOf(instance) + "/preferences.sqlite";
        QTRY_COMPARE_WITH_TIMEOUT(PreferencesStore(preferencesFile).getString("auth_token_location"),
            std::optional<QString>("secret_store"), kWait);
        QVERIFY(instance.quit());

        QVERIFY(m_keepassxc->lock());
        QVERIFY(instance.start());
        verifyWaiting(instance);
        // The start's read asks with a prompt: KeePassXC holds its search on
        // the unlock dialog, and Retry waits for that question.
        QVERIFY(!instance.value("keyringRetryButton", "enabled").toBool());
        QVERIFY(killedWithItsDialogOpen ? m_keepassxc->kill() : m_keepassxc->quit());
        verifyWaiting(instance);
        // Started on the same database, unlocked as it starts.
        QVERIFY(m_keepassxc->start());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("homeScreen"), kWait);
        QCOMPARE(
            PreferencesStore(preferencesFile).getString("auth_token_location"), std::optional<QString>("secret_store"));
        QVERIFY(instance.quit());
    }
};

QTEST_GUILESS_MAIN(TestKeePassXcSession)
#include "tst_keepassxc_session.moc"
