#pragma once

#include <QString>

#include <QCoroTask>

#include <atomic>

// The desktop's secret store (the Secret Service of GNOME Keyring, KeePassXC
// and the like, or KWallet), one secret per key under the application's own
// service name. An operation completes when the store answers: NoAnswer when
// there is none to ask or it failed. A store that stays silent (locked
// behind a prompt, hung) leaves it pending; callers bound their wait.
class SecretStore
{
public:
    enum class Outcome { Done, Missing, NoAnswer };
    struct Read
    {
        Outcome outcome = Outcome::NoAnswer;
        QString secret; // set when Done
    };

    virtual ~SecretStore() = default;

    virtual QCoro::Task<Read> read(QString key) = 0;
    virtual QCoro::Task<Outcome> write(QString key, QString secret) = 0;
    // Missing when nothing was stored under the key.
    virtual QCoro::Task<Outcome> remove(QString key) = 0;

    // The store of the user's desktop session.
    static SecretStore &desktop();

    // True only the first time: what the store's silence means is told once a run.
    bool firstSilence() { return !m_silenceTold.exchange(true); }

private:
    std::atomic<bool> m_silenceTold { false };
};
