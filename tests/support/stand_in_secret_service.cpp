/*
 * Plays a Secret Service on a test's bus, with items, sessions and prompts held in memory.
 * StandInSecretService owns the bus connection and the test's controls, while its Daemon receives
 * the calls in handleMessage() and replies from the same state. A client opens a session, then
 * searches, reads or creates items with it; on a locked store it is handed a prompt, whose outcome
 * comes later as a signal. The daemon object stays through goAway() and start(), which is how
 * items survive a restart while sessions are lost. Both sides take the daemon's lock, since they
 * run on different threads.
 */
#include "support/stand_in_secret_service.h"

#include "support/service_secret.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <utility>

namespace {
using Attributes = QMap<QString, QString>;

const QString kName = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kCollectionPath = QStringLiteral("/org/freedesktop/secrets/collection/login");
const QString kDefaultAliasPath = QStringLiteral("/org/freedesktop/secrets/aliases/default");
const QString kSessionPrefix = QStringLiteral("/org/freedesktop/secrets/session/");
const QString kPromptPrefix = QStringLiteral("/org/freedesktop/secrets/prompt/");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kCollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kItemInterface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kSessionInterface = QStringLiteral("org.freedesktop.Secret.Session");
const QString kPromptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// The path "/" stands for no object: no prompt is needed, no item was made, or no collection
// exists.
const QString kNoPrompt = QStringLiteral("/");

using Secrets = QMap<QDBusObjectPath, ServiceSecret>;

QVariant pathValue(const QString &path)
{
    // Wrapped as an object path, since a plain QString would go out as a string and not match the
    // signature a client expects.
    return QVariant::fromValue(QDBusObjectPath(path));
}

QVariant pathsValue(const QStringList &paths)
{
    QList<QDBusObjectPath> list;
    for (const QString &path : paths)
        list.append(QDBusObjectPath(path));
    // The list keeps its element type even when empty, so an empty answer is still an array of
    // object paths.
    return QVariant::fromValue(list);
}

// The attributes an item is replaced by, less the schema's name that
// libsecret adds to what it stores.
Attributes withoutSchema(Attributes attributes)
{
    attributes.remove(QStringLiteral("xdg:schema"));
    return attributes;
}

QStringList pathsOf(const QVariant &argument)
{
    // An argument the caller left out gives an empty list.
    QStringList paths;
    for (const QDBusObjectPath &path : qdbus_cast<QList<QDBusObjectPath>>(argument))
        paths.append(path.path());
    return paths;
}
} // namespace

// Stands outside the anonymous namespace because the macro specialises a Qt template, and before
// Daemon, whose constructor registers the type.
Q_DECLARE_METATYPE(Secrets)

// The daemon: its items outlive a connection (a restarted store keeps them),
// its sessions do not. Calls come on the bus connection's own thread, so its
// state is behind a lock.
class StandInSecretService::Daemon final : public QDBusVirtualObject
{
public:
    Daemon()
    {
        // Qt can write these types to the bus and read them from it only once they are registered,
        // so this comes before the first call. Registering again for a further daemon does no
        // harm.
        qDBusRegisterMetaType<Attributes>();
        qDBusRegisterMetaType<ServiceSecret>();
        qDBusRegisterMetaType<Secrets>();
    }

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        // Held for the whole call, so a test's setter takes effect between two calls and not in
        // the middle of one.
        QMutexLocker lock(&m_lock);
        // Holding goes before garbling and answering. A held call stays without a reply even after
        // the holding ends: the list is there to be counted, and forgetSessions() empties it.
        if (m_holding == Holding::Questions) {
            m_held.append(message);
            return true;
        }
        // Sends a string and an unsigned number whatever the method should return, and leaves the
        // state untouched. "Completed" is a signal's name, so that setting takes effect where the
        // prompt's result is built.
        if (message.member() == m_garbled) {
            connection.send(message.createReply({ QStringLiteral("garbled"), 42U }));
            return true;
        }
        answer(message, connection);
        // True also when answer() sent an error: the message has had its reply, and Qt must not
        // add one.
        return true;
    }

    void forgetSessions()
    {
        // The items, the prompts and the id counter stay. A client that goes on with a session
        // from before is then told NoSession.
        QMutexLocker lock(&m_lock);
        m_sessions.clear();
        m_held.clear();
    }

    // Not recursive: handleMessage() and the methods of StandInSecretService take it, and the
    // private methods below run with it held, so they must not lock it again.
    QMutex m_lock;
    Behaviour m_behaviour = Behaviour::Open;
    Holding m_holding = Holding::Nothing;
    PromptAnswer m_promptAnswer = PromptAnswer::Dismissed;
    int m_promptsShown = 0;
    // What each unlock prompt unlocks once accepted.
    QMap<QString, QStringList> m_promptObjects;
    // The prompts that make the collection, and the label it was asked for.
    QSet<QString> m_creationPrompts;
    QString m_newCollectionLabel;
    // The method it answers with values of the wrong types, or the prompt
    // result it garbles ("Completed").
    QString m_garbled;
    // Matters only for UnlistedOnceDismissed, where a dismissed prompt sets it and the items
    // vanish from searches; setBehaviour() and clear() reset it.
    bool m_dismissed = false;
    struct Item
    {
        Attributes attributes;
        QByteArray secret;
    };
    // Keyed by object path and so ordered as text: an item whose path ends in "/10" is listed
    // before one that ends in "/2".
    QMap<QString, Item> m_items;
    QSet<QString> m_sessions;
    QList<QDBusMessage> m_held;
    int m_noSessionAnswers = 0;
    // One counter for sessions, prompts and items, never set back, so a path is not given out
    // twice in the life of the daemon. A first session, prompt and item would end in 1, 2 and 3.
    int m_lastId = 0;

private:
    bool isLocked() const
    {
        // Closed is not among them: such a store has no collection at all, so there is nothing to
        // unlock.
        return m_behaviour == Behaviour::LockedListed || m_behaviour == Behaviour::LockedUnlisted
            || m_behaviour == Behaviour::UnlistedOnceDismissed;
    }
    // What a search lists: nothing of a closed store, nor of a locked one that hides its items.
    bool lists() const
    {
        if (m_behaviour == Behaviour::Closed || m_behaviour == Behaviour::LockedUnlisted)
            return false;
        // UnlistedOnceDismissed lists its items, as locked ones, until a prompt is dismissed, and
        // nothing after that.
        return m_behaviour != Behaviour::UnlistedOnceDismissed || !m_dismissed;
    }
    bool isCollection(const QString &path) const
    {
        // The one collection answers under its own path and under the default alias. While the
        // store is closed neither exists, and a method call to them ends in UnknownMethod.
        return m_behaviour != Behaviour::Closed && (path == kCollectionPath || path == kDefaultAliasPath);
    }
    QString newPath(const QString &prefix) { return prefix + QString::number(++m_lastId); }

    QStringList matching(const Attributes &wanted) const
    {
        // An item matches when it holds every wanted pair; attributes it has beyond those do not
        // count against it. Asking for a user alone thus finds the items of that user whatever
        // their type, and asking for nothing finds all of them.
        QStringList paths;
        for (auto item = m_items.cbegin(); item != m_items.cend(); ++item) {
            bool matches = true;
            for (auto pair = wanted.cbegin(); pair != wanted.cend() && matches; ++pair)
                matches = item->attributes.value(pair.key()) == pair.value();
            if (matches)
                paths.append(item.key());
        }
        return paths;
    }

    static void reply(const QDBusConnection &connection, const QDBusMessage &message, const QVariantList &values)
    {
        connection.send(message.createReply(values));
    }
    static void fail(const QDBusConnection &connection, const QDBusMessage &message, const QString &name)
    {
        // The error's name serves as its text too.
        connection.send(message.createErrorReply(name, name));
    }
    bool knowsSession(const QDBusConnection &connection, const QDBusMessage &message, const QString &session)
    {
        if (m_sessions.contains(session))
            return true;
        // The error is sent here, so a caller that gets false must return without a reply of its
        // own.
        ++m_noSessionAnswers;
        fail(connection, message, QStringLiteral("org.freedesktop.Secret.Error.NoSession"));
        return false;
    }
    ServiceSecret secretOf(const QString &item, const QString &session) const
    {
        // The parameters stay empty because OpenSession grants only "plain" sessions, whose values
        // travel unencrypted. Callers check first that the item exists.
        return { QDBusObjectPath(session), {}, m_items.value(item).secret, QStringLiteral("text/plain") };
    }

    // An unlock prompt, for the objects it unlocks once accepted.
    QString unlockPrompt(const QStringList &objects = {})
    {
        // Without objects, as for a locked Delete or CreateItem, an accepted prompt reports an
        // empty list of unlocked paths.
        const QString prompt = newPath(kPromptPrefix);
        m_promptObjects.insert(prompt, objects);
        return prompt;
    }

    QVariantMap propertiesOf(const QString &path, const QString &interface) const
    {
        // A path and interface that do not belong together give an empty map, which GetAll passes
        // on as it is and Get turns into an error.
        if (path == kServicePath && interface == kServiceInterface) {
            return { { QStringLiteral("Collections"),
                pathsValue(m_behaviour == Behaviour::Closed ? QStringList() : QStringList { kCollectionPath }) } };
        }
        if (isCollection(path) && interface == kCollectionInterface) {
            // A locked collection shows no items here, even under LockedListed, where a search
            // does name them.
            return { { QStringLiteral("Items"), pathsValue(isLocked() ? QStringList() : m_items.keys()) },
                { QStringLiteral("Label"), QStringLiteral("Login") }, { QStringLiteral("Locked"), isLocked() },
                { QStringLiteral("Created"), quint64(0) }, { QStringLiteral("Modified"), quint64(0) } };
        }
        if (m_items.contains(path) && interface == kItemInterface) {
            return { { QStringLiteral("Locked"), isLocked() },
                { QStringLiteral("Attributes"), QVariant::fromValue(m_items.value(path).attributes) },
                { QStringLiteral("Label"), QStringLiteral("palimo") }, { QStringLiteral("Created"), quint64(0) },
                { QStringLiteral("Modified"), quint64(0) } };
        }
        return {};
    }

    void answer(const QDBusMessage &message, const QDBusConnection &connection)
    {
        // Runs with the lock held. The first branch that fits sends the reply, and a call that
        // fits none gets UnknownMethod. Properties come first because they are asked of the
        // service, the collection and the items alike.
        const QString path = message.path();
        const QString interface = message.interface();
        const QString member = message.member();
        const QVariantList arguments = message.arguments();
        // Gives an invalid value for an index past the end, which converts to an empty one, so a
        // call with too few arguments does not read out of range.
        auto argument = [&arguments](int index) { return arguments.value(index); };

        if (interface == kPropertiesInterface && member == QLatin1String("GetAll")) {
            reply(connection, message, { propertiesOf(path, argument(0).toString()) });
        } else if (interface == kPropertiesInterface && member == QLatin1String("Get")) {
            const QVariant value = propertiesOf(path, argument(0).toString()).value(argument(1).toString());
            if (value.isValid())
                reply(connection, message, { QVariant::fromValue(QDBusVariant(value)) });
            else
                fail(connection, message, QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
        } else if (path == kServicePath && member == QLatin1String("OpenSession")) {
            // Refusing other algorithms tells a client that first offered an encrypted session to
            // try "plain".
            if (argument(0).toString() != QLatin1String("plain"))
                return fail(connection, message, QStringLiteral("org.freedesktop.DBus.Error.NotSupported"));
            const QString session = newPath(kSessionPrefix);
            m_sessions.insert(session);
            // A plain session has no key to exchange, so the output is an empty string, still
            // wrapped as the variant the signature asks for.
            reply(connection, message, { QVariant::fromValue(QDBusVariant(QString())), pathValue(session) });
        } else if (path == kServicePath && member == QLatin1String("SearchItems")) {
            const QStringList found = lists() ? matching(qdbus_cast<Attributes>(argument(0))) : QStringList();
            // Two lists, the unlocked and then the locked items. One match gives ([item], []) when
            // open, ([], [item]) under LockedListed and ([], []) under LockedUnlisted.
            reply(connection, message,
                { pathsValue(isLocked() ? QStringList() : found), pathsValue(isLocked() ? found : QStringList()) });
        } else if (isCollection(path) && member == QLatin1String("SearchItems")) {
            // The collection's search has a single list, so locked matches are in it too,
            // unmarked.
            reply(connection, message,
                { pathsValue(lists() ? matching(qdbus_cast<Attributes>(argument(0))) : QStringList()) });
        } else if (path == kServicePath && member == QLatin1String("Unlock")) {
            // A locked store unlocks nothing yet: it keeps the asked paths with the prompt, and
            // Completed reports them once the prompt is accepted. An open one hands the paths
            // straight back.
            if (isLocked())
                reply(connection, message, { pathsValue({}), pathValue(unlockPrompt(pathsOf(argument(0)))) });
            else
                reply(connection, message, { pathsValue(pathsOf(argument(0))), pathValue(kNoPrompt) });
        } else if (path == kServicePath && member == QLatin1String("Lock")) {
            // Leaves m_behaviour alone: the store becomes locked through setBehaviour().
            reply(connection, message, { pathsValue(pathsOf(argument(0))), pathValue(kNoPrompt) });
        } else if (path == kServicePath && member == QLatin1String("CreateCollection")) {
            // Made through a prompt, which asks for the new keyring's password.
            m_newCollectionLabel = qdbus_cast<QVariantMap>(argument(0))
                                       .value(kCollectionInterface + QStringLiteral(".Label"))
                                       .toString();
            const QString prompt = newPath(kPromptPrefix);
            // Remembered apart from the unlock prompts because the result has another type: one
            // collection path, not a list.
            m_creationPrompts.insert(prompt);
            reply(connection, message, { pathValue(kNoPrompt), pathValue(prompt) });
        } else if (path == kServicePath && member == QLatin1String("ReadAlias")) {
            const bool known = argument(0).toString() == QLatin1String("default") && m_behaviour != Behaviour::Closed;
            reply(connection, message, { pathValue(known ? kCollectionPath : kNoPrompt) });
        } else if (path == kServicePath && member == QLatin1String("GetSecrets")) {
            const QString session = qdbus_cast<QDBusObjectPath>(argument(1)).path();
            // The session is checked before the lock, so a stale session is reported as NoSession
            // on a locked store as well.
            if (!knowsSession(connection, message, session))
                return;
            Secrets secrets;
            // A locked store gives an empty map and no error, unlike GetSecret below. Unknown
            // items are left out of the map.
            if (!isLocked()) {
                for (const QString &item : pathsOf(argument(0))) {
                    if (m_items.contains(item))
                        secrets.insert(QDBusObjectPath(item), secretOf(item, session));
                }
            }
            reply(connection, message, { QVariant::fromValue(secrets) });
        } else if (m_items.contains(path) && member == QLatin1String("GetSecret")) {
            const QString session = qdbus_cast<QDBusObjectPath>(argument(0)).path();
            if (!knowsSession(connection, message, session))
                return;
            if (isLocked())
                return fail(connection, message, QStringLiteral("org.freedesktop.Secret.Error.IsLocked"));
            reply(connection, message, { QVariant::fromValue(secretOf(path, session)) });
        } else if (isCollection(path) && member == QLatin1String("CreateItem")) {
            createItem(message, connection);
        } else if (m_items.contains(path) && member == QLatin1String("Delete")) {
            // The item is still there after this reply, which carries an unlock prompt in place of
            // "/".
            if (isLocked())
                return reply(connection, message, { pathValue(unlockPrompt()) });
            m_items.remove(path);
            reply(connection, message, { pathValue(kNoPrompt) });
        } else if (path.startsWith(kSessionPrefix) && interface == kSessionInterface
            && member == QLatin1String("Close")) {
            m_sessions.remove(path);
            reply(connection, message, {});
        } else if (path.startsWith(kPromptPrefix) && interface == kPromptInterface) {
            // The call itself returns at once; what became of the prompt follows as a signal.
            reply(connection, message, {});
            ++m_promptsShown;
            // The prompt counts as shown but Completed never comes, so the client is left waiting
            // for it.
            if (m_promptAnswer == PromptAnswer::Unanswered)
                return;
            const bool accepted = m_promptAnswer == PromptAnswer::Accepted;
            // Accepting opens the store for good, whatever it was before, until a test sets a
            // behaviour again. Even a closed store then has its collection, which is what a
            // creation prompt promises.
            if (accepted)
                m_behaviour = Behaviour::Open;
            else if (m_behaviour == Behaviour::UnlistedOnceDismissed)
                m_dismissed = true;
            QDBusMessage completed = QDBusMessage::createSignal(path, kPromptInterface, QStringLiteral("Completed"));
            // An accepted unlock of [a] sends (false, [a]) and a dismissed one (true, []). A
            // creation prompt sends (false, collection path) or (true, "/").
            const QVariant result = m_creationPrompts.contains(path)
                ? pathValue(accepted ? kCollectionPath : kNoPrompt)
                : pathsValue(accepted ? m_promptObjects.value(path) : QStringList());
            // The first value says whether the prompt was dismissed, hence the negation.
            completed << !accepted
                      << QVariant::fromValue(QDBusVariant(
                             m_garbled == QLatin1String("Completed") ? QVariant(QStringLiteral("garbled")) : result));
            connection.send(completed);
        } else {
            fail(connection, message, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));
        }
    }

    void createItem(const QDBusMessage &message, const QDBusConnection &connection)
    {
        const QVariantList arguments = message.arguments();
        const QVariantMap properties = qdbus_cast<QVariantMap>(arguments.value(0));
        const ServiceSecret secret = qdbus_cast<ServiceSecret>(arguments.value(1));
        const bool replace = arguments.value(2).toBool();
        if (!knowsSession(connection, message, secret.session.path()))
            return;
        // Nothing is stored here. The client gets an unlock prompt, and accepting it opens the
        // store without making the item, which takes another CreateItem.
        if (isLocked())
            return reply(connection, message, { pathValue(kNoPrompt), pathValue(unlockPrompt()) });
        const Attributes attributes
            = qdbus_cast<Attributes>(properties.value(QStringLiteral("org.freedesktop.Secret.Item.Attributes")));
        QString item;
        // Without `replace` the loop does not run and a new item is made even if its attributes
        // equal those of another. The schema's name is left out on both sides, so items stored
        // with and without it replace each other.
        for (auto held = m_items.cbegin(); held != m_items.cend() && replace; ++held) {
            if (withoutSchema(held->attributes) == withoutSchema(attributes))
                item = held.key();
        }
        if (item.isEmpty())
            item = newPath(kCollectionPath + QLatin1Char('/'));
        // KeepsOldValue reports success but leaves an existing item as it was: replacing "old"
        // with "new" returns the item's path, and a later read still gives "old". An item that is
        // new is stored even then.
        if (m_behaviour != Behaviour::KeepsOldValue || !m_items.contains(item))
            m_items.insert(item, Item { attributes, secret.value });
        reply(connection, message, { pathValue(item), pathValue(kNoPrompt) });
    }
};

StandInSecretService::StandInSecretService(QByteArray address)
    : m_address(std::move(address))
    , m_daemon(std::make_unique<Daemon>())
{ }

StandInSecretService::~StandInSecretService()
{
    // The connection may call the daemon from its own thread, so it has to go before m_daemon is
    // destroyed.
    goAway();
}

bool StandInSecretService::start()
{
    // A fresh name for each start, because connectToBus() returns the existing connection when the
    // name is in use. It is set before anything can fail, so goAway() also cleans up after a start
    // that returned false.
    m_connectionName = QStringLiteral("stand-in-secret-service-%1").arg(++m_generation);
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(m_address), m_connectionName);
    // The object is in place before the name is taken, so a client that sees the service appear
    // can call it at once.
    return bus.isConnected() && bus.registerVirtualObject(QStringLiteral("/"), m_daemon.get(), QDBusConnection::SubPath)
        && bus.registerService(kName);
}

void StandInSecretService::goAway()
{
    // Makes a second call harmless, such as the destructor's after a test's own goAway().
    if (m_connectionName.isEmpty())
        return;
    QDBusConnection bus(m_connectionName);
    // The name is free before the next daemon asks for it.
    bus.unregisterService(kName);
    bus.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus(m_connectionName);
    m_connectionName.clear();
    // Comes after the object has left the connection, so a call that arrives later cannot add a
    // session to the cleared set.
    m_daemon->forgetSessions();
}

bool StandInSecretService::restart()
{
    // The same Daemon serves again, so items, behaviour and prompt answer carry over, while
    // clients must open new sessions.
    goAway();
    return start();
}

void StandInSecretService::setBehaviour(Behaviour behaviour)
{
    QMutexLocker lock(&m_daemon->m_lock);
    m_daemon->m_behaviour = behaviour;
    // Lets UnlistedOnceDismissed start afresh, listing its items until the next dismissal.
    m_daemon->m_dismissed = false;
}

void StandInSecretService::setHolding(Holding holding)
{
    QMutexLocker lock(&m_daemon->m_lock);
    // Going back to Nothing affects later calls; those already held get no answer.
    m_daemon->m_holding = holding;
}

int StandInSecretService::heldQuestions() const
{
    QMutexLocker lock(&m_daemon->m_lock);
    return m_daemon->m_held.size();
}

void StandInSecretService::setPromptAnswer(PromptAnswer answer)
{
    QMutexLocker lock(&m_daemon->m_lock);
    m_daemon->m_promptAnswer = answer;
}

void StandInSecretService::setGarbled(const QString &member)
{
    QMutexLocker lock(&m_daemon->m_lock);
    // Takes the name of one method, or "Completed" for a prompt's result; an empty string turns
    // garbling off.
    m_daemon->m_garbled = member;
}

QString StandInSecretService::newCollectionLabel() const
{
    QMutexLocker lock(&m_daemon->m_lock);
    return m_daemon->m_newCollectionLabel;
}

int StandInSecretService::promptsShown() const
{
    QMutexLocker lock(&m_daemon->m_lock);
    return m_daemon->m_promptsShown;
}

int StandInSecretService::noSessionAnswers() const
{
    QMutexLocker lock(&m_daemon->m_lock);
    return m_daemon->m_noSessionAnswers;
}

void StandInSecretService::storeSecret(const QString &key, const QByteArray &secret)
{
    QMutexLocker lock(&m_daemon->m_lock);
    const Attributes attributes { { QStringLiteral("server"), QStringLiteral("palimo") },
        { QStringLiteral("user"), key }, { QStringLiteral("type"), QStringLiteral("plaintext") } };
    for (auto item = m_daemon->m_items.begin(); item != m_daemon->m_items.end(); ++item) {
        // These attributes carry no schema, so only the stored side needs it removed. An item the
        // client created is thus found and updated in place, keeping its path.
        if (withoutSchema(item->attributes) == attributes) {
            item->secret = secret;
            return;
        }
    }
    // Written straight into the map, past sessions, locks and KeepsOldValue, so a test can prepare
    // a store that refuses its client.
    m_daemon->m_items.insert(
        kCollectionPath + QLatin1Char('/') + QString::number(++m_daemon->m_lastId), { attributes, secret });
}

QByteArray StandInSecretService::secretOf(const QString &key) const
{
    QMutexLocker lock(&m_daemon->m_lock);
    // Reads what is really held, even while the store is locked or closed. The type is not
    // compared, and a missing item gives an empty array just as an empty secret does.
    for (const auto &item : std::as_const(m_daemon->m_items)) {
        if (item.attributes.value(QStringLiteral("user")) == key
            && item.attributes.value(QStringLiteral("server")) == QLatin1String("palimo"))
            return item.secret;
    }
    return {};
}

void StandInSecretService::clear()
{
    QMutexLocker lock(&m_daemon->m_lock);
    // Open sessions stay valid, and the counts of prompts and NoSession answers run on, so a test
    // that follows compares them with their value at its start.
    m_daemon->m_items.clear();
    m_daemon->m_behaviour = Behaviour::Open;
    m_daemon->m_holding = Holding::Nothing;
    m_daemon->m_promptAnswer = PromptAnswer::Dismissed;
    m_daemon->m_newCollectionLabel.clear();
    m_daemon->m_garbled.clear();
    m_daemon->m_dismissed = false;
}
