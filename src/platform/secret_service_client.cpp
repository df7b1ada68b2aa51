#include "platform/secret_service_client.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMap>

#include <QCoroSignal>

#include <limits>
#include <optional>

// Named as well as internal: a unity build puts this file beside others.
namespace secret_service {
namespace {
const QString kServiceName = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kCollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kItemInterface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kSessionInterface = QStringLiteral("org.freedesktop.Secret.Session");
const QString kPromptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
// The path the Secret Service answers for "no object" and "no prompt".
const QString kNoObject = QStringLiteral("/");
const QString kApplication = QStringLiteral("palimo");
// KeePassXC holds a search of its locked database until its unlock dialog
// ends, however long a person takes; the caller bounds its wait.
constexpr int kUntilAnswered = std::numeric_limits<int>::max();

using Attributes = QMap<QString, QString>;
using ObjectPaths = QList<QDBusObjectPath>;
using Outcome = SecretStore::Outcome;

// A secret as the Secret Service carries it: (oayays).
struct TransferredSecret
{
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};
} // namespace
} // namespace secret_service

Q_DECLARE_METATYPE(secret_service::TransferredSecret)

namespace secret_service {
namespace {
QDBusArgument &operator<<(QDBusArgument &argument, const TransferredSecret &secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, TransferredSecret &secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<Attributes>();
        qDBusRegisterMetaType<TransferredSecret>();
        return true;
    }();
    Q_UNUSED(registered);
}

Attributes attributesOf(const QString &key)
{
    return { { QStringLiteral("user"), key }, { QStringLiteral("server"), kApplication } };
}

QDBusMessage serviceCall(const QString &method)
{
    return QDBusMessage::createMethodCall(kServiceName, kServicePath, kServiceInterface, method);
}

// Asks and waits for the answer, which is signalled from the event loop even
// where it is there already. A connection that never connected answers at
// once instead of never.
QCoro::Task<QDBusPendingCall> ask(QDBusConnection bus, QDBusMessage question, int timeout = -1)
{
    if (!bus.isConnected())
        co_return QDBusPendingCall::fromError(QDBusError(QDBusError::Disconnected, QStringLiteral("no session bus")));
    QDBusPendingCallWatcher watcher(bus.asyncCall(question, timeout));
    co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    co_return watcher;
}

Outcome outcomeOfError(const QDBusError &error)
{
    if (error.name() == QLatin1String("org.freedesktop.Secret.Error.IsLocked"))
        return Outcome::Locked;
    if (error.name() == QLatin1String("org.freedesktop.Secret.Error.NoSuchObject"))
        return Outcome::Missing;
    return Outcome::NoAnswer;
}

// How a prompt ended: completed, with the result it carries; dismissed by
// the person or the store; or without an end, as its daemon left the bus.
enum class PromptEnd { Completed, Dismissed, Gone };
struct Prompted
{
    PromptEnd end = PromptEnd::Gone;
    QDBusVariant result;
};

// Hears a prompt's Completed signal, and the departure of the daemon that
// showed it, which would otherwise leave the question waiting for ever.
class PromptWatch : public QObject
{
    Q_OBJECT

public:
    // QtDBus drops the signal's connection as the watch ends.
    PromptWatch(QDBusConnection bus, const QString &prompt)
        : m_owner(kServiceName, bus, QDBusServiceWatcher::WatchForOwnerChange)
    {
        bus.connect(kServiceName, prompt, kPromptInterface, QStringLiteral("Completed"), this,
            SLOT(complete(bool, QDBusVariant)));
        connect(&m_owner, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { end({ PromptEnd::Gone, {} }); });
    }

    const std::optional<Prompted> &ending() const { return m_ending; }
    void end(Prompted ending)
    {
        if (m_ending)
            return;
        m_ending = std::move(ending);
        emit ended();
    }

signals:
    void ended();

private slots:
    void complete(bool dismissed, const QDBusVariant &result)
    {
        end({ dismissed ? PromptEnd::Dismissed : PromptEnd::Completed, result });
    }

private:
    QDBusServiceWatcher m_owner;
    std::optional<Prompted> m_ending;
};

// Shows the prompt a call answered with (no window of ours to stand on) and
// waits for its end. "/" is no prompt: the call is done.
QCoro::Task<Prompted> prompted(QDBusConnection bus, QDBusObjectPath prompt)
{
    if (prompt.path() == kNoObject)
        co_return Prompted { PromptEnd::Completed, {} };
    PromptWatch watch(bus, prompt.path());
    QDBusMessage show
        = QDBusMessage::createMethodCall(kServiceName, prompt.path(), kPromptInterface, QStringLiteral("Prompt"));
    show << QString();
    const QDBusPendingCall shown = co_await ask(bus, show);
    if (shown.isError())
        co_return Prompted {};
    if (!watch.ending())
        co_await qCoro(&watch, &PromptWatch::ended);
    co_return *watch.ending();
}

// A prompt dismissed keeps the store locked; one whose daemon left gives no answer.
Outcome outcomeOf(PromptEnd end)
{
    switch (end) {
    case PromptEnd::Completed:
        return Outcome::Done;
    case PromptEnd::Dismissed:
        return Outcome::Locked;
    case PromptEnd::Gone:
        break;
    }
    return Outcome::NoAnswer;
}

ObjectPaths pathsIn(const QDBusVariant &result)
{
    return qdbus_cast<ObjectPaths>(result.variant());
}

// A session in which secrets travel, closed once its holder ends.
class TransferSession
{
public:
    static QCoro::Task<TransferSession> open(QDBusConnection bus)
    {
        QDBusMessage open = serviceCall(QStringLiteral("OpenSession"));
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        const QDBusPendingReply<QDBusVariant, QDBusObjectPath> opened = co_await ask(bus, open);
        if (opened.isError())
            co_return TransferSession(bus, {});
        co_return TransferSession(bus, opened.argumentAt<1>());
    }
    TransferSession(TransferSession &&other) noexcept
        : m_bus(other.m_bus)
        , m_path(std::exchange(other.m_path, {}))
    { }
    TransferSession &operator=(TransferSession &&) = delete;
    ~TransferSession()
    {
        if (isOpen())
            m_bus.send(QDBusMessage::createMethodCall(
                kServiceName, m_path.path(), kSessionInterface, QStringLiteral("Close")));
    }

    bool isOpen() const { return !m_path.path().isEmpty() && m_path.path() != kNoObject; }
    const QDBusObjectPath &path() const { return m_path; }

private:
    TransferSession(QDBusConnection bus, QDBusObjectPath path)
        : m_bus(std::move(bus))
        , m_path(std::move(path))
    { }

    QDBusConnection m_bus;
    QDBusObjectPath m_path;
};

QCoro::Task<SecretStore::Read> secretOf(QDBusConnection bus, QDBusObjectPath item)
{
    const TransferSession session = co_await TransferSession::open(bus);
    if (!session.isOpen())
        co_return SecretStore::Read { Outcome::NoAnswer, {} };
    QDBusMessage get
        = QDBusMessage::createMethodCall(kServiceName, item.path(), kItemInterface, QStringLiteral("GetSecret"));
    get << QVariant::fromValue(session.path());
    const QDBusPendingReply<TransferredSecret> secret = co_await ask(bus, get);
    if (secret.isError())
        co_return SecretStore::Read { outcomeOfError(secret.error()), {} };
    co_return SecretStore::Read { Outcome::Done, QString::fromUtf8(secret.value().value) };
}

struct Found
{
    bool answered = false;
    ObjectPaths unlocked;
    ObjectPaths locked;
};

QCoro::Task<Found> itemsUnder(QDBusConnection bus, QString key, int timeout = -1)
{
    QDBusMessage search = serviceCall(QStringLiteral("SearchItems"));
    search << QVariant::fromValue(attributesOf(key));
    const QDBusPendingReply<ObjectPaths, ObjectPaths> found = co_await ask(bus, search, timeout);
    if (found.isError())
        co_return Found {};
    co_return Found { true, found.argumentAt<0>(), found.argumentAt<1>() };
}

// Unlocks the objects through the store's prompt where it asks for one:
// Done with those now unlocked, Locked where the prompt was dismissed.
struct Unlocked
{
    Outcome outcome = Outcome::NoAnswer;
    ObjectPaths objects;
};

QCoro::Task<Unlocked> unlock(QDBusConnection bus, ObjectPaths objects)
{
    QDBusMessage unlock = serviceCall(QStringLiteral("Unlock"));
    unlock << QVariant::fromValue(objects);
    const QDBusPendingReply<ObjectPaths, QDBusObjectPath> asked = co_await ask(bus, unlock);
    if (asked.isError())
        co_return Unlocked { outcomeOfError(asked.error()), {} };
    if (asked.argumentAt<1>().path() == kNoObject)
        co_return Unlocked { Outcome::Done, asked.argumentAt<0>() };
    const Prompted prompt = co_await prompted(bus, asked.argumentAt<1>());
    if (prompt.end != PromptEnd::Completed)
        co_return Unlocked { outcomeOf(prompt.end), {} };
    co_return Unlocked { Outcome::Done, asked.argumentAt<0>() + pathsIn(prompt.result) };
}

// The collection the "default" alias names: "/" where none does, nothing
// where the store does not answer. Reading an alias raises no prompt.
QCoro::Task<std::optional<QDBusObjectPath>> defaultCollection(QDBusConnection bus)
{
    QDBusMessage read = serviceCall(QStringLiteral("ReadAlias"));
    read << QStringLiteral("default");
    const QDBusPendingReply<QDBusObjectPath> collection = co_await ask(bus, read);
    if (collection.isError())
        co_return std::nullopt;
    co_return collection.value();
}

// Whether the collection says it is locked; nothing where it does not answer.
QCoro::Task<std::optional<bool>> isLocked(QDBusConnection bus, QDBusObjectPath collection)
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        kServiceName, collection.path(), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kCollectionInterface << QStringLiteral("Locked");
    const QDBusPendingReply<QDBusVariant> locked = co_await ask(bus, get);
    if (locked.isError())
        co_return std::nullopt;
    co_return locked.value().variant().toBool();
}

// Makes the collection the "default" alias names, as the store's own prompt
// asks (GNOME Keyring asks for the new keyring's password).
QCoro::Task<std::optional<QDBusObjectPath>> makeDefaultCollection(QDBusConnection bus, QString label)
{
    QDBusMessage create = serviceCall(QStringLiteral("CreateCollection"));
    create << QVariantMap { { kCollectionInterface + QStringLiteral(".Label"), label } } << QStringLiteral("default");
    const QDBusPendingReply<QDBusObjectPath, QDBusObjectPath> created = co_await ask(bus, create);
    if (created.isError())
        co_return std::nullopt;
    if (created.argumentAt<0>().path() != kNoObject)
        co_return created.argumentAt<0>();
    const Prompted prompt = co_await prompted(bus, created.argumentAt<1>());
    if (prompt.end != PromptEnd::Completed)
        co_return std::nullopt;
    co_return qdbus_cast<QDBusObjectPath>(prompt.result.variant());
}

// The default collection, unlocked, made where there is none.
struct Destination
{
    Outcome outcome = Outcome::NoAnswer;
    QDBusObjectPath collection;
};

QCoro::Task<Destination> unlockedDefaultCollection(QDBusConnection bus, QString newCollectionLabel)
{
    std::optional<QDBusObjectPath> collection = co_await defaultCollection(bus);
    if (!collection)
        co_return Destination {};
    if (collection->path() == kNoObject) {
        collection = co_await makeDefaultCollection(bus, newCollectionLabel);
        if (!collection || collection->path() == kNoObject)
            co_return Destination { Outcome::Locked, {} };
    }
    // Unlocking an unlocked collection raises no prompt; one that does not
    // say whether it is locked is asked to unlock.
    const std::optional<bool> locked = co_await isLocked(bus, *collection);
    if (locked == false)
        co_return Destination { Outcome::Done, *collection };
    const ObjectPaths collections { *collection };
    const Unlocked unlocked = co_await unlock(bus, collections);
    if (unlocked.outcome != Outcome::Done)
        co_return Destination { unlocked.outcome, {} };
    if (!unlocked.objects.contains(*collection))
        co_return Destination { Outcome::Locked, {} };
    co_return Destination { Outcome::Done, *collection };
}
} // namespace
} // namespace secret_service

SecretServiceClient::SecretServiceClient(QDBusConnection bus)
    : m_bus(std::move(bus))
{
    using namespace secret_service;
    registerTypes();
}

QCoro::Task<SecretStore::Read> SecretServiceClient::read(QString key) const
{
    using namespace secret_service;
    const QDBusConnection bus = m_bus;
    const Found found = co_await itemsUnder(bus, key, kUntilAnswered);
    if (!found.answered)
        co_return SecretStore::Read { Outcome::NoAnswer, {} };
    if (!found.unlocked.isEmpty()) {
        const SecretStore::Read secret = co_await secretOf(bus, found.unlocked.first());
        co_return secret;
    }
    if (found.locked.isEmpty())
        co_return SecretStore::Read { Outcome::Missing, {} };
    const Unlocked unlocked = co_await unlock(bus, found.locked);
    if (unlocked.outcome != Outcome::Done)
        co_return SecretStore::Read { unlocked.outcome, {} };
    if (unlocked.objects.isEmpty())
        co_return SecretStore::Read { Outcome::Locked, {} };
    const SecretStore::Read secret = co_await secretOf(bus, unlocked.objects.first());
    co_return secret;
}

QCoro::Task<SecretStore::Read> SecretServiceClient::readWithoutPrompt(QString key) const
{
    using namespace secret_service;
    const QDBusConnection bus = m_bus;
    const std::optional<QDBusObjectPath> collection = co_await defaultCollection(bus);
    if (collection && collection->path() != kNoObject) {
        const std::optional<bool> locked = co_await isLocked(bus, *collection);
        if (locked == true)
            co_return SecretStore::Read { Outcome::Locked, {} };
    }
    // Nothing listed is no proof of absence: KeePassXC lists nothing while
    // its database is closed, or after its unlock was dismissed.
    const Found found = co_await itemsUnder(bus, key);
    if (!found.answered)
        co_return SecretStore::Read { Outcome::NoAnswer, {} };
    if (!found.unlocked.isEmpty()) {
        // Given out without a prompt, read from the store each time: the value it holds now.
        const SecretStore::Read secret = co_await secretOf(bus, found.unlocked.first());
        co_return secret;
    }
    co_return SecretStore::Read { found.locked.isEmpty() ? Outcome::Missing : Outcome::Locked, {} };
}

QCoro::Task<SecretStore::Outcome> SecretServiceClient::write(
    QString key, QString secret, QString newCollectionLabel) const
{
    using namespace secret_service;
    const QDBusConnection bus = m_bus;
    const Destination destination = co_await unlockedDefaultCollection(bus, newCollectionLabel);
    if (destination.outcome != Outcome::Done)
        co_return destination.outcome;
    const TransferSession session = co_await TransferSession::open(bus);
    if (!session.isOpen())
        co_return Outcome::NoAnswer;
    // The attributes QtKeychain gives a text, without the schema's name:
    // a replacing write matches the items that hold these attributes, with
    // or without the name libsecret added to them.
    Attributes attributes = attributesOf(key);
    attributes.insert(QStringLiteral("type"), QStringLiteral("plaintext"));
    const QVariantMap properties { { kItemInterface + QStringLiteral(".Label"), kApplication },
        { kItemInterface + QStringLiteral(".Attributes"), QVariant::fromValue(attributes) } };
    QDBusMessage create = QDBusMessage::createMethodCall(
        kServiceName, destination.collection.path(), kCollectionInterface, QStringLiteral("CreateItem"));
    create << properties
           << QVariant::fromValue(
                  TransferredSecret { session.path(), {}, secret.toUtf8(), QStringLiteral("text/plain") })
           << true;
    const QDBusPendingReply<QDBusObjectPath, QDBusObjectPath> created = co_await ask(bus, create);
    if (created.isError())
        co_return outcomeOfError(created.error());
    if (created.argumentAt<0>().path() != kNoObject)
        co_return Outcome::Done;
    const Prompted prompt = co_await prompted(bus, created.argumentAt<1>());
    if (prompt.end != PromptEnd::Completed)
        co_return outcomeOf(prompt.end);
    // Its result is the item made, "/" where none was.
    const QString item = qdbus_cast<QDBusObjectPath>(prompt.result.variant()).path();
    co_return item.isEmpty() || item == kNoObject ? Outcome::NoAnswer : Outcome::Done;
}

QCoro::Task<SecretStore::Outcome> SecretServiceClient::remove(QString key) const
{
    using namespace secret_service;
    const QDBusConnection bus = m_bus;
    const Found found = co_await itemsUnder(bus, key);
    if (!found.answered)
        co_return Outcome::NoAnswer;
    ObjectPaths items = found.unlocked;
    if (!found.locked.isEmpty()) {
        const Unlocked unlocked = co_await unlock(bus, found.locked);
        if (unlocked.outcome != Outcome::Done)
            co_return unlocked.outcome;
        items += unlocked.objects;
    }
    for (const QDBusObjectPath &item : std::as_const(items)) {
        const QDBusPendingReply<QDBusObjectPath> deleted = co_await ask(
            bus, QDBusMessage::createMethodCall(kServiceName, item.path(), kItemInterface, QStringLiteral("Delete")));
        if (deleted.isError()) {
            // One gone since the search is as good as removed.
            if (const Outcome outcome = outcomeOfError(deleted.error()); outcome != Outcome::Missing)
                co_return outcome;
            continue;
        }
        const Prompted prompt = co_await prompted(bus, deleted.value());
        if (prompt.end != PromptEnd::Completed)
            co_return outcomeOf(prompt.end);
    }
    // An item left in place (one still locked, say) is still held.
    const Found left = co_await itemsUnder(bus, key);
    if (!left.answered)
        co_return Outcome::NoAnswer;
    co_return left.unlocked.isEmpty() && left.locked.isEmpty() ? Outcome::Done : Outcome::Locked;
}

#include "secret_service_client.moc"
