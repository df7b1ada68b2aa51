#include "platform/desktop_secret_store.h"
#include "support/await_task.h"
#include "support/kwallet_call_log.h"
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
// Beyond the bus's own 25 s for a reply that does not come.
constexpr int kAnswerOfAGoneDaemon = 40000;
const QString kKey = QStringLiteral("/home/someone/.local/share/palimo");
const DesktopSessionVariables kPlasma5 { "KDE", "plasma", {}, "true", "5" };
} // namespace

// The desktop's secret store on a Plasma 5 session: QtKeychain keeps the
// token in the real kwalletd5's network wallet through KWallet's own
// interface, on a session bus of the test's own. kwalletd5's Secret Service
// API is off, so nothing reaches the wallet the other way.
class TestKWalletPlasmaSecretStore : public QObject
{
    Q_OBJECT

    std::unique_ptr<PrivateSessionBus> m_bus;

private slots:
    void initTestCase()
    {
        QStringList missing = KWalletDaemon::missingPrograms() + KWalletCallLog::missingPrograms();
        if (missing.removeDuplicates(), !missing.isEmpty())
            QSKIP(qPrintable(missing.join(", ") + " missing: scripts/setup installs them"));
        m_bus = std::make_unique<PrivateSessionBus>(PrivateSessionBus::Activation::None);
        QVERIFY(!m_bus->address().isEmpty());
        // QtKeychain reads these once, at its first question: the session it
        // takes KWallet's interface on.
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus->address());
        qputenv("XDG_CURRENT_DESKTOP", kPlasma5.currentDesktop);
        qputenv("DESKTOP_SESSION", kPlasma5.desktopSession);
        qunsetenv("GNOME_DESKTOP_SESSION_ID");
        qputenv("KDE_FULL_SESSION", kPlasma5.kdeFullSession);
        qputenv("KDE_SESSION_VERSION", kPlasma5.kdeSessionVersion);
    }

    // Open, the wallet gives the token with and without a prompt. Closed,
    // the quiet question asks only which wallet and whether it is open, and
    // answers Locked; the read with a prompt asks kwalletd5 to open it,
    // which waits on a password nobody gives here, until kwalletd5 quits:
    // its dialog dismissed, it denies the opening, and the read is Locked
    // (NoAnswer where it ended before it answered).
    // Started again on its wallet, it gives the token again.
    void theTokenIsKeptAndAClosedWalletIsNotOpened()
    {
        KWalletDaemon kwallet(m_bus->address(), KWalletDaemon::SecretServiceApi::Off);
        QVERIFY(kwallet.start());
        KWalletCallLog calls(m_bus->address());
        QVERIFY(calls.start());
        const QString storeConnection = QDBusConnection::sessionBus().baseService();
        DesktopSecretStore store(QDBusConnection::sessionBus(), kPlasma5);
        verifyRead(awaitTask(store.readWithoutPrompt(kKey)), Outcome::Missing);
        QCOMPARE(awaitTask(store.write(kKey, "token-1")), Outcome::Done);
        verifyRead(awaitTask(store.read(kKey)), Outcome::Done, "token-1");
        verifyRead(awaitTask(store.readWithoutPrompt(kKey)), Outcome::Done, "token-1");

        QVERIFY(kwallet.close());
        const qsizetype before = calls.callsFrom(storeConnection).size();
        const auto quiet = answerOf(store.readWithoutPrompt(kKey));
        QTRY_VERIFY_WITH_TIMEOUT(quiet->has_value(), kQuickAnswer);
        verifyRead(**quiet, Outcome::Locked);
        QCOMPARE(calls.callsFrom(storeConnection).mid(before), QStringList({ "networkWallet", "isOpen" }));
        QVERIFY(!kwallet.walletOpen());

        const auto prompted = answerOf(store.read(kKey));
        QTRY_VERIFY_WITH_TIMEOUT(calls.callsFrom(storeConnection).mid(before).contains("open"), kQuickAnswer);
        QVERIFY(!prompted->has_value());
        QVERIFY(kwallet.quit());
        // On a busy machine kwalletd5 may end before it answers: then the
        // bus answers, and the read ends without the token all the same.
        QTRY_VERIFY_WITH_TIMEOUT(prompted->has_value(), kAnswerOfAGoneDaemon);
        QVERIFY((*prompted)->outcome == Outcome::Locked || (*prompted)->outcome == Outcome::NoAnswer);
        QCOMPARE((*prompted)->secret, QString());

        QVERIFY(kwallet.start());
        verifyRead(awaitTask(store.read(kKey)), Outcome::Done, "token-1");
    }
};

QTEST_GUILESS_MAIN(TestKWalletPlasmaSecretStore)
#include "tst_kwallet_plasma_secret_store.moc"
