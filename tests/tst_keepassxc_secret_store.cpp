#include "platform/desktop_secret_store.h"
#include "support/await_task.h"
#include "support/glib_session_bus.h"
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
} // namespace

// The desktop's secret store as QtKeychain and libsecret reach it, with the
// real KeePassXC owning the Secret Service on a session bus of the test's
// own, its database's exposed group the collection the store writes into.
// The first daemon this process meets: a store that changes daemons is the
// other test's.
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
        // QtKeychain and libsecret read these once, at their first question.
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus->address());
        for (const char *name :
            { "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION" })
            qunsetenv(name);
        keepProcessWhenGlibSessionBusCloses();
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
        // Held apart from the test's frame, which a late answer may outlive.
        const auto quiet = std::make_shared<std::optional<SecretStore::Read>>();
        [](QCoro::Task<SecretStore::Read> asked,
            std::shared_ptr<std::optional<SecretStore::Read>> into) -> QCoro::Task<> {
            into->emplace(co_await std::move(asked));
        }(store.readWithoutPrompt(kKey), quiet);
        QTRY_VERIFY_WITH_TIMEOUT(quiet->has_value(), kQuickAnswer);
        verifyRead(**quiet, Outcome::Locked);

        // Quit: the next question finds no store and ends.
        QVERIFY(keepassxc.quit());
        verifyRead(awaitTask(store.readWithoutPrompt(kKey)), Outcome::NoAnswer);
    }
};

QTEST_GUILESS_MAIN(TestKeePassXcSecretStore)
#include "tst_keepassxc_secret_store.moc"
