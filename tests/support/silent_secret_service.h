#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QDBusVirtualObject;

// A Secret Service that never answers: it owns "org.freedesktop.secrets" on
// the bus at `address` and takes every call to it without a reply, as a keyring
// daemon that hangs does. The caller's call ends only at its own time-out.
class SilentSecretService
{
public:
    explicit SilentSecretService(const QByteArray &address);
    ~SilentSecretService();
    SilentSecretService(const SilentSecretService &) = delete;
    SilentSecretService &operator=(const SilentSecretService &) = delete;

    // Whether it owns the name.
    bool isListening() const { return m_listening; }

private:
    QString m_connectionName;
    std::unique_ptr<QDBusVirtualObject> m_swallower;
    bool m_listening = false;
};
