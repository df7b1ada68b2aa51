// The desktop's secret store through QtKeychain, which talks to the Secret
// Service or KWallet over the session bus. It never falls back to a file of
// its own: where no store answers, the caller decides what to do.
#include "platform/secret_store.h"

#include <QCoroSignal>
#include <QTimer>

#include <qt6keychain/keychain.h>

namespace {
const QString kServiceName = QStringLiteral("palimo");

class DesktopSecretStore final : public SecretStore
{
public:
    QCoro::Task<Read> read(QString key) override
    {
        auto *job = new QKeychain::ReadPasswordJob(kServiceName);
        const Outcome outcome = co_await run(job, key);
        co_return Read { outcome, outcome == Outcome::Done ? job->textData() : QString() };
    }

    QCoro::Task<Outcome> write(QString key, QString secret) override
    {
        auto *job = new QKeychain::WritePasswordJob(kServiceName);
        job->setTextData(secret);
        co_return co_await run(job, key);
    }

    QCoro::Task<Outcome> remove(QString key) override
    {
        co_return co_await run(new QKeychain::DeletePasswordJob(kServiceName), key);
    }

private:
    // Runs the job and waits for its end; the job deletes itself in the next
    // turn of the event loop, after its reader is done with it.
    static QCoro::Task<Outcome> run(QKeychain::Job *job, QString key)
    {
        job->setKey(key);
        job->setInsecureFallback(false);
        // Started on the next turn, once this waits for its end: a job may end at once.
        QTimer::singleShot(0, job, &QKeychain::Job::start);
        co_await qCoro(job, &QKeychain::Job::finished);
        switch (job->error()) {
        case QKeychain::NoError:
            co_return Outcome::Done;
        case QKeychain::EntryNotFound:
            co_return Outcome::Missing;
        default:
            co_return Outcome::NoAnswer;
        }
    }
};
} // namespace

SecretStore &SecretStore::desktop()
{
    static DesktopSecretStore store;
    return store;
}
