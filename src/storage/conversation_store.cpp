#include "storage/conversation_store.h"

#include "platform/whole_file_writer.h"
#include "storage/message_list_codec.h"
#include "storage/preferences_store.h"
#include "storage/storage_directory.h"
#include "utils/console.h"
#include "utils/json_id.h"
#include "utils/large_buffer.h"
#include "utils/lifetime_guard.h"
#include "utils/parallel_chunks.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QRegularExpression>
#include <QThreadPool>
#include <QtConcurrent>

#include <QCoroFuture>

#include <algorithm>

namespace {
const QString kChatDirectory = QStringLiteral("chat_data");
const QString kBackupPrefix = QStringLiteral("backup_chat_");
const QString kLegacyPrefix = QStringLiteral("chat_messages_");
// The stamp of the list the backup holds (epoch milliseconds, as text). The
// file's stamp is its modification time, which every save sets to its own.
const QString kBackupStampPrefix = QStringLiteral("chat_backup_stamp_");
// Encoded text kept for conversations that are not in use; beyond it the
// least recently used ones are forgotten and read from disk again when needed.
constexpr qint64 kIdleMemoryBudget = 64 * 1024 * 1024;

QString idKey(const QJsonObject &message)
{
    return JsonId::text(message.value(QLatin1String("id")));
}
} // namespace

// What the store knows of a conversation's stored list: each message's line
// as last written or read, and the messages themselves when a whole-list
// operation had them (so that its next save re-encodes only what changed).
struct ConversationMemory
{
    std::optional<StoredLines> lines;
    std::optional<ConversationStore::MessageList> messages; // only with lines
    qint64 bytes = 0;
    // The preference backup refused this conversation's list; said once.
    bool backupRefused = false;
    // The lines could not be written to the file (a full disk): they are the
    // only copy of the newest list, written again by the next save and at the end.
    bool unsaved = false;
};

struct ConversationStore::Operation
{
    enum class Kind { Save, SaveLines, Load, LoadLines, Update, Flush };
    Kind kind = Kind::Load;
    Snapshot snapshot; // Save: called when the write starts
    LinesSnapshot linesSnapshot; // SaveLines: likewise
    std::vector<Change> changes; // Update, applied in order
    MessageList applyChanges(MessageList stored) const
    {
        for (const Change &change : changes)
            stored = change(std::move(stored));
        return stored;
    }
    std::vector<std::shared_ptr<QPromise<Outcome>>> waiters;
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
using Keep = MessageListCodec::Keep;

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
StoredLines encodeReusing(const Job &job, const ConversationStore::MessageList &messages,
    const ConversationStore::MessageList *previous, const StoredLines &known)
{
    QList<QByteArray> encoded(messages.size());
    QHash<QString, qsizetype> previousById;
    bool indexed = false;
    bool moved = false; // a known position held another message
    QList<qsizetype> missing;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const QJsonObject &message = messages.at(i);
        const bool atKnownPosition = previous && i < previous->size();
        if (atKnownPosition && previous->at(i) == message) {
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
                for (qsizetype j = 0; j < previous->size(); ++j)
                    previousById.insert(idKey(previous->at(j)), j);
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
    forEachChunk(missing.size(), job.decoders, [&](qsizetype from, qsizetype to) {
        for (qsizetype k = from; k < to; ++k)
            out[missing.at(k)] = MessageListCodec::encodeMessage(messages.at(missing.at(k)));
    });
    return StoredLines(encoded);
}

void remember(
    ConversationMemory &memory, StoredLines lines, std::optional<ConversationStore::MessageList> messages, qint64 bytes)
{
    memory.lines = std::move(lines);
    memory.messages = std::move(messages);
    memory.bytes = bytes;
}

// The stamp a copy carries, in epoch milliseconds: the file's modification
// time, the backup's stamp preference. None when there is no such copy or it
// carries none (an older version wrote it).
std::optional<qint64> fileStamp(const QString &path)
{
    const QFileInfo file(path);
    if (!file.isFile())
        return std::nullopt;
    return file.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch();
}

std::optional<qint64> backupStamp(const Job &job)
{
    bool ok = false;
    const qint64 stamp
        = job.preferences.getString(kBackupStampPrefix + job.conversationId).value_or(QString()).toLongLong(&ok);
    return ok ? std::optional(stamp) : std::nullopt;
}

// Whether the backup holds a newer list than the file: the file's write
// failed where the backup's did not. A backup whose stamp could not be
// written after it counts as older, and an equal stamp as the same list.
bool backupNewerThanFile(const Job &job, const QString &path)
{
    const std::optional<qint64> backup = backupStamp(job);
    const std::optional<qint64> file = fileStamp(path);
    return backup && file && *backup > *file;
}

// Writes the file whole, stamped; empty, or why it failed.
QString writeStampedFile(const QString &path, const QByteArray &text, qint64 stamp)
{
    WholeFileWriter writer(path, WholeFileWriter::Sync::ToDisk);
    writer.setModificationTime(QDateTime::fromMSecsSinceEpoch(stamp));
    if (writer.open() && writer.write(text) && writer.commit())
        return {};
    return writer.errorString();
}

// Writes the lines to the preference backup and the file; answers whether the
// file holds them. When the backup cannot be written, the text is kept in the
// legacy preference as well, and so it is when the file cannot. Once both are
// written, a legacy copy left by an earlier failure is removed: it is older
// than they are.
//
// The save's stamp is later than both copies' stamps, so the copy with the
// later stamp holds the newer list. The backup's stamp is written after the
// backup: a crash in between leaves it older, never newer, than its list.
bool writeLines(const Job &job, ConversationMemory &memory, const StoredLines &lines,
    std::optional<ConversationStore::MessageList> messages = std::nullopt)
{
    const QByteArray text = MessageListCodec::join(lines);
    remember(memory, lines, std::move(messages), text.size());

    const std::optional<QString> directory = StorageDirectory::ensure(job.root, kChatDirectory);
    const QString path = directory ? job.filePath(*directory) : QString();
    const qint64 stamp = std::max(
        { QDateTime::currentMSecsSinceEpoch(), fileStamp(path).value_or(0) + 1, backupStamp(job).value_or(0) + 1 });

    // The backup is written while the file is: the two are the bulk of a save.
    // The file is written even when the backup fails: it is the main copy.
    // Both take the text's bytes as they are.
    const QString backupKey = kBackupPrefix + job.conversationId;
    const QString stampKey = kBackupStampPrefix + job.conversationId;
    QFuture<bool> backup = QtConcurrent::run(
        job.decoders, [&job, &text, &backupKey] { return job.preferences.setBytes(backupKey, text); });
    const QString fileError = directory
        ? writeStampedFile(path, text, stamp)
        : QStringLiteral("无法创建目录: ") + StorageDirectory::path(job.root, kChatDirectory);
    const bool backedUp = backup.result();
    const bool fileWritten = fileError.isEmpty();
    memory.unsaved = !fileWritten;
    if (backedUp) {
        memory.backupRefused = false;
        // Where the file holds the list too, the backup takes the file's stamp
        // as the file system keeps it: the two are equal, and the file counts.
        job.preferences.setString(stampKey, QString::number(fileWritten ? fileStamp(path).value_or(stamp) : stamp));
    } else {
        // An older, shorter list must not pass for the backup of this one.
        job.preferences.remove(backupKey);
        job.preferences.remove(stampKey);
    }
    const QString legacyKey = kLegacyPrefix + job.conversationId;
    if (fileWritten && backedUp) {
        if (job.preferences.containsKey(legacyKey))
            job.preferences.remove(legacyKey);
        Console::line(QStringLiteral("聊天消息已保存到永久存储: ") + path);
        return true;
    }
    // A backup refused again while the file is written (a list too large for
    // the preferences) is said at its first save only.
    const bool repeated = fileWritten && std::exchange(memory.backupRefused, true);
    if (fileWritten) {
        if (!repeated)
            Console::line(QStringLiteral("保存聊天消息备份失败: 无法写入偏好设置备份 ") + backupKey);
    } else {
        QStringList errors { fileError };
        if (!backedUp)
            errors.prepend(QStringLiteral("无法写入偏好设置备份"));
        Console::line(QStringLiteral("保存聊天消息失败: ") + errors.join(QStringLiteral("; ")));
    }
    if (!job.preferences.setBytes(legacyKey, text) && !repeated)
        Console::line(QStringLiteral("备份保存也失败: 无法写入偏好设置"));
    if (fileWritten)
        Console::line(QStringLiteral("聊天消息已保存到永久存储: ") + path);
    return fileWritten;
}

bool writeMessages(const Job &job, ConversationMemory &memory, const ConversationStore::MessageList &messages)
{
    const bool known = memory.lines && memory.messages;
    const StoredLines lines
        = encodeReusing(job, messages, known ? &*memory.messages : nullptr, known ? *memory.lines : StoredLines());
    return writeLines(job, memory, lines, messages);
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

// A preference copy of the list, decoded; none when absent or unreadable (said).
std::optional<MessageListCodec::Decoded> readPreferenceCopy(const Job &job, const QString &key, Keep keep)
{
    const std::optional<QByteArray> text = job.preferences.readBytes(key);
    if (!text)
        return std::nullopt;
    QString error;
    std::optional<MessageListCodec::Decoded> decoded = MessageListCodec::decode(*text, job.decoders, &error, keep);
    if (!decoded)
        Console::line(QStringLiteral("加载聊天消息失败: ") + key + QStringLiteral(": ") + error);
    return decoded;
}

// The stored list from disk: the conversation file, unless the backup holds a
// newer list, else the newest readable preference copy (written back to the file).
MessageListCodec::Decoded readFromDisk(const Job &job, ConversationMemory &memory, Keep keep)
{
    const auto rememberDecoded = [&memory, keep](const MessageListCodec::Decoded &decoded, qint64 bytes) {
        remember(memory, decoded.encodedMessages,
            keep == Keep::LinesAndMessages ? std::optional(decoded.messages) : std::nullopt, bytes);
    };
    const auto writeBack = [&job, &memory, keep](const MessageListCodec::Decoded &decoded) {
        writeLines(job, memory, decoded.encodedMessages,
            keep == Keep::LinesAndMessages ? std::optional(decoded.messages) : std::nullopt);
    };
    const std::optional<QString> directory = StorageDirectory::ensure(job.root, kChatDirectory);
    if (!directory) {
        Console::line(
            QStringLiteral("加载聊天消息失败: 无法创建目录: ") + StorageDirectory::path(job.root, kChatDirectory));
        return {};
    }
    const QString path = job.filePath(*directory);
    const QString backupKey = kBackupPrefix + job.conversationId;
    const QString backupLog = QStringLiteral("从偏好设置备份加载了%1条聊天消息");
    bool fileInTheWay = false;
    if (QFile file(path); file.exists()) {
        // The file's last write failed where the backup's did not (a full disk).
        if (backupNewerThanFile(job, path)) {
            if (std::optional<MessageListCodec::Decoded> newer = readPreferenceCopy(job, backupKey, keep)) {
                Console::line(QStringLiteral("偏好设置备份比聊天记录文件新: ") + path);
                Console::line(backupLog.arg(newer->ids.size()));
                writeBack(*newer);
                return std::move(*newer);
            }
        }
        QString error;
        if (file.open(QIODevice::ReadOnly)) {
            if (const std::optional<QByteArray> text = LargeBuffer::readAll(file, job.decoders)) {
                if (std::optional<MessageListCodec::Decoded> decoded
                    = MessageListCodec::decode(*text, job.decoders, &error, keep)) {
                    Console::line(QStringLiteral("从永久存储加载了%1条聊天消息").arg(decoded->ids.size()));
                    rememberDecoded(*decoded, text->size());
                    return std::move(*decoded);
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

    // The backup is written by every save and removed when a save cannot
    // write it, so a backup that is there is the newest copy; the legacy copy
    // is written only when a save cannot write one of the two, and removed by
    // the next one that writes both, so it counts only without a readable backup. (The longer copy
    // is not the newer one: messages are deleted too.)
    const struct
    {
        QString key;
        QString logText;
    } sources[] = { { backupKey, backupLog },
        { kLegacyPrefix + job.conversationId, QStringLiteral("从旧版存储迁移了%1条聊天消息") } };
    for (const auto &source : sources) {
        if (std::optional<MessageListCodec::Decoded> chosen = readPreferenceCopy(job, source.key, keep)) {
            Console::line(source.logText.arg(chosen->ids.size()));
            if (!fileInTheWay)
                writeBack(*chosen);
            return std::move(*chosen);
        }
    }
    if (!fileInTheWay)
        remember(memory, {}, ConversationStore::MessageList(), 0);
    return {};
}

ConversationStore::MessageList readMessages(const Job &job, ConversationMemory &memory)
{
    if (memory.messages)
        return *memory.messages;
    if (memory.lines) {
        std::optional<MessageListCodec::Decoded> decoded
            = MessageListCodec::decodeLines(*memory.lines, job.decoders, Keep::LinesAndMessages);
        if (decoded) {
            memory.messages = decoded->messages;
            return decoded->messages;
        }
    }
    return readFromDisk(job, memory, Keep::LinesAndMessages).messages;
}

MessageListCodec::Decoded readLines(const Job &job, ConversationMemory &memory)
{
    if (memory.lines) {
        if (std::optional<MessageListCodec::Decoded> decoded
            = MessageListCodec::decodeLines(*memory.lines, job.decoders, Keep::Lines))
            return std::move(*decoded);
    }
    return readFromDisk(job, memory, Keep::Lines);
}
} // namespace

// Jobs of the conversations, and the decoding of large files, in pools of
// their own so that a job waiting for its decoders never starves them.
struct ConversationStore::Workers
{
    Workers()
    {
        jobs.setExpiryTimeout(30000);
        decoders.setMaxThreadCount(qMax(1, QThread::idealThreadCount()));
    }

    QThreadPool jobs;
    QThreadPool decoders;
};

ConversationStore::ConversationStore(
    PreferencesStore &preferences, std::function<QString()> storageRoot, QObject *parent)
    : QObject(parent)
    , m_preferences(preferences)
    , m_storageRoot(std::move(storageRoot))
    , m_workers(std::make_shared<Workers>())
{ }

ConversationStore::~ConversationStore()
{
    // Nothing started is lost: what is still queued is done here, in order.
    m_workers->jobs.waitForDone();
    const QString root = m_storageRoot();
    for (auto it = m_lanes.cbegin(); it != m_lanes.cend(); ++it) {
        const Job job { m_preferences, root, it.key(), &m_workers->decoders };
        ConversationMemory &memory = *it.value()->memory;
        for (const std::shared_ptr<Operation> &operation : it.value()->queue) {
            Outcome outcome;
            switch (operation->kind) {
            case Operation::Kind::Save:
                outcome.stored.messages = operation->snapshot();
                outcome.saved = writeMessages(job, memory, outcome.stored.messages);
                break;
            case Operation::Kind::SaveLines:
                outcome.saved = writeLines(job, memory, operation->linesSnapshot());
                break;
            case Operation::Kind::Load:
                outcome.stored.messages = readMessages(job, memory);
                break;
            case Operation::Kind::LoadLines:
                outcome.stored = readLines(job, memory);
                break;
            case Operation::Kind::Update:
                outcome.stored.messages = operation->applyChanges(readMessages(job, memory));
                outcome.saved = writeMessages(job, memory, outcome.stored.messages);
                break;
            case Operation::Kind::Flush:
                break;
            }
            for (const auto &waiter : operation->waiters) {
                waiter->addResult(outcome);
                waiter->finish();
            }
        }
        it.value()->queue.clear();
        // A list the disk refused earlier gets its last chance.
        if (memory.unsaved && memory.lines)
            writeLines(job, memory, *memory.lines, memory.messages);
    }
    m_workers->decoders.waitForDone();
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

bool ConversationStore::isConversationFileName(const QString &fileName)
{
    return fileName.startsWith(QLatin1String("chat_")) && fileName.endsWith(QLatin1String(".json"));
}

QString ConversationStore::filePathFor(const QString &conversationId) const
{
    return StorageDirectory::path(m_storageRoot(), kChatDirectory) + QLatin1Char('/') + fileNameFor(conversationId);
}

bool ConversationStore::backupIsNewer(const QString &conversationId) const
{
    const Job job { m_preferences, m_storageRoot(), conversationId, nullptr };
    return backupNewerThanFile(job, filePathFor(conversationId));
}

bool ConversationStore::holdsInMemory(const QString &conversationId) const
{
    // The memory is only looked at while no job of the lane can touch it.
    const std::shared_ptr<Lane> lane = m_lanes.value(conversationId);
    return lane && !lane->running && lane->memory->lines.has_value();
}

std::shared_ptr<ConversationStore::Lane> ConversationStore::laneFor(const QString &conversationId)
{
    std::shared_ptr<Lane> &lane = m_lanes[conversationId];
    if (!lane)
        lane = std::make_shared<Lane>();
    return lane;
}

QCoro::Task<bool> ConversationStore::saveChatMessages(QString conversationId, MessageList messages)
{
    return saveChatMessages(std::move(conversationId), [messages = std::move(messages)] { return messages; });
}

QCoro::Task<bool> ConversationStore::saveChatMessages(QString conversationId, Snapshot snapshot)
{
    auto operation = std::make_shared<Operation>();
    operation->kind = Operation::Kind::Save;
    operation->snapshot = std::move(snapshot);
    co_return (co_await enqueue(conversationId, std::move(operation))).saved;
}

QCoro::Task<bool> ConversationStore::saveChatLines(QString conversationId, LinesSnapshot snapshot)
{
    auto operation = std::make_shared<Operation>();
    operation->kind = Operation::Kind::SaveLines;
    operation->linesSnapshot = std::move(snapshot);
    co_return (co_await enqueue(conversationId, std::move(operation))).saved;
}

QCoro::Task<ConversationStore::MessageList> ConversationStore::loadChatMessages(QString conversationId)
{
    co_return (co_await enqueue(conversationId, std::make_shared<Operation>())).stored.messages;
}

QCoro::Task<ConversationStore::Stored> ConversationStore::loadChatLines(QString conversationId)
{
    auto operation = std::make_shared<Operation>();
    operation->kind = Operation::Kind::LoadLines;
    co_return (co_await enqueue(conversationId, std::move(operation))).stored;
}

QCoro::Task<ConversationStore::MessageList> ConversationStore::updateChatMessages(QString conversationId, Change change)
{
    auto operation = std::make_shared<Operation>();
    operation->kind = Operation::Kind::Update;
    operation->changes.push_back(std::move(change));
    co_return (co_await enqueue(conversationId, std::move(operation))).stored.messages;
}

QCoro::Task<> ConversationStore::flush()
{
    QStringList busy;
    for (auto it = m_lanes.cbegin(); it != m_lanes.cend(); ++it) {
        if (it.value()->running)
            busy.append(it.key());
    }
    const LifetimeGuard self(this);
    for (const QString &conversationId : std::as_const(busy)) {
        // Queued behind everything started: done when they are.
        auto barrier = std::make_shared<Operation>();
        barrier->kind = Operation::Kind::Flush;
        co_await enqueue(conversationId, std::move(barrier));
        if (!self)
            co_return;
    }
}

QCoro::Task<ConversationStore::Outcome> ConversationStore::enqueue(
    const QString &conversationId, std::shared_ptr<Operation> operation)
{
    auto waiter = std::make_shared<QPromise<Outcome>>();
    waiter->start();
    QFuture<Outcome> outcome = waiter->future();

    const std::shared_ptr<Lane> lane = laneFor(conversationId);
    const bool writes = operation->kind == Operation::Kind::Save || operation->kind == Operation::Kind::SaveLines
        || operation->kind == Operation::Kind::Update;
    const bool coalesce = writes && !lane->queue.empty() && lane->queue.back()->kind == operation->kind;
    if (coalesce) {
        // The save that has not started yet takes the newer list instead; the
        // update that has not started yet runs this change after its own, so a
        // burst of updates costs one load and one write.
        Operation &queued = *lane->queue.back();
        if (operation->kind == Operation::Kind::Save)
            queued.snapshot = std::move(operation->snapshot);
        else if (operation->kind == Operation::Kind::SaveLines)
            queued.linesSnapshot = std::move(operation->linesSnapshot);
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
    co_return co_await outcome;
}

QCoro::Task<> ConversationStore::drain(QString conversationId, std::shared_ptr<Lane> lane)
{
    const LifetimeGuard self(this);
    while (!lane->queue.empty()) {
        const std::shared_ptr<Operation> operation = lane->queue.front();
        lane->queue.pop_front();
        const Outcome outcome = co_await run(conversationId, lane, *operation);
        for (const auto &waiter : operation->waiters) {
            waiter->addResult(outcome);
            waiter->finish();
        }
        if (!self)
            co_return;
        if (operation->kind == Operation::Kind::Save || operation->kind == Operation::Kind::SaveLines
            || operation->kind == Operation::Kind::Update)
            emit conversationChanged(conversationId);
    }
    lane->running = false;
    lane->lastUse = ++m_useCounter;
    forgetIdleConversations();
}

QCoro::Task<ConversationStore::Outcome> ConversationStore::run(
    const QString &conversationId, const std::shared_ptr<Lane> &lane, const Operation &operation)
{
    // Nothing of `this` is touched after the first wait: the store may be gone
    // by then, and an update's write goes on with the workers held here.
    // (Jobs are named before they are awaited: GCC 12 destroys a closure made
    // inside a co_await expression twice.)
    const std::shared_ptr<Workers> workers = m_workers;
    const Job job { m_preferences, m_storageRoot(), conversationId, &workers->decoders };
    const std::shared_ptr<ConversationMemory> memory = lane->memory;
    QThreadPool *jobs = &workers->jobs;
    Outcome outcome;
    switch (operation.kind) {
    case Operation::Kind::Flush:
        co_return outcome;
    case Operation::Kind::Load: {
        QFuture<MessageList> loaded = QtConcurrent::run(jobs, [job, memory] { return readMessages(job, *memory); });
        outcome.stored.messages = co_await loaded;
        co_return outcome;
    }
    case Operation::Kind::LoadLines: {
        QFuture<Stored> loaded = QtConcurrent::run(jobs, [job, memory] { return readLines(job, *memory); });
        outcome.stored = co_await loaded;
        co_return outcome;
    }
    case Operation::Kind::SaveLines: {
        QFuture<bool> written = QtConcurrent::run(
            jobs, [job, memory, lines = operation.linesSnapshot()] { return writeLines(job, *memory, lines); });
        outcome.saved = co_await written;
        co_return outcome;
    }
    case Operation::Kind::Save:
        outcome.stored.messages = operation.snapshot();
        break;
    case Operation::Kind::Update: {
        QFuture<MessageList> loaded = QtConcurrent::run(jobs, [job, memory] { return readMessages(job, *memory); });
        outcome.stored.messages = operation.applyChanges(co_await loaded);
        break;
    }
    }
    QFuture<bool> written = QtConcurrent::run(
        jobs, [job, memory, messages = outcome.stored.messages] { return writeMessages(job, *memory, messages); });
    outcome.saved = co_await written;
    co_return outcome;
}

void ConversationStore::forgetIdleConversations()
{
    qint64 total = 0;
    QList<std::shared_ptr<Lane>> idle;
    for (const std::shared_ptr<Lane> &lane : std::as_const(m_lanes)) {
        total += lane->memory->bytes;
        // A list the disk refused is kept: nothing else holds it.
        if (!lane->running && lane->memory->lines && !lane->memory->unsaved)
            idle.append(lane);
    }
    if (total <= kIdleMemoryBudget)
        return;
    std::sort(idle.begin(), idle.end(), [](const auto &a, const auto &b) { return a->lastUse < b->lastUse; });
    for (const std::shared_ptr<Lane> &lane : std::as_const(idle)) {
        if (total <= kIdleMemoryBudget)
            break;
        total -= lane->memory->bytes;
        const bool backupRefused = lane->memory->backupRefused;
        lane->memory = std::make_shared<ConversationMemory>();
        lane->memory->backupRefused = backupRefused;
    }
}
