// On the Secret Service every question goes to SecretServiceClient. Where
// QtKeychain keeps secrets in KWallet, its jobs do the work, and the quiet
// question asks KWallet whether its wallet is open.
#include "platform/desktop_secret_store.h"

#include "l10n/l10n.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>

#include <QCoroSignal>

#include <qt6keychain/keychain.h>

namespace {
const QString kServiceName = QStringLiteral("palimo");
constexpr int kKWalletProbeWait = 500; // as QtKeychain waits for kwalletd5

SecretStore::Outcome outcomeOf(int error)
{
    switch (QKeychain::Error(error)) {
    case QKeychain::NoError:
        return SecretStore::Outcome::Done;
    case QKeychain::EntryNotFound:
        return SecretStore::Outcome::Missing;
    case QKeychain::AccessDenied:
        return SecretStore::Outcome::Locked;
    default:
        return SecretStore::Outcome::NoAnswer;
    }
}

enum class Desktop { Kde4, Plasma5, Other };

Desktop kdeOf(const DesktopSessionVariables &session)
{
    if (session.kdeSessionVersion == "5")
        return Desktop::Plasma5;
    if (session.kdeSessionVersion == "4")
        return Desktop::Kde4;
    return Desktop::Other;
}

// QtKeychain's reading of the desktop, which it took from Chromium's.
Desktop desktopOf(const DesktopSessionVariables &session)
{
    const QByteArray &current = session.currentDesktop;
    if (current == "GNOME" || current == "Unity" || current == "XFCE")
        return Desktop::Other;
    if (current == "KDE")
        return kdeOf(session);
    const QByteArray &name = session.desktopSession;
    if (name == "gnome" || name.contains("xfce") || name == "xubuntu")
        return Desktop::Other;
    if (name == "kde")
        return kdeOf(session);
    if (name == "kde4")
        return Desktop::Kde4;
    if (!session.gnomeSessionId.isEmpty())
        return Desktop::Other;
    if (!session.kdeFullSession.isEmpty())
        return kdeOf(session);
    return Desktop::Other;
}

struct KWalletAddress
{
    QString service;
    QString path;
};

KWalletAddress kwalletAddress(SecretStoreInterface wallet)
{
    if (wallet == SecretStoreInterface::KWallet4)
        return { QStringLiteral("org.kde.kwalletd"), QStringLiteral("/modules/kwalletd") };
    return { QStringLiteral("org.kde.kwalletd5"), QStringLiteral("/modules/kwalletd5") };
}

QDBusMessage kwalletCall(SecretStoreInterface wallet, const QString &method)
{
    const KWalletAddress address = kwalletAddress(wallet);
    return QDBusMessage::createMethodCall(address.service, address.path, QStringLiteral("org.kde.KWallet"), method);
}
} // namespace

DesktopSessionVariables DesktopSessionVariables::fromEnvironment()
{
    return { qgetenv("XDG_CURRENT_DESKTOP"), qgetenv("DESKTOP_SESSION"), qgetenv("GNOME_DESKTOP_SESSION_ID"),
        qgetenv("KDE_FULL_SESSION"), qgetenv("KDE_SESSION_VERSION") };
}

SecretStoreInterface secretStoreInterfaceFor(const DesktopSessionVariables &session, bool kwallet5Answers)
{
    switch (desktopOf(session)) {
    case Desktop::Kde4:
        return SecretStoreInterface::KWallet4;
    case Desktop::Plasma5:
        return kwallet5Answers ? SecretStoreInterface::KWallet5 : SecretStoreInterface::SecretService;
    case Desktop::Other:
        break;
    }
    return SecretStoreInterface::SecretService;
}

bool interfaceChoiceAsksKWallet5(const DesktopSessionVariables &session)
{
    return desktopOf(session) == Desktop::Plasma5;
}

DesktopSecretStore::DesktopSecretStore(QDBusConnection bus, DesktopSessionVariables session)
    : m_bus(std::move(bus))
    , m_session(std::move(session))
    , m_secretService(m_bus)
{ }

QCoro::Task<SecretStore::Read> DesktopSecretStore::read(QString key)
{
    if (co_await storeInterface() == SecretStoreInterface::SecretService) {
        const Read answer = co_await m_secretService.read(key);
        co_return answer;
    }
    const WalletAnswer answer = co_await askWallet(WalletQuestion::Read, key);
    co_return Read { outcomeOf(answer.error), answer.text };
}

QCoro::Task<SecretStore::Read> DesktopSecretStore::readWithoutPrompt(QString key)
{
    if (const SecretStoreInterface wallet = co_await storeInterface(); wallet != SecretStoreInterface::SecretService) {
        const Read answer = co_await readFromOpenWallet(key, wallet);
        co_return answer;
    }
    const Read answer = co_await m_secretService.readWithoutPrompt(key);
    co_return answer;
}

QCoro::Task<SecretStore::Outcome> DesktopSecretStore::write(QString key, QString secret)
{
    if (co_await storeInterface() == SecretStoreInterface::SecretService) {
        const Outcome written
            = co_await m_secretService.write(key, secret, L10n::instance().texts()->secretStoreNewCollectionLabel());
        co_return written;
    }
    const WalletAnswer written = co_await askWallet(WalletQuestion::Write, key, secret);
    co_return outcomeOf(written.error);
}

QCoro::Task<SecretStore::Outcome> DesktopSecretStore::remove(QString key)
{
    if (co_await storeInterface() == SecretStoreInterface::SecretService) {
        const Outcome removed = co_await m_secretService.remove(key);
        co_return removed;
    }
    const WalletAnswer removed = co_await askWallet(WalletQuestion::Remove, key);
    co_return outcomeOf(removed.error);
}

// Chosen once, as QtKeychain chooses once per process; kwalletd5 is asked
// without blocking the event loop.
QCoro::Task<SecretStoreInterface> DesktopSecretStore::storeInterface()
{
    if (m_interface)
        co_return *m_interface;
    bool kwallet5Answers = false;
    if (interfaceChoiceAsksKWallet5(m_session) && m_bus.isConnected()) {
        QDBusPendingCallWatcher probe(m_bus.asyncCall(
            kwalletCall(SecretStoreInterface::KWallet5, QStringLiteral("networkWallet")), kKWalletProbeWait));
        co_await qCoro(&probe, &QDBusPendingCallWatcher::finished);
        kwallet5Answers = !probe.isError();
    }
    if (!m_interface)
        m_interface = secretStoreInterfaceFor(m_session, kwallet5Answers);
    co_return *m_interface;
}

// KWallet gives an entry only through a handle that opening the wallet gives,
// and opening a closed wallet asks for its password; whether it is open can
// be asked without. A closed wallet is a locked store.
QCoro::Task<SecretStore::Read> DesktopSecretStore::readFromOpenWallet(QString key, SecretStoreInterface wallet)
{
    if (!m_bus.isConnected())
        co_return Read { Outcome::NoAnswer, {} };
    QDBusPendingCallWatcher named(
        m_bus.asyncCall(kwalletCall(wallet, QStringLiteral("networkWallet")), kKWalletProbeWait * 10));
    co_await qCoro(&named, &QDBusPendingCallWatcher::finished);
    const QDBusPendingReply<QString> name = named;
    if (name.isError())
        co_return Read { Outcome::NoAnswer, {} };
    QDBusMessage isOpen = kwalletCall(wallet, QStringLiteral("isOpen"));
    isOpen << name.value();
    QDBusPendingCallWatcher asked(m_bus.asyncCall(isOpen, kKWalletProbeWait * 10));
    co_await qCoro(&asked, &QDBusPendingCallWatcher::finished);
    const QDBusPendingReply<bool> open = asked;
    if (open.isError())
        co_return Read { Outcome::NoAnswer, {} };
    if (!open.value())
        co_return Read { Outcome::Locked, {} };
    // An open wallet hands its entries out without asking for its password.
    const Read answer = co_await read(key);
    co_return answer;
}

// Runs a QtKeychain job on KWallet and waits for its end. The job deletes
// itself in the next turn of the event loop, after its reader is done with it.
QCoro::Task<DesktopSecretStore::WalletAnswer> DesktopSecretStore::askWallet(
    WalletQuestion question, QString key, QString secret)
{
    QKeychain::Job *job = nullptr;
    switch (question) {
    case WalletQuestion::Read:
        job = new QKeychain::ReadPasswordJob(kServiceName);
        break;
    case WalletQuestion::Write: {
        auto *writing = new QKeychain::WritePasswordJob(kServiceName);
        writing->setTextData(secret);
        job = writing;
        break;
    }
    case WalletQuestion::Remove:
        job = new QKeychain::DeletePasswordJob(kServiceName);
        break;
    }
    job->setKey(key);
    job->setInsecureFallback(false);
    // Started on the next turn, once this waits for its end: a job may end at once.
    QTimer::singleShot(0, job, &QKeychain::Job::start);
    co_await qCoro(job, &QKeychain::Job::finished);
    WalletAnswer answer { job->error(), {} };
    if (auto *reading = qobject_cast<QKeychain::ReadPasswordJob *>(job))
        answer.text = reading->textData();
    co_return answer;
}

SecretStore &SecretStore::desktop()
{
    static DesktopSecretStore store;
    return store;
}
