#include "support/kwallet_call_log.h"

#include "support/missing_programs.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QtDebug>

namespace {
constexpr int kWait = 30000;
const QString kConnection = QStringLiteral("kwallet-call-log");
const QString kService = QStringLiteral("org.kde.kwalletd5");
const QString kPeer = QStringLiteral("org.freedesktop.DBus.Peer");
} // namespace

QStringList KWalletCallLog::missingPrograms()
{
    return ::missingPrograms({ "dbus-monitor" });
}

KWalletCallLog::KWalletCallLog(QByteArray busAddress)
    : m_busAddress(std::move(busAddress))
{ }

KWalletCallLog::~KWalletCallLog()
{
    m_monitor.kill();
    m_monitor.waitForFinished(kWait);
    QDBusConnection::disconnectFromBus(kConnection);
}

bool KWalletCallLog::start()
{
    m_monitor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // One line a message, its fields split by tabs.
    m_monitor.start("dbus-monitor",
        { "--address", QString::fromUtf8(m_busAddress), "--profile",
            "type='method_call',destination='" + kService + "'" });
    if (!m_monitor.waitForStarted(kWait)) {
        qWarning("dbus-monitor did not start");
        return false;
    }
    // Its first marks may pass before it has become the bus's monitor.
    const QDeadlineTimer deadline(kWait);
    while (!deadline.hasExpired() && m_monitor.state() == QProcess::Running) {
        if (catchUp(200))
            return true;
    }
    qWarning("dbus-monitor did not see the calls to kwalletd5");
    return false;
}

// Pings kwalletd5 on a path of its own and reads what the monitor saw until
// that ping, `wait` ms at most: everything sent before it has passed by then.
bool KWalletCallLog::catchUp(int wait)
{
    const QString mark = QStringLiteral("/palimo/mark%1").arg(++m_marks);
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(m_busAddress), kConnection);
    if (bus.call(QDBusMessage::createMethodCall(kService, mark, kPeer, "Ping"), QDBus::Block, kWait).type()
        != QDBusMessage::ReplyMessage)
        return false;
    const QDeadlineTimer deadline(wait);
    for (;;) {
        while (m_monitor.canReadLine()) {
            const QStringList fields = QString::fromUtf8(m_monitor.readLine()).trimmed().split('\t');
            // mc, timestamp, serial, sender, destination, path, interface, member
            if (fields.size() < 8 || fields.at(0) != QLatin1String("mc"))
                continue;
            if (fields.at(5) == mark && fields.at(6) == kPeer)
                return true;
            m_calls.append({ fields.at(3), fields.at(6), fields.at(7) });
        }
        if (deadline.hasExpired() || !m_monitor.waitForReadyRead(int(deadline.remainingTime())))
            return false;
    }
}

QStringList KWalletCallLog::callsFrom(const QString &sender)
{
    if (!catchUp(kWait)) {
        qWarning("dbus-monitor did not see the calls to kwalletd5 up to now");
        return {};
    }
    QStringList members;
    for (const Call &call : std::as_const(m_calls)) {
        if (call.sender == sender && call.interface == QLatin1String("org.kde.KWallet"))
            members.append(call.member);
    }
    return members;
}
