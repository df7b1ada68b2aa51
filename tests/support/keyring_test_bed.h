#pragma once

#include "support/dev_backend.h"
#include "support/keyring_daemon.h"
#include "support/private_session_bus.h"

class DrivenInstance;

#include <QByteArray>
#include <QString>

#include <memory>

// What a keyring test drives its instances against: a session bus of its own
// with a real GNOME Keyring daemon on it, which this process and every
// instance it starts use, a second bus where no keyring answers, and a
// backend.
class KeyringTestBed
{
public:
    // Starts the buses, the daemon and the backend; false, with a warning,
    // when one of them did not start.
    bool start();

    // The keyring as each test finds it: going on, and unlocked.
    bool restoreKeyring();
    // The instance's device registered, its token in the keyring, so that it
    // starts on its home window (see seedRegisteredInKeyring). The token;
    // empty when that failed.
    QString seedRegistered(const DrivenInstance &instance, const QString &groupId = {});

    KeyringDaemon &keyring() { return *m_keyring; }
    const DevBackend &backend() const { return m_backend; }
    DevBackend &backend() { return m_backend; }
    QByteArray busAddress() const { return m_bus->address(); }
    QByteArray busWithoutKeyringAddress() const { return m_busWithoutKeyring->address(); }

private:
    // Declared so that the daemon ends before the bus it is on.
    std::unique_ptr<PrivateSessionBus> m_bus;
    std::unique_ptr<PrivateSessionBus> m_busWithoutKeyring;
    std::unique_ptr<KeyringDaemon> m_keyring;
    DevBackend m_backend;
};
