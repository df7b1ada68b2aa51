// QtKeychain answers a locked item of the Secret Service as "not found", and
// a removal that left a locked item in place as done; the Secret Service
// itself is asked then whether an item is still held under the key, and
// whether it is locked. The same question, asked first, reads an item
// without a prompt. Where QtKeychain keeps secrets in KWallet, the quiet
// question asks KWallet whether its wallet is open instead.
#include "platform/desktop_secret_store.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMap>
#include <QTimer>

#include <QCoroSignal>

#include <qt6keychain/keychain.h>

// GLib's headers name struct members "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace {
const QString kServiceName = QStringLiteral("palimo");
const QString kSecretServiceName = QStringLiteral("org.freedesktop.secrets");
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
    , m_secretServiceWatcher(kSecretServiceName, m_bus, QDBusServiceWatcher::WatchForOwnerChange)
{
    QObject::connect(&m_secretServiceWatcher, &QDBusServiceWatcher::serviceOwnerChanged, &m_secretServiceWatcher,
        [this] { m_secretServiceReplaced = true; });
}

DesktopSecretStore::~DesktopSecretStore() = default;

QCoro::Task<SecretStore::Read> DesktopSecretStore::read(QString key)
{
    const JobResult first = co_await run(JobKind::Read, key);
    if (first.error == QKeychain::NoError)
        co_return Read { Outcome::Done, first.text };
    // An open wallet that has no entry under the key has none.
    if (first.error != QKeychain::EntryNotFound || co_await storeInterface() != SecretStoreInterface::SecretService)
        co_return Read { outcomeOf(first.error), {} };
    switch (co_await heldUnder(key)) {
    case Held::Locked:
        co_return Read { Outcome::Locked, {} };
    case Held::Unlocked: {
        // Unlocked since the read found it locked (elsewhere, say, while
        // its prompt was dismissed): an item that is held is never an
        // absent one. Read once more; an unlocked item raises no prompt.
        const JobResult again = co_await run(JobKind::Read, key);
        if (again.error == QKeychain::NoError)
            co_return Read { Outcome::Done, again.text };
        co_return Read { Outcome::Locked, {} };
    }
    case Held::Nothing:
    case Held::Unknown:
        break;
    }
    co_return Read { Outcome::Missing, {} };
}

QCoro::Task<SecretStore::Read> DesktopSecretStore::readWithoutPrompt(QString key)
{
    if (const SecretStoreInterface wallet = co_await storeInterface(); wallet != SecretStoreInterface::SecretService) {
        const Read answer = co_await readFromOpenWallet(key, wallet);
        co_return answer;
    }
    // A locked collection is not searched: KeePassXC answers a search of a
    // locked database with its unlock dialog, and lists nothing after it.
    if (co_await defaultCollectionLocked())
        co_return Read { Outcome::Locked, {} };
    // Nothing listed is no proof of absence: KeePassXC lists nothing while
    // its database is closed, or after its unlock was dismissed.
    switch (co_await heldUnder(key)) {
    case Held::Unlocked: {
        // An item of an unlocked collection is given out without a prompt,
        // read from the store each time: the value it holds now.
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

QCoro::Task<SecretStore::Outcome> DesktopSecretStore::write(QString key, QString secret)
{
    const JobResult written = co_await run(JobKind::Write, key, secret);
    co_return outcomeOf(written.error);
}

QCoro::Task<SecretStore::Outcome> DesktopSecretStore::remove(QString key)
{
    const JobResult removed = co_await run(JobKind::Remove, key);
    if (removed.error != QKeychain::NoError)
        co_return outcomeOf(removed.error);
    if (co_await storeInterface() != SecretStoreInterface::SecretService)
        co_return Outcome::Done;
    const Held left = co_await heldUnder(key);
    co_return left == Held::Locked || left == Held::Unlocked ? Outcome::Locked : Outcome::Done;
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

// Asks the Secret Service for the items with the attributes QtKeychain gives
// them ("server": the service name, "user": the key). Unknown where no Secret
// Service answers. A search needs no session, so it reaches whichever daemon
// owns the name now.
QCoro::Task<DesktopSecretStore::Held> DesktopSecretStore::heldUnder(QString key)
{
    using Attributes = QMap<QString, QString>;
    static const QMetaType registered = qDBusRegisterMetaType<Attributes>();
    Q_UNUSED(registered);
    // A call on a connection that never connected is never answered.
    if (!m_bus.isConnected())
        co_return Held::Unknown;
    QDBusMessage search = QDBusMessage::createMethodCall(kSecretServiceName, QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    search << QVariant::fromValue(
        Attributes { { QStringLiteral("server"), kServiceName }, { QStringLiteral("user"), key } });
    QDBusPendingCallWatcher watcher(m_bus.asyncCall(search));
    // An answer that is there already is still signalled, from the event loop.
    co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    const QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> reply = watcher;
    if (reply.isError())
        co_return Held::Unknown;
    if (!reply.argumentAt<1>().isEmpty())
        co_return Held::Locked;
    co_return reply.argumentAt<0>().isEmpty() ? Held::Nothing : Held::Unlocked;
}

// Whether the collection that QtKeychain writes into (the "default" alias)
// is there and locked. Reading an alias and a property raises no prompt.
QCoro::Task<bool> DesktopSecretStore::defaultCollectionLocked()
{
    if (!m_bus.isConnected())
        co_return false;
    QDBusMessage alias = QDBusMessage::createMethodCall(kSecretServiceName, QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    QDBusPendingCallWatcher named(m_bus.asyncCall(alias));
    co_await qCoro(&named, &QDBusPendingCallWatcher::finished);
    const QDBusPendingReply<QDBusObjectPath> collection = named;
    if (collection.isError() || collection.value().path() == QLatin1String("/"))
        co_return false;
    QDBusMessage locked = QDBusMessage::createMethodCall(kSecretServiceName, collection.value().path(),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    locked << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    QDBusPendingCallWatcher asked(m_bus.asyncCall(locked));
    co_await qCoro(&asked, &QDBusPendingCallWatcher::finished);
    const QDBusPendingReply<QDBusVariant> value = asked;
    co_return !value.isError() && value.value().variant().toBool();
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

// The name's current owner. Its answer comes after every signal the bus
// sent before it, so the watcher has heard of a change of owner by then.
QCoro::Task<QString> DesktopSecretStore::secretServiceOwner()
{
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("GetNameOwner"));
    ask << kSecretServiceName;
    QDBusPendingCallWatcher watcher(m_bus.asyncCall(ask));
    co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    const QDBusPendingReply<QString> owner = watcher;
    co_return owner.isError() ? QString() : owner.value();
}

QKeychain::Job *DesktopSecretStore::makeJob(JobKind kind, const QString &secret)
{
    switch (kind) {
    case JobKind::Read:
        return new QKeychain::ReadPasswordJob(kServiceName);
    case JobKind::Write: {
        auto *job = new QKeychain::WritePasswordJob(kServiceName);
        job->setTextData(secret);
        return job;
    }
    case JobKind::Remove:
        break;
    }
    return new QKeychain::DeletePasswordJob(kServiceName);
}

// Runs a job of the kind and waits for its end, one job at a time: the
// job that libsecret is busy with never loses its connection under it. The
// job deletes itself in the next turn of the event loop, after its reader is
// done with it.
QCoro::Task<DesktopSecretStore::JobResult> DesktopSecretStore::run(JobKind kind, QString key, QString secret)
{
    const bool onSecretService = co_await storeInterface() == SecretStoreInterface::SecretService;
    for (bool askedAgain = false;; askedAgain = true) {
        while (m_runningJob)
            co_await qCoro(m_runningJob.data(), &QKeychain::Job::finished);
        if (onSecretService && m_secretServiceReplaced) {
            // libsecret keeps its proxy and session of the daemon it first
            // met; the next job opens a session with the one there now.
            secret_service_disconnect();
            m_secretServiceReplaced = false;
        }
        QKeychain::Job *job = makeJob(kind, secret);
        job->setKey(key);
        job->setInsecureFallback(false);
        m_runningJob = job;
        QObject::connect(job, &QKeychain::Job::finished, &m_secretServiceWatcher, [this] { m_runningJob = nullptr; });
        // Started on the next turn, once this waits for its end: a job may end at once.
        QTimer::singleShot(0, job, &QKeychain::Job::start);
        co_await qCoro(job, &QKeychain::Job::finished);
        JobResult result { job->error(), {} };
        if (auto *reading = qobject_cast<QKeychain::ReadPasswordJob *>(job))
            result.text = reading->textData();
        const Outcome outcome = outcomeOf(result.error);
        if (!onSecretService || askedAgain || outcome != Outcome::NoAnswer || !m_bus.isConnected())
            co_return result;
        // A daemon that took the name over answers the old one's session
        // with NoSession; asked once more, the question reaches it.
        co_await secretServiceOwner();
        if (!m_secretServiceReplaced)
            co_return result;
    }
}

SecretStore &SecretStore::desktop()
{
    static DesktopSecretStore store;
    return store;
}
