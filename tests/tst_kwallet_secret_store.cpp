#include "platform/desktop_secret_store.h"
#include "support/await_task.h"
#include "support/kwallet_daemon.h"
#include "support/private_session_bus.h"
#include "support/secret_reads.h"

#include <QtTest>

#include <memory>
#include <optional>

Q_DECLARE_METATYPE(SecretStore::Outcome)

namespace {
using Outcome = SecretStore::Outcome;
// Well within the bus's own 25 s for a reply that does not come.
constexpr int kQuickAnswer = 10000;
const QString kKey = QStringLiteral("/home/someone/.local/share/palimo");
} // namespace

// The desktop's secret store on a desktop that is not KDE, with the real kwalletd5 owning the Secret Service
// through its Secret Service API on a session bus of the test's own, its
// network wallet the collection the store writes into. KWallet's own
// interface, which a Plasma session takes, is the other test's: QtKeychain
// picks one per process.
class TestKWalletSecretStore : public QObject
{
    Q_OBJECT

    std::unique_ptr<PrivateSessionBus> m_bus;

private slots:
    void initTestCase()
    {
        if (const QStringList missing = KWalletDaemon::missingPrograms(); !missing.isEmpty())
            QSKIP(qPrintable(missing.join(", ") + " missing: scripts/setup installs them"));
        m_bus = std::make_unique<PrivateSessionBus>(PrivateSessionBus::Activation::None);
        QVERIFY(!m_bus->address().isEmpty());
        m_bus->becomeSessionBusOnNoDesktop();
    }

    // Open, the wallet gives the token with and without a prompt; closed,
    // its collection is locked and the quiet question opens nothing (the
    // unlock would ask for the wallet's password, which nobody gives here).
    // Quit, it is no store; started again on its wallet, it is reached again
    // and keeps what is written.
    void theTokenIsKeptAndAClosedWalletIsLocked()
    {
        KWalletDaemon kwallet(m_bus->address(), KWalletDaemon::SecretServiceApi::On);
        QVERIFY(kwallet.start());
        DesktopSecretStore store(QDBusConnection::sessionBus(), DesktopSessionVariables {});
        verifyRead(awaitTask(store.readWithoutPrompt(kKey)), Outcome::Missing);
        QCOMPARE(awaitTask(store.write(kKey, "token-1")), Outcome::Done);
        verifyRead(awaitTask(store.read(kKey)), Outcome::Done, "token-1");
        verifyRead(awaitTask(store.readWithoutPrompt(kKey)), Outcome::Done, "token-1");

        QVERIFY(kwallet.close());
        const auto quiet = answerOf(store.readWithoutPrompt(kKey));
        QTRY_VERIFY_WITH_TIMEOUT(quiet->has_value(), kQuickAnswer);
        verifyRead(**quiet, Outcome::Locked);
        QVERIFY(!kwallet.walletOpen());

        QVERIFY(kwallet.quit());
        verifyRead(awaitTask(store.readWithoutPrompt(kKey)), Outcome::NoAnswer);

        QVERIFY(kwallet.start());
        const auto again = answerOf(store.read(kKey));
        QTRY_VERIFY_WITH_TIMEOUT(again->has_value(), kQuickAnswer);
        verifyRead(**again, Outcome::Done, "token-1");
        QCOMPARE(awaitTask(store.write(kKey, "token-2")), Outcome::Done);
        QVERIFY(kwallet.quit());
        QVERIFY(kwallet.start());
        const auto kept = answerOf(store.readWithoutPrompt(kKey));
        QTRY_VERIFY_WITH_TIMEOUT(kept->has_value(), kQuickAnswer);
        verifyRead(**kept, Outcome::Done, "token-2");
    }
};

QTEST_GUILESS_MAIN(TestKWalletSecretStore)
#include "tst_kwallet_secret_store.moc"
