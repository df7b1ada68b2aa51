/*
 * Runs KeePassXC as a child process in a temporary home and drives it over D-Bus. start() first
 * has keepassxc-cli import a small XML file as a database, then launches the program on it, passes
 * the password through standard input and waits for the default collection to be unlocked. lock()
 * and quit() call the main window on the bus, while kill() needs only the process. The home lasts
 * as long as the object, so a later start() finds the same database.
 */
#include "support/keepassxc_daemon.h"

#include "support/daemon_environment.h"
#include "support/default_collection.h"
#include "support/missing_programs.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QtDebug>

namespace {
// Milliseconds, for each wait by itself: a start() made of several waits can take longer.
constexpr int kWait = 30000;
const QByteArray kPassword = "test-password";
// connectToBus() returns the existing connection for a name already in use, so lock() and quit()
// share one until the destructor drops it.
const QString kConnection = QStringLiteral("keepassxc-probe");

// The database as KeePassXC exports it, as much as an import needs: one
// group, exposed to the Secret Service by the database's custom data.
constexpr char kDatabaseXml[] = R"(<?xml version="1.0" encoding="utf-8" standalone="yes"?>
<KeePassFile>
  <Meta>
    <DatabaseName>palimo-test</DatabaseName>
    <CustomData>
      <Item><Key>FDO_SECRETS_EXPOSED_GROUP</Key><Value>{a3c2a6f4-1b2c-4d5e-8f90-123456789abc}</Value></Item>
    </CustomData>
  </Meta>
  <Root>
    <Group><UUID>o8Km9BssTV6PkBI0VniavA==</UUID><Name>Root</Name></Group>
  </Root>
</KeePassFile>
)";

// Its Secret Service integration on, and no question about a program's
// access to an entry: a test cannot answer one. Everything else, the unlock
// dialog a search of a locked database brings up among it, as it comes.
constexpr char kSettings[] = R"([FdoSecrets]
Enabled=true
ShowNotification=false
ConfirmAccessItem=false

[GUI]
ShowTrayIcon=false
CheckForUpdates=false
)";

bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

QDBusMessage call(const QString &service, const QString &path, const QString &interface, const QString &method)
{
    return QDBusMessage::createMethodCall(service, path, interface, method);
}
} // namespace

QStringList KeePassXcDaemon::missingPrograms()
{
    // The leading :: picks the free function; without it the name would find this member, which
    // takes no arguments.
    return ::missingPrograms({ "dbus-daemon", "keepassxc", "keepassxc-cli" });
}

KeePassXcDaemon::KeePassXcDaemon(QByteArray busAddress)
    : m_busAddress(std::move(busAddress))
{ }

KeePassXcDaemon::~KeePassXcDaemon()
{
    // The process has to end before the members are destroyed, since m_home then deletes the
    // folder it works in.
    m_daemon.kill();
    m_daemon.waitForFinished(kWait);
    QDBusConnection::disconnectFromBus(kConnection);
}

bool KeePassXcDaemon::makeDatabase()
{
    if (!QDir(m_home.path()).mkpath(".config/keepassxc")
        || !writeFile(m_home.filePath(".config/keepassxc/keepassxc.ini"), kSettings)
        || !writeFile(m_home.filePath("test.xml"), kDatabaseXml))
        return false;
    // --set-password asks for the password and its repetition, hence the two lines written to it.
    QProcess import;
    import.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Its shortest key derivation: the start unlocks it.
    import.start("keepassxc-cli",
        { "import", "--quiet", "--set-password", "--decryption-time", "100", m_home.filePath("test.xml"),
            m_home.filePath("test.kdbx") });
    import.write(kPassword + '\n' + kPassword + '\n');
    import.closeWriteChannel();
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    return import.waitForFinished(kWait) && import.exitStatus() == QProcess::NormalExit && import.exitCode() == 0;
}

bool KeePassXcDaemon::start()
{
    if (!QFile::exists(m_home.filePath("test.kdbx")) && !makeDatabase()) {
        qWarning("keepassxc-cli did not make the database");
        return false;
    }
    m_daemon.setProcessEnvironment(daemonEnvironment(m_home, m_busAddress));
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_daemon.setStandardOutputFile(QProcess::nullDevice());
    m_daemon.start("keepassxc", { "--pw-stdin", m_home.filePath("test.kdbx") });
    if (!m_daemon.waitForStarted(kWait)) {
        qWarning("keepassxc did not start");
        return false;
    }
    m_daemon.write(kPassword + '\n');
    // QProcess buffers what is written; with no event loop running, a wait like this one passes it
    // on.
    m_daemon.waitForBytesWritten(kWait);
    m_daemon.closeWriteChannel();

    // It takes the name before it has opened the database.
    const bool unlocked
        = waitForDefaultCollection(m_busAddress, false, [this] { return m_daemon.state() == QProcess::Running; });
    if (!unlocked)
        qWarning("keepassxc did not give its database's collection unlocked");
    return unlocked;
}

bool KeePassXcDaemon::lock()
{
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(m_busAddress), kConnection);
    const QDBusMessage reply = bus.call(call("org.keepassxc.KeePassXC.MainWindow", "/keepassxc",
                                            "org.keepassxc.KeePassXC.MainWindow", "lockAllDatabases"),
        QDBus::Block, kWait);
    // The reply tells only that the call was handled, so the collection's own state is awaited
    // next.
    if (reply.type() != QDBusMessage::ReplyMessage)
        return false;
    return waitForDefaultCollection(m_busAddress, true);
}

bool KeePassXcDaemon::kill()
{
    m_daemon.kill();
    // False also when no process was running, as there is then no end to wait for.
    return m_daemon.waitForFinished(kWait);
}

bool KeePassXcDaemon::quit()
{
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(m_busAddress), kConnection);
    const QDBusMessage reply = bus.call(
        call("org.keepassxc.KeePassXC.MainWindow", "/keepassxc", "org.keepassxc.KeePassXC.MainWindow", "appExit"),
        QDBus::Block, kWait);
    // A reply alone is not enough: QProcess::start() does nothing while the old process still
    // runs, so a restart needs its end.
    return reply.type() == QDBusMessage::ReplyMessage && m_daemon.waitForFinished(kWait);
}
