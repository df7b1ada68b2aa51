/*
 * Runs a real gnome-keyring-daemon as a child process on the given bus, with a temporary home.
 * start() hands it the password and waits until it owns the Secret Service name; lock() and
 * unlock() then call that service over short-lived connections of their own. stop() and resume()
 * suspend and continue the process by signals; between the two, bus calls to it get no answer and
 * run into their timeout. storedSecrets() and storeSecret() go through secret-tool, a separate
 * client on the same bus.
 */
#include "support/keyring_daemon.h"

#include "support/missing_programs.h"
#include "support/service_secret.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>
#include <QtDebug>

#include <csignal>

namespace {
constexpr int kWait = 30000;
const QByteArray kPassword = "test-password";
const QString kLoginCollection = QStringLiteral("/org/freedesktop/secrets/collection/login");

QDBusMessage serviceCall(const QString &interface, const QString &method)
{
    return QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"), interface, method);
}
} // namespace

QStringList KeyringDaemon::missingPrograms()
{
    return ::missingPrograms({ "dbus-daemon", "gnome-keyring-daemon", "secret-tool" });
}

KeyringDaemon::KeyringDaemon(QByteArray busAddress)
    : m_busAddress(std::move(busAddress))
{ }

KeyringDaemon::~KeyringDaemon()
{
    resume();
    m_daemon.kill();
    m_daemon.waitForFinished(kWait);
}

bool KeyringDaemon::start()
{
    QDir(m_home.path()).mkpath("runtime");
    // Mode 0700: a runtime directory has to be open to its owner alone.
    QFile(m_home.filePath("runtime"))
        .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", m_home.path());
    // Its keyrings live under XDG_DATA_HOME: the test's own folders are shared
    // by every copy of the test that runs, and emptied when another run starts.
    env.insert("XDG_CONFIG_HOME", m_home.filePath(".config"));
    env.insert("XDG_CACHE_HOME", m_home.filePath(".cache"));
    env.insert("XDG_DATA_HOME", m_home.filePath(".local/share"));
    env.insert("XDG_RUNTIME_DIR", m_home.filePath("runtime"));
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(m_busAddress));
    // No prompt can be shown: one the keyring asks for counts as dismissed.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    m_daemon.setProcessEnvironment(env);
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The password on standard input creates the login keyring and unlocks it.
    m_daemon.start("gnome-keyring-daemon", { "--foreground", "--unlock", "--components=secrets" });
    if (!m_daemon.waitForStarted(kWait)) {
        qWarning("gnome-keyring-daemon did not start");
        return false;
    }
    // Sent without a newline, which would count as part of the password: the daemon reads up to
    // the end of the input, so the channel must be closed afterwards.
    m_daemon.write(kPassword);
    m_daemon.waitForBytesWritten(kWait);
    m_daemon.closeWriteChannel();

    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(m_busAddress), "keyring-probe");
    const QDeadlineTimer deadline(kWait);
    // A started process does not own the name yet, so the bus is asked every 50 ms, for 30 s at
    // most.
    while (!bus.interface()->isServiceRegistered("org.freedesktop.secrets") && !deadline.hasExpired())
        QThread::msleep(50);
    // Asked once more, because the loop ends by the deadline as well as by the name.
    const bool registered = bus.interface()->isServiceRegistered("org.freedesktop.secrets");
    QDBusConnection::disconnectFromBus("keyring-probe");
    if (!registered)
        qWarning("gnome-keyring-daemon did not take the Secret Service's name");
    return registered;
}

bool KeyringDaemon::lock()
{
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(m_busAddress), "keyring-lock");
    QDBusMessage call = serviceCall("org.freedesktop.Secret.Service", "Lock");
    // Lock takes an array of object paths, so the one collection travels as a list of one.
    call << QVariant::fromValue(QList<QDBusObjectPath> { QDBusObjectPath(kLoginCollection) });
    const QDBusMessage reply = bus.call(call, QDBus::Block, kWait);
    QDBusConnection::disconnectFromBus("keyring-lock");
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool KeyringDaemon::unlock()
{
    // QtDBus can put a custom struct into a message only after its type is registered.
    qDBusRegisterMetaType<ServiceSecret>();
    // Declared outside the block because the block must end first: a connection stays open while a
    // QDBusConnection object still refers to it, whatever disconnectFromBus() is told.
    bool unlocked = false;
    {
        // The session the password travels in belongs to the connection that opened it.
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(m_busAddress), "keyring-unlock");
        QDBusMessage open = serviceCall("org.freedesktop.Secret.Service", "OpenSession");
        // The plain algorithm needs no input, but the method's signature still asks for a variant.
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        const QDBusMessage session = bus.call(open, QDBus::Block, kWait);
        // OpenSession answers with its output and the session's path; the second, at(1), goes into
        // the secret below.
        if (session.type() == QDBusMessage::ReplyMessage && session.arguments().size() == 2) {
            QDBusMessage call
                = serviceCall("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword");
            call << QVariant::fromValue(QDBusObjectPath(kLoginCollection))
                 << QVariant::fromValue(ServiceSecret {
                        session.arguments().at(1).value<QDBusObjectPath>(), {}, kPassword, "text/plain" });
            unlocked = bus.call(call, QDBus::Block, kWait).type() == QDBusMessage::ReplyMessage;
        }
    }
    QDBusConnection::disconnectFromBus("keyring-unlock");
    return unlocked;
}

void KeyringDaemon::stop()
{
    // processId() is 0 when nothing runs, and kill() takes 0 as the caller's whole process group:
    // without this check the test would stop itself. A stopped daemon keeps its bus name, so
    // clients wait instead of getting an error.
    if (m_daemon.state() == QProcess::Running)
        ::kill(pid_t(m_daemon.processId()), SIGSTOP);
}

void KeyringDaemon::resume()
{
    // SIGCONT does nothing to a process that is not stopped, so the destructor can call this
    // without a stop() before it.
    if (m_daemon.state() == QProcess::Running)
        ::kill(pid_t(m_daemon.processId()), SIGCONT);
}

QHash<QString, QString> KeyringDaemon::storedSecrets() const
{
    QProcess search;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(m_busAddress));
    search.setProcessEnvironment(env);
    // Read as one stream, so a line is found whichever channel secret-tool prints it on.
    search.setProcessChannelMode(QProcess::MergedChannels);
    search.start("secret-tool", { "search", "--all", "server", "palimo" });
    // A search that does not end in time gives the same empty result as one without matches.
    if (!search.waitForFinished(kWait))
        return {};
    QHash<QString, QString> secrets;
    QString secret;
    // An item's secret has to come before its user attribute: "secret = abc", then "attribute.user
    // = k" stores k with abc. 9 and 17 are the lengths of the two prefixes.
    for (const QString &line : QString::fromUtf8(search.readAll()).split('\n')) {
        if (line.startsWith("secret = "))
            secret = line.mid(9);
        else if (line.startsWith("attribute.user = "))
            secrets.insert(line.mid(17), secret);
    }
    return secrets;
}

bool KeyringDaemon::storeSecret(const QString &key, const QString &secret) const
{
    QProcess store;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(m_busAddress));
    store.setProcessEnvironment(env);
    // The server attribute is the one storedSecrets() searches by, and user becomes the key it
    // returns.
    store.start("secret-tool", { "store", "--label=palimo", "server", "palimo", "user", key, "type", "plaintext" });
    // secret-tool reads the secret from standard input up to its end, so closing the channel lets
    // it finish.
    store.write(secret.toUtf8());
    store.closeWriteChannel();
    return store.waitForFinished(kWait) && store.exitStatus() == QProcess::NormalExit && store.exitCode() == 0;
}
