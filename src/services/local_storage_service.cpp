/*
 * Gives the application one object for stored conversations, files and boolean preferences, and
 * passes each call to the store that does the work. The conversation and file stores share one
 * root directory, which they obtain through a callback to _permanentDirectory() rather than as a
 * fixed path.
 */
#include "services/local_storage_service.h"

#include "services/preferences_store.h"
#include "utils/console.h"

// The callbacks capture this and read m_paths. The conversation store calls its one even in its
// destructor, to write what is still queued, so m_paths must outlive m_conversations.
LocalStorageService::LocalStorageService(Paths paths, PreferencesStore &preferences, Clock clock, QObject *parent)
    : QObject(parent)
    , m_paths(std::move(paths))
    , m_preferences(preferences)
    , m_conversations(preferences, [this] { return _permanentDirectory(); })
    , m_files([this] { return _permanentDirectory(); }, std::move(clock))
{
    // Comes after a save or update has been processed, not after a load. Saves that were merged
    // while waiting give one signal: three queued behind a running load cause one write and one
    // notification.
    connect(&m_conversations, &ConversationStore::conversationChanged, this, &LocalStorageService::conversationChanged);
}

LocalStorageService &LocalStorageService::instance()
{
    static LocalStorageService service(Paths::instance(), PreferencesStore::instance());
    return service;
}

QString LocalStorageService::_permanentDirectory() const
{
    // Evaluated at each request, so the fallback is logged again whenever it is taken.
    if (!m_paths.appDataDir().isEmpty())
        return m_paths.appDataDir();
    Console::line(QStringLiteral("获取Application Support目录失败，使用Documents目录: 系统未提供应用数据目录"));
    return m_paths.documentsDir();
}

QString LocalStorageService::getPermanentStoragePath() const
{
    return _permanentDirectory();
}

QCoro::Task<> LocalStorageService::saveChatMessages(const QString &conversationId, const MessageList &messages)
{
    // The store takes both arguments by value, so the caller's references need not outlive this
    // call.
    return m_conversations.saveChatMessages(conversationId, messages);
}

QCoro::Task<LocalStorageService::MessageList> LocalStorageService::loadChatMessages(const QString &conversationId)
{
    return m_conversations.loadChatMessages(conversationId);
}

QCoro::Task<LocalStorageService::MessageList> LocalStorageService::updateChatMessages(
    const QString &conversationId, ConversationStore::Change change)
{
    // The change receives the list as it stands once earlier operations on the same conversation
    // are done, so it should not rely on a list loaded before.
    return m_conversations.updateChatMessages(conversationId, std::move(change));
}

QCoro::Task<> LocalStorageService::flush()
{
    // Waits by queueing a load behind the pending work of each conversation that is busy now;
    // those that become busy later are not covered.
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
