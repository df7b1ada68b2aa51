/*
 * Takes the Secret Service's name on a bus and accepts calls without replying. The object is
 * registered before the name, so whoever sees the name owned already reaches the swallower.
 */
#include "support/silent_secret_service.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>

namespace {
class Swallower final : public QDBusVirtualObject
{
public:
    QString introspect(const QString &) const override { return {}; }
    // Handled, so the connection sends no error either; and never answered.
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override { return true; }
};
} // namespace

SilentSecretService::SilentSecretService(const QByteArray &address)
    : m_connectionName(QStringLiteral("silent-secret-service"))
    , m_swallower(std::make_unique<Swallower>())
{
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(address), m_connectionName);
    m_listening = bus.isConnected()
        && bus.registerVirtualObject(QStringLiteral("/"), m_swallower.get(), QDBusConnection::SubPath)
        && bus.registerService(QStringLiteral("org.freedesktop.secrets"));
}

SilentSecretService::~SilentSecretService()
{
    // Runs before the members are destroyed, so the connection is closed while the swallower it
    // points to still exists.
    QDBusConnection::disconnectFromBus(m_connectionName);
}
