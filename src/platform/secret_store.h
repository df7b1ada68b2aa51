#pragma once

#include <QString>

#include <QCoroTask>

// The desktop's secret store (the Secret Service of GNOME Keyring, KeePassXC
// and the like, or KWallet), one secret per key under the application's own
// service name. An operation completes when the store answers: Locked when
// the store holds the item but keeps it locked (its unlock prompt was
// dismissed or could not be shown), NoAnswer when there is no store to ask or
// it failed. A store that stays silent (a prompt left open, a daemon that
// hangs) leaves the operation pending; callers bound their wait.
class SecretStore
{
public:
    enum class Outcome { Done, Missing, Locked, NoAnswer };
    struct Read
    {
        Outcome outcome = Outcome::NoAnswer;
        QString secret; // set when Done
    };

    virtual ~SecretStore() = default;

    // A locked item is unlocked first, through the store's own prompt.
    virtual QCoro::Task<Read> read(QString key) = 0;
    // Reads without ever raising a prompt: a locked item is Locked. NoAnswer
    // where the store cannot tell without asking the person (KWallet, say).
    virtual QCoro::Task<Read> readWithoutPrompt(QString key) = 0;
    virtual QCoro::Task<Outcome> write(QString key, QString secret) = 0;
    // Done only once no item is left under the key; Missing when there was none.
    virtual QCoro::Task<Outcome> remove(QString key) = 0;

    // The store of the user's desktop session.
    static SecretStore &desktop();
};
