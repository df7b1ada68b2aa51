#pragma once

#include <QByteArray>
#include <QProcess>
#include <QTemporaryDir>

// A D-Bus session bus of its own (a dbus-daemon), for the life of the object.
// With `Activation::Standard` it starts the desktop's services on demand as a
// login session's bus does (a call to the Secret Service starts GNOME
// Keyring); with `Activation::None` a name that nobody owns stays unowned.
// What it starts gets no display, so a keyring's prompt cannot be shown and
// counts as dismissed.
class PrivateSessionBus
{
public:
    enum class Activation { Standard, None };

    explicit PrivateSessionBus(Activation activation = Activation::Standard);
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus &) = delete;
    PrivateSessionBus &operator=(const PrivateSessionBus &) = delete;

    // Empty when the daemon did not start.
    const QByteArray &address() const { return m_address; }
    // Makes it the session bus of this process and of what it starts, on no
    // desktop (no desktop's variables). Qt and QtKeychain read both once, at
    // their first use.
    void becomeSessionBusOnNoDesktop() const;

private:
    QTemporaryDir m_config;
    QProcess m_daemon;
    QByteArray m_address;
};
