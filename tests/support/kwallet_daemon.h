#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A real kwalletd5 on the session bus at `busAddress`, drawn offscreen, with
// a network wallet of its own that it opens at start without a person (as
// the login's PAM module opens it, with a key rather than a password). Its
// Secret Service API owns org.freedesktop.secrets, with the wallet as the
// collection the "default" alias names, or is off, as on a Plasma session
// that keeps it off. A test can close the wallet, quit kwalletd5 and start
// it again on the same wallet files.
class KWalletDaemon
{
public:
    enum class SecretServiceApi { On, Off };

    // The programs it needs that this machine lacks (scripts/setup installs them).
    static QStringList missingPrograms();

    KWalletDaemon(QByteArray busAddress, SecretServiceApi api);
    ~KWalletDaemon();
    KWalletDaemon(const KWalletDaemon &) = delete;
    KWalletDaemon &operator=(const KWalletDaemon &) = delete;

    // Makes the wallet the first time, starts kwalletd5 and opens the
    // wallet; with the Secret Service API, waits until its collection is
    // unlocked. False, with a warning, when it is not.
    bool start();
    // Closes the wallet as its own "Close" does; true once kwalletd5 (and
    // its collection, with the API) says it is closed.
    bool close();
    // Quits it, as its application's "quit" does, and waits until it has ended.
    bool quit();
    // Whether kwalletd5 says the wallet is open; false when it does not answer.
    bool walletOpen() const;

private:
    bool makeWallet();
    bool launch();
    bool openWallet();
    bool unlockCollection();

    QByteArray m_busAddress;
    SecretServiceApi m_api;
    QTemporaryDir m_home;
    QProcess m_daemon;
};
