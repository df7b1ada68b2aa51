// The desktop's secret store through QtKeychain, which talks to the Secret
// Service or KWallet over the session bus. It never falls back to a file of
// its own: where no store answers, the caller decides what to do.
//
// QtKeychain answers a locked item as "not found", and a removal that left a
// locked item in place as done; the Secret Service itself is asked then
// whether an item is still held under the key, and whether it is locked. The
// same question, asked first, reads an item without a prompt.
#include "platform/secret_store.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMap>
#include <QTimer>

#include <QCoroSignal>

#include <qt6keychain/keychain.h>

namespace {
const QString kServiceName = QStringLiteral("palimo");

// What the Secret Service holds under a key of this application.
enum class Held { Nothing, Unlocked, Locked, Unknown };

// Asks the Secret Service for the items with the attributes QtKeychain gives
// them ("server": the service name, "user": the key). Unknown where no Secret
// Service answers (a KWallet desktop, say).
QCoro::Task<Held> heldUnder(QString key)
{
    using Attributes = QMap<QString, QString>;
    static const QMetaType registered = qDBusRegisterMetaType<Attributes>();
    Q_UNUSED(registered);
    QDBusMessage search = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
        QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service"),
        QStringLiteral("SearchItems"));
    search << QVariant::fromValue(
        Attributes { { QStringLiteral("server"), kServiceName }, { QStringLiteral("user"), key } });
    QDBusPendingCallWatcher watcher(QDBusConnection::sessionBus().asyncCall(search));
    // An answer that is there already is still signalled, from the event loop.
    co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    const QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> reply = watcher;
    if (reply.isError())
        co_return Held::Unknown;
    if (!reply.argumentAt<1>().isEmpty())
        co_return Held::Locked;
    co_return reply.argumentAt<0>().isEmpty() ? Held::Nothing : Held::Unlocked;
}

class DesktopSecretStore final : public SecretStore
{
public:
    QCoro::Task<Read> read(QString key) override
    {
        auto *job = new QKeychain::ReadPasswordJob(kServiceName);
        const QKeychain::Error error = co_await run(job, key);
        if (error == QKeychain::NoError)
            co_return Read { Outcome::Done, job->textData() };
        if (error != QKeychain::EntryNotFound)
            co_return Read { outcomeOf(error), {} };
        switch (co_await heldUnder(key)) {
        case Held::Locked:
            co_return Read { Outcome::Locked, {} };
        case Held::Unlocked: {
            // Unlocked since the read found it locked (elsewhere, say, while
            // its prompt was dismissed): an item that is held is never an
            // absent one. Read once more; an unlocked item raises no prompt.
            auto *again = new QKeychain::ReadPasswordJob(kServiceName);
            if (co_await run(again, key) == QKeychain::NoError)
                co_return Read { Outcome::Done, again->textData() };
            co_return Read { Outcome::Locked, {} };
        }
        case Held::Nothing:
        case Held::Unknown:
            break;
        }
        co_return Read { Outcome::Missing, {} };
    }

    QCoro::Task<Read> readWithoutPrompt(QString key) override
    {
        const Held held = co_await heldUnder(key);
        switch (held) {
        case Held::Unlocked: {
            // An item of an unlocked collection is given out without a prompt.
            const Read answer = co_await read(key);
            co_return answer;
        }
        case Held::Locked:
            co_return Read { Outcome::Locked, {} };
        case Held::Nothing:
            co_return Read { Outcome::Missing, {} };
        case Held::Unknown:
            break;
        }
        co_return Read { Outcome::NoAnswer, {} };
    }

    QCoro::Task<Outcome> write(QString key, QString secret) override
    {
        auto *job = new QKeychain::WritePasswordJob(kServiceName);
        job->setTextData(secret);
        co_return outcomeOf(co_await run(job, key));
    }

    QCoro::Task<Outcome> remove(QString key) override
    {
        const QKeychain::Error error = co_await run(new QKeychain::DeletePasswordJob(kServiceName), key);
        if (error != QKeychain::NoError)
            co_return outcomeOf(error);
        const Held left = co_await heldUnder(key);
        co_return left == Held::Locked || left == Held::Unlocked ? Outcome::Locked : Outcome::Done;
    }

private:
    static Outcome outcomeOf(QKeychain::Error error)
    {
        switch (error) {
        case QKeychain::NoError:
            return Outcome::Done;
        case QKeychain::EntryNotFound:
            return Outcome::Missing;
        case QKeychain::AccessDenied:
            return Outcome::Locked;
        default:
            return Outcome::NoAnswer;
        }
    }

    // Runs the job and waits for its end; the job deletes itself in the next
    // turn of the event loop, after its reader is done with it.
    static QCoro::Task<QKeychain::Error> run(QKeychain::Job *job, QString key)
    {
        job->setKey(key);
        job->setInsecureFallback(false);
        // Started on the next turn, once this waits for its end: a job may end at once.
        QTimer::singleShot(0, job, &QKeychain::Job::start);
        co_await qCoro(job, &QKeychain::Job::finished);
        co_return job->error();
    }
};
} // namespace

SecretStore &SecretStore::desktop()
{
    static DesktopSecretStore store;
    return store;
}
