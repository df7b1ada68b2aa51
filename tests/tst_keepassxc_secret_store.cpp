#include "platform/desktop_secret_store.h"
#include "support/await_task.h"
#include "support/keepassxc_daemon.h"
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
const QString kOtherKey = kKey + QStringLiteral("#logged-out");
} // namespace

// The desktop's secret store with the real KeePassXC owning the Secret
// Service on a session bus of the test's own, its database's exposed group
// the collection the store writes into. KeePassXC quits, is killed and
// starts again on the same database, as people do.
class TestKeePassXcSecretStore : public QObject
{
    Q_OBJECT

    std::unique_ptr<PrivateSessionBus> m_bus;

private slots:
    void initTestCase()
    {
        if (const QStringList missing = KeePassXcDaemon::missingPrograms(); !missing.isEmpty())
            QSKIP(qPrintable(missing.join(", ") + " missing: scripts/setup installs them"));
        m_bus = std::make_unique<PrivateSessionBus>(PrivateSessionBus::Activation::None);
        QVERIFY(!m_bus->address().isEmpty());
        m_bus->becomeSessionBusOnNoDesktop();
    }

    // Unlocked it gives the token with and without a prompt; locked, the
    // quiet question searches nothing: a search of the locked database
    // would wait on its unlock dialog, which nobody answers here.
    void theTokenIsKeptAndALockedDatabaseIsLocked()
    {
        KeePassXcDaemon keepassxc(m_bus->address());
        QVERIFY(keepassxc.start());
        DesktopSecretStore store(QDBusConnection::sessionBus(), DesktopSessionVariables {});
        verifyRead(awaitTask(store.readWithoutPrompt(kKey)), Outcome::Missing);
        QCOMPARE(awaitTask(store.write(kKey, "token-1")), Outcome::Done);
        verifyRead(awaitTask(store.read(kKey)), Outcome::Done, "token-1");
        verifyRead(awaitTask(store.readWithoutPrompt(kKey)), Outcome::Done, "token-1");

        QVERIFY(keepassxc.lock());
        const auto quiet = answerOf(store.readWithoutPrompt(kKey));
        QTRY_VERIFY_WITH_TIMEOUT(quiet->has_value(), kQuickAnswer);
        verifyRead(**quiet, Outcome::Locked);

        // Quit: the next question finds no store and ends.
        QVERIFY(keepassxc.quit());
        verifyRead(awaitTask(store.readWithoutPrompt(kKey)), Outcome::NoAnswer);

        // Started again: the questions reach the new daemon. (Replacing the
        // entry of the run before waits on KeePassXC's access to it, which
        // it asks of the person again; nobody answers here.)
        QVERIFY(keepassxc.start());
        verifyRead(awaitTask(store.readWithoutPrompt(kKey)), Outcome::Done, "token-1");
        QCOMPARE(awaitTask(store.write(kOtherKey, "token-2")), Outcome::Done);
        verifyRead(awaitTask(store.read(kOtherKey)), Outcome::Done, "token-2");
    }

    // A read of the locked database waits on KeePassXC's unlock dialog; a
    // KeePassXC that ends with it open ends the read, and the one started
    // next is asked as any other.
    void aReadWaitingOnTheUnlockDialogEndsWithKeePassXc()
    {
        KeePassXcDaemon keepassxc(m_bus->address());
        QVERIFY(keepassxc.start());
        DesktopSecretStore store(QDBusConnection::sessionBus(), DesktopSessionVariables {});
        QCOMPARE(awaitTask(store.write(kKey, "token-1")), Outcome::Done);
        QVERIFY(keepassxc.lock());

        const auto prompted = answerOf(store.read(kKey));
        // Answered after the read's search has reached KeePassXC: the quiet
        // question is not held behind the dialog.
        verifyRead(awaitTask(store.readWithoutPrompt(kKey)), Outcome::Locked);
        QVERIFY(!prompted->has_value());

        QVERIFY(keepassxc.kill());
        QTRY_VERIFY_WITH_TIMEOUT(prompted->has_value(), kQuickAnswer);
        verifyRead(**prompted, Outcome::NoAnswer);

        QVERIFY(keepassxc.start());
        verifyRead(awaitTask(store.read(kKey)), Outcome::Done, "token-1");
    }
};

QTEST_GUILESS_MAIN(TestKeePassXcSecretStore)
#include "tst_keepassxc_secret_store.moc"
