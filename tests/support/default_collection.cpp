/*
 * Watches the default collection by polling over D-Bus. Each look takes two blocking calls:
 * ReadAlias turns the alias into an object path, then a property read on that path gives the lock
 * state. A failure of either call comes out as an empty path or nullopt, which the waiting loop
 * takes as "not yet" and asks again.
 */
#include "support/default_collection.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QThread>

namespace {
constexpr int kWait = 30000;
const QString kSecrets = QStringLiteral("org.freedesktop.secrets");

QDBusMessage ask(const QByteArray &busAddress, const QDBusMessage &question)
{
    // connectToBus hands back the existing connection when the name is taken, so the name carries
    // the address: two buses never share one.
    const QString name = QStringLiteral("default-collection-probe-") + QString::fromUtf8(busAddress);
    return QDBusConnection::connectToBus(QString::fromUtf8(busAddress), name).call(question, QDBus::Block, kWait);
}
} // namespace

QString defaultCollectionPath(const QByteArray &busAddress)
{
    QDBusMessage alias = QDBusMessage::createMethodCall(
        kSecrets, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias");
    alias << QStringLiteral("default");
    const QDBusMessage named = ask(busAddress, alias);
    if (named.type() != QDBusMessage::ReplyMessage || named.arguments().size() != 1)
        return {};
    const QString path = named.arguments().at(0).value<QDBusObjectPath>().path();
    // A D-Bus object path cannot be empty, so the service answers "/" when the alias names
    // nothing.
    return path == QLatin1String("/") ? QString() : path;
}

std::optional<bool> defaultCollectionLocked(const QByteArray &busAddress)
{
    const QString collection = defaultCollectionPath(busAddress);
    if (collection.isEmpty())
        return std::nullopt;
    QDBusMessage property
        = QDBusMessage::createMethodCall(kSecrets, collection, "org.freedesktop.DBus.Properties", "Get");
    property << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusMessage reply = ask(busAddress, property);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return std::nullopt;
    return reply.arguments().at(0).value<QDBusVariant>().variant().toBool();
}

bool waitForDefaultCollection(const QByteArray &busAddress, bool locked, const std::function<bool()> &stillRunning)
{
    const QDeadlineTimer deadline(kWait);
    // An empty optional equals neither true nor false, so a store that does not answer yet keeps
    // the loop going for both values of `locked`.
    while (defaultCollectionLocked(busAddress) != locked) {
        if (deadline.hasExpired() || !stillRunning())
            return false;
        QThread::msleep(50);
    }
    return true;
}
