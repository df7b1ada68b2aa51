/*
 * Builds the test bed in order of dependence: the programs, both buses, the keyring daemon on the
 * first bus, and the backend last. The other methods dereference what start() creates, so they
 * must come after it.
 */
#include "support/keyring_test_bed.h"

#include "support/keyring_devices.h"

#include <QtDebug>

bool KeyringTestBed::start()
{
    if (const QStringList missing = KeyringDaemon::missingPrograms(); !missing.isEmpty()) {
        qWarning("%s missing: scripts/setup installs them", qPrintable(missing.join(", ")));
        return false;
    }
    m_bus = std::make_unique<PrivateSessionBus>();
    m_busWithoutKeyring = std::make_unique<PrivateSessionBus>(PrivateSessionBus::Activation::None);
    // The bus constructor returns no result, so an empty address is the sign that it failed.
    if (m_bus->address().isEmpty() || m_busWithoutKeyring->address().isEmpty()) {
        qWarning("dbus-daemon did not start a session bus");
        return false;
    }
    // Everything of this process and of the instances it starts uses this bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus->address());
    m_keyring = std::make_unique<KeyringDaemon>(m_bus->address());
    return m_keyring->start() && m_backend.start();
}

bool KeyringTestBed::restoreKeyring()
{
    // A daemon held by stop() cannot answer an unlock, so it has to go on first.
    m_keyring->resume();
    return m_keyring->unlock();
}

QString KeyringTestBed::seedRegistered(const DrivenInstance &instance, const QString &groupId)
{
    return seedRegisteredInKeyring(m_backend, *m_keyring, instance, groupId);
}
