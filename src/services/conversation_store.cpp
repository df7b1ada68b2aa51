#include "services/conversation_store.h"

#include "services/message_list_codec.h"
#include "services/preferences_store.h"
#include "services/storage_directory.h"
#include "utils/console.h"
#include "utils/json_id.h"

#include <QDateTime>
#include <QFile>
#include <QPointer>
#include <QPromise>
#include <QRegularExpression>
#include <QSaveFile>
#include <QtConcurrent>

#include <QCoroFuture>

#include <algorithm>

namespace {
const QString kChatDirectory = QStringLiteral("chat_data");
const QString kBackupPrefix = QStringLiteral("backup_chat_");
const QString kLegacyPrefix = QStringLiteral("chat_messages_");
// Encoded text kept for conversations that are not in use; beyond it the
// least recently used ones are forgotten and read from disk again when needed.
constexpr qint64 kIdleMemoryBudget = 64 * 1024 * 1024;
// Below this many messages to encode one thread is faster than several.
constexpr qsizetype kParallelEncodeThreshold = 2000;

QString idKey(const QJsonObject &message)
{
    return JsonId::text(message.value(QLatin1String("id")));
}
} // namespace

// What the store knows of a conversation's stored list: the list as last
// written or read, with the encoded form of each message (null where unknown).
struct ConversationMemory
{
    std::optional<ConversationStore::MessageList> messages;
    QList<QByteArray> encoded;
    qint64 bytes = 0;
};

struct ConversationStore::Operation
{
    enum class Kind { Save, Load, Update };
    Kind kind = Kind::Load;
    Snapshot snapshot; // Save: called when the write starts
    std::vector<Change> changes; // Update, applied in order
    MessageList applyChanges(MessageList stored) const
    {
        for (const Change &change : changes)
            stored = change(std::move(stored));
        return stored;
    }
    std::vector<std::shared_ptr<QPromise<MessageList>>> waiters;
};

// The operations of one conversation, run one after another.
struct ConversationStore::Lane
{
    std::deque<std::shared_ptr<Operation>> queue;
    bool running = false;
    quint64 lastUse = 0;
    // Touched only by the one job of the lane that runs at a time.
    std::shared_ptr<ConversationMemory> memory = std::make_shared<ConversationMemory>();
};

namespace {
// Everything a job needs, copied on the UI thread before it starts.
struct Job
{
    PreferencesStore &preferences;
    QString root;
    QString conversationId;
    QThreadPool *decoders;

    QString filePath(const QString &directory) const
    {
        return directory + QLatin1Char('/') + ConversationStore::fileNameFor(conversationId);
    }
};

// The encoded form of every message, reusing the known form of each message
// that is unchanged since the last write or read (at the same position, or
// found by its id after messages moved).
QList<QByteArray> encodeReusing(const Job &job, const ConversationStore::MessageList &messages,
    const ConversationStore::MessageList *previous, const QList<QByteArray> &known)
{
    QList<QByteArray> encoded(messages.size());
    QHash<QString, qsizetype> previousById;
    bool indexed = false;
    bool moved = false; // a known position held another message
    QList<qsizetype> missing;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const QJsonObject &message = messages.at(i);
        const bool atKnownPosition = previous && i < previous->size();
        if (atKnownPosition && !known.at(i).isNull() && previous->at(i) == message) {
            encoded[i] = known.at(i);
            continue;
        }
        // A message changed in place keeps its id; any other difference means
        // messages moved, and from then on they are looked up by id. Messages
        // added after the known ones are new unless others moved.
        moved = moved || (atKnownPosition && idKey(previous->at(i)) != idKey(message));
        if (moved) {
            if (!indexed) {
                previousById.reserve(previous->size());
                for (qsizetype j = 0; j < previous->size(); ++j) {
                    if (!known.at(j).isNull())
                        previousById.insert(idKey(previous->at(j)), j);
                }
                indexed = true;
            }
            const auto found = previousById.constFind(idKey(message));
            if (found != previousById.cend() && previous->at(*found) == message) {
                encoded[i] = known.at(*found);
                continue;
            }
        }
        missing.append(i);
    }

    QByteArray *out = encoded.data(); // taken once: the workers never touch the list itself
    const auto encodeRange = [&](qsizetype from, qsizetype to) {
        for (qsizetype k = from; k < to; ++k)
            out[missing.at(k)] = MessageListCodec::encodeMessage(messages.at(missing.at(k)));
    };
    if (missing.size() < kParallelEncodeThreshold) {
        encodeRange(0, missing.size());
    } else {
        const qsizetype chunks = qMax(1, job.decoders->maxThreadCount()) * 4;
        QList<qsizetype> chunkIndices(chunks);
        std::iota(chunkIndices.begin(), chunkIndices.end(), 0);
        QtConcurrent::blockingMap(job.decoders, chunkIndices, [&](qsizetype chunk) {
            encodeRange(missing.size() * chunk / chunks, missing.size() * (chunk + 1) / chunks);
        });
    }
    return encoded;
}

void remember(
    ConversationMemory &memory, const ConversationStore::MessageList &messages, QList<QByteArray> encoded, qint64 bytes)
{
    memory.messages = messages;
    memory.encoded = std::move(encoded);
    memory.bytes = bytes;
}

// Writes the list to the preference backup and the file; on any failure the
// text is kept in the legacy preference as well.
void writeStored(const Job &job, ConversationMemory &memory, const ConversationStore::MessageList &messages)
{
    QList<QByteArray> encoded
        = encodeReusing(job, messages, memory.messages ? &*memory.messages : nullptr, memory.encoded);
    const QByteArray text = MessageListCodec::join(encoded);
    remember(memory, messages, std::move(encoded), text.size());

    // The backup is written while the file is: the two are the bulk of a save.
    // The file is written even when the backup fails: it is the main copy.
    QFuture<bool> backup = QtConcurrent::run(job.decoders,
        [&job, &text] { return job.preferences.setStringUtf8(kBackupPrefix + job.conversationId, text); });
    QStringList errors;
    QString path;
    if (const std::optional<QString> directory = StorageDirectory::ensure(job.root, kChatDirectory)) {
        path = job.filePath(*directory);
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
            errors.append(file.errorString() + QStringLiteral(": ") + path);
    } else {
        errors.append(QStringLiteral("无法创建目录: ") + StorageDirectory::path(job.root, kChatDirectory));
    }
    if (!backup.result())
        errors.prepend(QStringLiteral("无法写入偏好设置备份"));

    if (errors.isEmpty()) {
        Console::line(QStringLiteral("聊天消息已保存到永久存储: ") + path);
        return;
    }
    Console::line(QStringLiteral("保存聊天消息失败: ") + errors.join(QStringLiteral("; ")));
    if (!job.preferences.setStringUtf8(kLegacyPrefix + job.conversationId, text))
        Console::line(QStringLiteral("备份保存也失败: 无法写入偏好设置"));
}

// A file that exists but cannot be read or decoded is kept aside for recovery.
// Answers whether the file is out of the way.
bool moveAside(const QString &path)
{
    const QString aside = path + QStringLiteral(".unreadable-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    if (!QFile::rename(path, aside)) {
        Console::line(QStringLiteral("无法移走无法读取的聊天记录文件，保持原样: ") + path);
        return false;
    }
    Console::line(QStringLiteral("聊天记录文件无法读取，已移至: ") + aside);
    return true;
}

ConversationStore::MessageList readStored(const Job &job, ConversationMemory &memory)
{
    if (memory.messages)
        return *memory.messages;

    const std::optional<QString> directory = StorageDirectory::ensure(job.root, kChatDirectory);
    if (!directory) {
        Console::line(
            QStringLiteral("加载聊天消息失败: 无法创建目录: ") + StorageDirectory::path(job.root, kChatDirectory));
        return {};
    }
    const QString path = job.filePath(*directory);
    bool fileInTheWay = false;
    if (QFile file(path); file.exists()) {
        QString error;
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray text = file.readAll();
            if (file.error() == QFileDevice::NoError) {
                if (std::optional<MessageListCodec::Decoded> decoded
                    = MessageListCodec::decode(text, job.decoders, &error)) {
                    Console::line(QStringLiteral("从永久存储加载了%1条聊天消息").arg(decoded->messages.size()));
                    if (decoded->encodedMessages.isEmpty())
                        decoded->encodedMessages.resize(decoded->messages.size());
                    remember(memory, decoded->messages, decoded->encodedMessages, text.size());
                    return decoded->messages;
                }
            } else {
                error = file.errorString();
            }
        } else {
            error = file.errorString();
        }
        file.close();
        // Never an empty history because of a bad file: it is kept aside and
        // the preference copies are tried.
        Console::line(QStringLiteral("加载聊天消息失败: ") + error + QStringLiteral(": ") + path);
        fileInTheWay = !moveAside(path);
    }

    const struct
    {
        QString key;
        QString logText;
    } sources[] = { { kBackupPrefix + job.conversationId, QStringLiteral("从偏好设置备份加载了%1条聊天消息") },
        { kLegacyPrefix + job.conversationId, QStringLiteral("从旧版存储迁移了%1条聊天消息") } };
    for (const auto &source : sources) {
        const std::optional<QString> text = job.preferences.getString(source.key);
        if (!text)
            continue;
        QString error;
        std::optional<MessageListCodec::Decoded> decoded
            = MessageListCodec::decode(text->toUtf8(), job.decoders, &error);
        if (!decoded) {
            Console::line(QStringLiteral("加载聊天消息失败: ") + source.key + QStringLiteral(": ") + error);
            continue;
        }
        Console::line(source.logText.arg(decoded->messages.size()));
        if (fileInTheWay)
            return decoded->messages;
        if (decoded->encodedMessages.isEmpty())
            decoded->encodedMessages.resize(decoded->messages.size());
        remember(memory, decoded->messages, decoded->encodedMessages, text->size());
        writeStored(job, memory, decoded->messages);
        return decoded->messages;
    }
    if (!fileInTheWay)
        remember(memory, {}, {}, 0);
    return {};
}
} // namespace

ConversationStore::ConversationStore(
    PreferencesStore &preferences, std::function<QString()> storageRoot, QObject *parent)
    : QObject(parent)
    , m_preferences(preferences)
    , m_storageRoot(std::move(storageRoot))
{
    m_jobs.setExpiryTimeout(30000);
    m_decoders.setMaxThreadCount(qMax(1, QThread::idealThreadCount()));
}

ConversationStore::~ConversationStore()
{
    // Nothing started is lost: what is still queued is done here, in order.
    m_jobs.waitForDone();
    const QString root = m_storageRoot();
    for (auto it = m_lanes.cbegin(); it != m_lanes.cend(); ++it) {
        const Job job { m_preferences, root, it.key(), &m_decoders };
        ConversationMemory &memory = *it.value()->memory;
        for (const std::shared_ptr<Operation> &operation : it.value()->queue) {
            MessageList stored;
            switch (operation->kind) {
            case Operation::Kind::Save:
                stored = operation->snapshot();
                writeStored(job, memory, stored);
                break;
            case Operation::Kind::Load:
                stored = readStored(job, memory);
                break;
            case Operation::Kind::Update:
                stored = operation->applyChanges(readStored(job, memory));
                writeStored(job, memory, stored);
                break;
            }
            for (const auto &waiter : operation->waiters) {
                waiter->addResult(stored);
                waiter->finish();
            }
        }
        it.value()->queue.clear();
    }
    m_decoders.waitForDone();
}

QString ConversationStore::fileNameFor(const QString &conversationId)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_.-]*$"));
    QString name = conversationId;
    if (!plain.match(conversationId).hasMatch() || conversationId.contains(QLatin1String(".."))) {
        // Every character outside the plain set, and every ".", as %XX: the
        // result cannot name another directory or collide with a plain id.
        name = QString::fromLatin1(QUrl::toPercentEncoding(conversationId, QByteArray(), QByteArrayLiteral(".~")));
    }
    return QStringLiteral("chat_") + name + QStringLiteral(".json");
}

std::shared_ptr<ConversationStore::Lane> ConversationStore::laneFor(const QString &conversationId)
{
    std::shared_ptr<Lane> &lane = m_lanes[conversationId];
    if (!lane)
        lane = std::make_shared<Lane>();
    return lane;
}

QCoro::Task<> ConversationStore::saveChatMessages(QString conversationId, MessageList messages)
{
    return saveChatMessages(std::move(conversationId), [messages = std::move(messages)] { return messages; });
}

QCoro::Task<> ConversationStore::saveChatMessages(QString conversationId, Snapshot snapshot)
{
    auto operation = std::make_shared<Operation>();
    operation->kind = Operation::Kind::Save;
    operation->snapshot = std::move(snapshot);
    co_await enqueue(conversationId, std::move(operation));
}

QCoro::Task<ConversationStore::MessageList> ConversationStore::loadChatMessages(QString conversationId)
{
    co_return co_await enqueue(conversationId, std::make_shared<Operation>());
}

QCoro::Task<ConversationStore::MessageList> ConversationStore::updateChatMessages(QString conversationId, Change change)
{
    auto operation = std::make_shared<Operation>();
    operation->kind = Operation::Kind::Update;
    operation->changes.push_back(std::move(change));
    co_return co_await enqueue(conversationId, std::move(operation));
}

QCoro::Task<> ConversationStore::flush()
{
    QStringList busy;
    for (auto it = m_lanes.cbegin(); it != m_lanes.cend(); ++it) {
        if (it.value()->running)
            busy.append(it.key());
    }
    for (const QString &conversationId : std::as_const(busy))
        co_await loadChatMessages(conversationId);
}

QCoro::Task<ConversationStore::MessageList> ConversationStore::enqueue(
    const QString &conversationId, std::shared_ptr<Operation> operation)
{
    auto waiter = std::make_shared<QPromise<MessageList>>();
    waiter->start();
    QFuture<MessageList> stored = waiter->future();

    const std::shared_ptr<Lane> lane = laneFor(conversationId);
    const bool coalesce = operation->kind != Operation::Kind::Load && !lane->queue.empty()
        && lane->queue.back()->kind == operation->kind;
    if (coalesce) {
        // The save that has not started yet takes the newer list instead; the
        // update that has not started yet runs this change after its own, so a
        // burst of updates costs one load and one write.
        Operation &queued = *lane->queue.back();
        if (operation->kind == Operation::Kind::Save)
            queued.snapshot = std::move(operation->snapshot);
        else
            std::move(operation->changes.begin(), operation->changes.end(), std::back_inserter(queued.changes));
        queued.waiters.push_back(std::move(waiter));
    } else {
        operation->waiters.push_back(std::move(waiter));
        lane->queue.push_back(std::move(operation));
    }
    if (!lane->running) {
        lane->running = true;
        drain(conversationId, lane);
    }
    co_return co_await stored;
}

QCoro::Task<> ConversationStore::drain(QString conversationId, std::shared_ptr<Lane> lane)
{
    QPointer<ConversationStore> self(this);
    while (!lane->queue.empty()) {
        const std::shared_ptr<Operation> operation = lane->queue.front();
        lane->queue.pop_front();
        const MessageList stored = co_await run(conversationId, lane, *operation);
        for (const auto &waiter : operation->waiters) {
            waiter->addResult(stored);
            waiter->finish();
        }
        if (!self)
            co_return;
        if (operation->kind != Operation::Kind::Load)
            emit conversationChanged(conversationId);
    }
    lane->running = false;
    lane->lastUse = ++m_useCounter;
    forgetIdleConversations();
}

QCoro::Task<ConversationStore::MessageList> ConversationStore::run(
    const QString &conversationId, const std::shared_ptr<Lane> &lane, const Operation &operation)
{
    // Nothing of `this` is touched after the first wait: the store may be gone by then.
    // (Jobs are named before they are awaited: GCC 12 destroys a closure made
    // inside a co_await expression twice.)
    const Job job { m_preferences, m_storageRoot(), conversationId, &m_decoders };
    const std::shared_ptr<ConversationMemory> memory = lane->memory;
    QThreadPool *jobs = &m_jobs;
    const auto read = [job, memory] { return readStored(job, *memory); };
    const auto writer = [job, memory](MessageList messages) {
        return [job, memory, messages = std::move(messages)] { writeStored(job, *memory, messages); };
    };

    if (operation.kind == Operation::Kind::Load) {
        QFuture<MessageList> loaded = QtConcurrent::run(jobs, read);
        co_return co_await loaded;
    }
    MessageList stored;
    if (operation.kind == Operation::Kind::Save) {
        stored = operation.snapshot();
    } else {
        QFuture<MessageList> loaded = QtConcurrent::run(jobs, read);
        stored = operation.applyChanges(co_await loaded);
    }
    QFuture<void> written = QtConcurrent::run(jobs, writer(stored));
    co_await written;
    co_return stored;
}

void ConversationStore::forgetIdleConversations()
{
    qint64 total = 0;
    QList<std::shared_ptr<Lane>> idle;
    for (const std::shared_ptr<Lane> &lane : std::as_const(m_lanes)) {
        total += lane->memory->bytes;
        if (!lane->running && lane->memory->messages)
            idle.append(lane);
    }
    if (total <= kIdleMemoryBudget)
        return;
    std::sort(idle.begin(), idle.end(), [](const auto &a, const auto &b) { return a->lastUse < b->lastUse; });
    for (const std::shared_ptr<Lane> &lane : std::as_const(idle)) {
        if (total <= kIdleMemoryBudget)
            break;
        total -= lane->memory->bytes;
        lane->memory = std::make_shared<ConversationMemory>();
    }
}
