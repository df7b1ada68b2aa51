#include "support/kwallet_daemon.h"

#include "support/daemon_environment.h"
#include "support/default_collection.h"
#include "support/missing_programs.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>
#include <QtDebug>

namespace {
constexpr int kWait = 30000;
const QString kConnection = QStringLiteral("kwallet-probe");
const QString kService = QStringLiteral("org.kde.kwalletd5");
const QString kPath = QStringLiteral("/modules/kwalletd5");
const QString kInterface = QStringLiteral("org.kde.KWallet");
const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kWalletName = QStringLiteral("palimo-test");
// What the login's PAM module hands kwalletd5 in place of a password: a key
// of the size of its PBKDF2-SHA512 hash. A wallet that does not exist yet is
// made with it.
const QByteArray kWalletKey(56, '\x5a');

// A network wallet of its own name (so a store that assumes KDE's default
// name misses it), no first-use wizard and no question whether an
// application may use the open wallet: a test cannot answer either.
QByteArray settings(KWalletDaemon::SecretServiceApi api)
{
    return QByteArrayLiteral("[Wallet]\n"
                             "Enabled=true\n"
                             "First Use=false\n"
                             "Default Wallet=")
        + kWalletName.toUtf8()
        + QByteArrayLiteral("\n"
                            "Prompt on Open=false\n"
                            "Close When Idle=false\n"
                            "Leave Open=true\n"
                            "\n"
                            "[org.freedesktop.secrets]\n"
                            "apiEnabled=")
        + (api == KWalletDaemon::SecretServiceApi::On ? "true" : "false") + '\n';
}

bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

QDBusConnection probeBus(const QByteArray &address)
{
    return QDBusConnection::connectToBus(QString::fromUtf8(address), kConnection);
}

QDBusMessage kwalletCall(const QString &method, const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    message.setArguments(arguments);
    return message;
}
} // namespace

QStringList KWalletDaemon::missingPrograms()
{
    return ::missingPrograms({ "dbus-daemon", "kwalletd5" });
}

KWalletDaemon::KWalletDaemon(QByteArray busAddress, SecretServiceApi api)
    : m_busAddress(std::move(busAddress))
    , m_api(api)
{ }

KWalletDaemon::~KWalletDaemon()
{
    m_daemon.kill();
    m_daemon.waitForFinished(kWait);
    QDBusConnection::disconnectFromBus(kConnection);
}

bool KWalletDaemon::start()
{
    if (!QDir(m_home.path()).mkpath(".config") || !writeFile(m_home.filePath(".config/kwalletrc"), settings(m_api))) {
        qWarning("kwalletrc was not written");
        return false;
    }
    if (!QFile::exists(m_home.filePath(".local/share/kwalletd/" + kWalletName + ".kwl")) && !makeWallet()) {
        qWarning("kwalletd5 did not make the wallet");
        return false;
    }
    if (!launch() || !openWallet()) {
        qWarning("kwalletd5 did not open the wallet");
        return false;
    }
    if (m_api == SecretServiceApi::On && !unlockCollection()) {
        qWarning("kwalletd5 did not give the wallet's collection unlocked");
        return false;
    }
    return true;
}

// Its Secret Service lists the wallets there are when it starts: one made
// while it runs gets no collection until the next start.
bool KWalletDaemon::makeWallet()
{
    return launch() && openWallet() && quit();
}

bool KWalletDaemon::launch()
{
    // Its password dialogs are drawn where nobody answers them.
    m_daemon.setProcessEnvironment(daemonEnvironment(m_home, m_busAddress));
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_daemon.setStandardOutputFile(QProcess::nullDevice());
    m_daemon.start("kwalletd5", {});
    if (!m_daemon.waitForStarted(kWait)) {
        qWarning("kwalletd5 did not start");
        return false;
    }
    QDBusConnection bus = probeBus(m_busAddress);
    const QDeadlineTimer deadline(kWait);
    while (!deadline.hasExpired() && m_daemon.state() == QProcess::Running) {
        const QDBusMessage reply = bus.call(kwalletCall("networkWallet"), QDBus::Block, kWait);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return reply.arguments().value(0).toString() == kWalletName;
        QThread::msleep(50);
    }
    qWarning("kwalletd5 did not answer on the bus");
    return false;
}

bool KWalletDaemon::openWallet()
{
    const QDBusMessage reply
        = probeBus(m_busAddress).call(kwalletCall("pamOpen", { kWalletName, kWalletKey, 0 }), QDBus::Block, kWait);
    return reply.type() == QDBusMessage::ReplyMessage && walletOpen();
}

bool KWalletDaemon::walletOpen() const
{
    const QDBusMessage reply = probeBus(m_busAddress).call(kwalletCall("isOpen", { kWalletName }), QDBus::Block, kWait);
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
}

// A wallet opened by the PAM module's call is still a locked collection to
// its Secret Service, until a client unlocks it; the unlock of an open
// wallet asks nothing.
bool KWalletDaemon::unlockCollection()
{
    QDBusConnection bus = probeBus(m_busAddress);
    const QString collection = defaultCollectionPath(m_busAddress);
    if (collection.isEmpty())
        return false;
    QDBusMessage unlock = QDBusMessage::createMethodCall(
        kSecrets, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Unlock");
    unlock << QVariant::fromValue(QList<QDBusObjectPath> { QDBusObjectPath(collection) });
    const QDBusMessage unlocked = bus.call(unlock, QDBus::Block, kWait);
    if (unlocked.type() != QDBusMessage::ReplyMessage || unlocked.arguments().size() != 2)
        return false;
    const QString prompt = unlocked.arguments().at(1).value<QDBusObjectPath>().path();
    if (prompt != QLatin1String("/")) {
        QDBusMessage show = QDBusMessage::createMethodCall(kSecrets, prompt, "org.freedesktop.Secret.Prompt", "Prompt");
        show << QString();
        if (bus.call(show, QDBus::Block, kWait).type() != QDBusMessage::ReplyMessage)
            return false;
    }
    return waitForDefaultCollection(m_busAddress, false);
}

bool KWalletDaemon::close()
{
    const QDBusMessage reply
        = probeBus(m_busAddress).call(kwalletCall("close", { kWalletName, true }), QDBus::Block, kWait);
    if (reply.type() != QDBusMessage::ReplyMessage || walletOpen())
        return false;
    if (m_api == SecretServiceApi::Off)
        return true;
    return waitForDefaultCollection(m_busAddress, true);
}

// Its wallets are written out as it ends.
bool KWalletDaemon::quit()
{
    const QDBusMessage reply = probeBus(m_busAddress)
                                   .call(QDBusMessage::createMethodCall(
                                             kService, "/MainApplication", "org.qtproject.Qt.QCoreApplication", "quit"),
                                       QDBus::Block, kWait);
    if (reply.type() != QDBusMessage::ReplyMessage || !m_daemon.waitForFinished(kWait)) {
        qWarning("kwalletd5 did not quit");
        return false;
    }
    const bool ended = m_daemon.exitStatus() == QProcess::NormalExit && m_daemon.exitCode() == 0;
    if (!ended)
        qWarning("kwalletd5 ended with status %d, code %d", int(m_daemon.exitStatus()), m_daemon.exitCode());
    return ended;
}
