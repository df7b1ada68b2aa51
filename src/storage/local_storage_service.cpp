/*
 * Keeps one shared in-memory document per conversation and passes everything else to the
 * conversation store, the file cache or the preferences. The first opener loads the stored lines,
 * has them indexed on a worker and publishes the document in `m_documents`, while later openers
 * wait on promises kept in the same entry. Saves and updates ask that map first: a document that
 * exists or is being read takes the change and stores it, otherwise the store gets it directly.
 * The map is used without a lock, so these calls belong on one thread.
 */
#include "storage/local_storage_service.h"

#include "storage/conversation_tail.h"
#include "storage/preferences_store.h"
#include "utils/console.h"
#include "utils/lifetime_guard.h"

#include <QPointer>
#include <QtConcurrent>

#include <QCoroFuture>

// The store and the cache get a callback instead of a path, so the root is worked out whenever
// they ask. The callbacks read `m_paths`, which must stay declared before both members.
LocalStorageService::LocalStorageService(Paths paths, PreferencesStore &preferences, Clock clock, QObject *parent)
    : QObject(parent)
    , m_paths(std::move(paths))
    , m_preferences(preferences)
    , m_conversations(preferences, [this] { return _permanentDirectory(); })
    , m_files([this] { return _permanentDirectory(); }, std::move(clock))
{
    connect(&m_conversations, &ConversationStore::conversationChanged, this, &LocalStorageService::conversationChanged);
}

LocalStorageService &LocalStorageService::instance()
{
    // Built on the first call, from the app-wide paths and preferences, with the default clock and
    // no parent.
    static LocalStorageService service(Paths::instance(), PreferencesStore::instance());
    return service;
}

QString LocalStorageService::_permanentDirectory() const
{
    // Asked anew on each call, so the message below is repeated each time the fallback is taken.
    if (!m_paths.appDataDir().isEmpty())
        return m_paths.appDataDir();
    Console::line(QStringLiteral("获取Application Support目录失败，使用Documents目录: 系统未提供应用数据目录"));
    return m_paths.documentsDir();
}

QString LocalStorageService::getPermanentStoragePath() const
{
    return _permanentDirectory();
}

namespace {
// A free coroutine with parameters by value: its frame owns the id and the snapshot, so the save
// does not depend on the lambda that started it. Once the store is destroyed the pointer is null
// and the save reports false.
QCoro::Task<bool> saveWhileAlive(
    QPointer<ConversationStore> store, QString conversationId, ConversationDocument::Snapshot snapshot)
{
    if (!store)
        co_return false;
    co_return co_await store->saveChatLines(std::move(conversationId), std::move(snapshot));
}
} // namespace

std::shared_ptr<ConversationDocument> LocalStorageService::openedConversation(const QString &conversationId) const
{
    // An entry alone is not enough: while the list is being read its document is still null, and
    // so is the answer.
    const auto found = m_documents.constFind(conversationId);
    return found == m_documents.cend() ? nullptr : found->document;
}

QCoro::Task<std::shared_ptr<ConversationDocument>> LocalStorageService::openConversation(QString conversationId)
{
    if (std::shared_ptr<ConversationDocument> open = openedConversation(conversationId))
        co_return open;
    // Creates the entry when there is none. The reference holds only until the first suspension,
    // since another open may insert into the hash and move its entries.
    OpenDocument &entry = m_documents[conversationId];
    if (entry.loading) {
        auto promise = std::make_shared<DocumentPromise>();
        promise->start();
        QFuture<std::shared_ptr<ConversationDocument>> opened = promise->future();
        entry.waiting.push_back(std::move(promise));
        co_return co_await opened;
    }
    // Set before the first suspension, so a second call for the same id joins `waiting` instead of
    // reading again and building a second document.
    entry.loading = true;
    const LifetimeGuard self(this);
    ConversationStore::Stored stored = co_await m_conversations.loadChatLines(conversationId);
    if (!self)
        co_return std::shared_ptr<ConversationDocument>();
    // The index is built on a worker: the UI thread only takes the result.
    QFuture<ConversationDocument::Index> indexing = QtConcurrent::run([stored = std::move(stored)]() mutable {
        return ConversationDocument::build(std::move(stored.encodedMessages), std::move(stored.ids),
            std::move(stored.times), QThreadPool::globalInstance());
    });
    ConversationDocument::Index index = co_await indexing;
    if (!self)
        co_return std::shared_ptr<ConversationDocument>();
    // A holder may keep the document longer than this service lives.
    auto document = std::make_shared<ConversationDocument>(conversationId, std::move(index),
        [store = QPointer<ConversationStore>(&m_conversations), conversationId](
            ConversationDocument::Snapshot snapshot) {
            return saveWhileAlive(store, conversationId, std::move(snapshot));
        });
    // Looked up again because the hash may have changed during the two waits.
    OpenDocument &loaded = m_documents[conversationId];
    loaded.loading = false;
    loaded.document = document;
    // The document is in place before any waiter is woken, and the list is taken out of the entry
    // first, so code resumed by a promise cannot disturb this loop.
    for (const std::shared_ptr<DocumentPromise> &promise : std::exchange(loaded.waiting, {})) {
        promise->addResult(document);
        promise->finish();
    }
    co_return document;
}

QCoro::Task<MessageListCodec::Decoded> LocalStorageService::readConversationTail(QString conversationId)
{
    // A list the store holds in memory comes whole at once; so does one whose
    // newest records are in the backup rather than the file.
    if (m_conversations.holdsInMemory(conversationId) || m_conversations.backupIsNewer(conversationId))
        co_return MessageListCodec::Decoded();
    // The path is worked out here, so the worker gets only a string and never touches the store.
    QFuture<MessageListCodec::Decoded> reading = QtConcurrent::run(
        [path = m_conversations.filePathFor(conversationId)] { return ConversationTail::read(path); });
    co_return co_await reading;
}

bool LocalStorageService::documentInUse(const QString &conversationId) const
{
    const auto found = m_documents.constFind(conversationId);
    return found != m_documents.cend() && (found->loading || found->document);
}

QCoro::Task<> LocalStorageService::saveChatMessages(const QString &conversationId, const MessageList &messages)
{
    // A document still loading counts too: writing straight to the store now would leave it built
    // from the older list.
    if (documentInUse(conversationId)) {
        const std::shared_ptr<ConversationDocument> open = co_await openConversation(conversationId);
        if (!open)
            co_return;
        open->replaceAll(messages);
        co_await open->save();
        co_return;
    }
    co_await m_conversations.saveChatMessages(conversationId, messages);
}

QCoro::Task<LocalStorageService::MessageList> LocalStorageService::loadChatMessages(const QString &conversationId)
{
    return m_conversations.loadChatMessages(conversationId);
}

QCoro::Task<LocalStorageService::MessageList> LocalStorageService::updateChatMessages(
    const QString &conversationId, ConversationStore::Change change)
{
    if (documentInUse(conversationId)) {
        // The change sees the list with every unsaved change of the document.
        const std::shared_ptr<ConversationDocument> open = co_await openConversation(conversationId);
        if (!open)
            co_return MessageList();
        // Nothing suspends between reading the records and replacing them, so no other change can
        // slip in between. With three records and a change that appends one, the document is given
        // all four.
        const MessageList changed = change(open->records());
        open->replaceAll(changed);
        co_await open->save();
        co_return changed;
    }
    co_return co_await m_conversations.updateChatMessages(conversationId, std::move(change));
}

QCoro::Task<> LocalStorageService::flush()
{
    // Covers the conversation store only: file cache work is not waited for, and no save of an
    // open document is started here.
    return m_conversations.flush();
}

std::optional<bool> LocalStorageService::getBool(const QString &key) const
{
    return m_preferences.getBool(key);
}

bool LocalStorageService::setBool(const QString &key, bool value)
{
    if (m_preferences.setBool(key, value))
        return true;
    Console::line(QStringLiteral("保存布尔值失败: ") + key + QStringLiteral(" = ")
        + (value ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(", 错误: 无法写入偏好设置文件"));
    return false;
}

QCoro::Task<std::optional<QString>> LocalStorageService::saveFileToCache(
    const QString &fileUrl, const QByteArray &bytes, const QString &fileName)
{
    // Not a coroutine: the arguments are copied into the cache's by-value parameters during this
    // call, so the caller's references need not outlive it.
    return m_files.saveFileToCache(fileUrl, bytes, fileName);
}

QCoro::Task<std::optional<QString>> LocalStorageService::copyFileToPermanentStorage(
    const QString &sourcePath, const QString &fileName, const std::optional<QString> &fileUrl)
{
    return m_files.copyFileToPermanentStorage(sourcePath, fileName, fileUrl);
}

QCoro::Task<std::optional<QString>> LocalStorageService::getFileFromCache(const QString &fileUrl)
{
    return m_files.getFileFromCache(fileUrl);
}

QCoro::Task<> LocalStorageService::cleanupOldData()
{
    return m_files.cleanupOldData();
}

QCoro::Task<> LocalStorageService::cleanupFileCache()
{
    return m_files.cleanupFileCache();
}

QCoro::Task<StorageUsageRecord> LocalStorageService::getStorageInfo()
{
    return m_files.getStorageInfo();
}

QCoro::Task<FileCacheStats> LocalStorageService::getFileCacheInfo()
{
    return m_files.getFileCacheInfo();
}
