#pragma once

#include <QByteArray>
#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A real GNOME Keyring daemon (its Secret Service only) on the session bus at
// `busAddress`, with a login keyring of its own, created and unlocked at
// start, that a test can lock and unlock, stop (SIGSTOP: a daemon that hangs)
// and let go on again, kill, and start again on the same keyring.
class KeyringDaemon
{
public:
    // The programs a keyring test needs that this machine lacks (scripts/setup installs them).
    static QStringList missingPrograms();

    explicit KeyringDaemon(QByteArray busAddress);
    ~KeyringDaemon();
    KeyringDaemon(const KeyringDaemon &) = delete;
    KeyringDaemon &operator=(const KeyringDaemon &) = delete;

    // Starts the daemon and waits until it owns the Secret Service's name;
    // false, with a warning, when it does not.
    bool start();

    bool lock();
    bool unlock();
    void stop();
    void resume();
    // Ends it as a crash does (SIGKILL), and waits until it has ended.
    bool kill();

    // The keyring's items of the application, found as the README says:
    // each one's key (the instance's data directory) and secret. Only what
    // an unlocked keyring shows.
    QHash<QString, QString> storedSecrets() const;
    // Stores a secret under the application's attributes, as it stores its own.
    bool storeSecret(const QString &key, const QString &secret) const;

private:
    QByteArray m_busAddress;
    QTemporaryDir m_home;
    QProcess m_daemon;
};
