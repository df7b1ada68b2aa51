#pragma once

#include "platform/paths.h"
#include "services/conversation_store.h"
#include "services/file_cache.h"
#include "utils/clock.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <optional>

class PreferencesStore;

// The application's data on disk below the storage root (the per-user
// application directory, else the documents directory): the conversation
// store, the file cache with its start-up upkeep, and two boolean preferences.
// One app-wide instance; tests build their own over a temporary tree.
class LocalStorageService : public QObject
{
    Q_OBJECT

public:
    using MessageList = ConversationStore::MessageList;

    LocalStorageService(
        Paths paths, PreferencesStore &preferences, Clock clock = systemClock(), QObject *parent = nullptr);
    static LocalStorageService &instance();

    // Empty when neither directory is known; every operation then fails softly.
    QString getPermanentStoragePath() const;

    // --- Conversations (see ConversationStore) -------------------------------
    QCoro::Task<> saveChatMessages(const QString &conversationId, const MessageList &messages);
    QCoro::Task<MessageList> loadChatMessages(const QString &conversationId);
    QCoro::Task<MessageList> updateChatMessages(const QString &conversationId, ConversationStore::Change change);
    // Completes when every conversation operation started so far has ended.
    QCoro::Task<> flush();

    // --- Preferences ----------------------------------------------------------
    std::optional<bool> getBool(const QString &key) const;
    bool setBool(const QString &key, bool value);

    // --- File cache and upkeep (see FileCache) --------------------------------
    QCoro::Task<std::optional<QString>> saveFileToCache(
        const QString &fileUrl, const QByteArray &bytes, const QString &fileName);
    QCoro::Task<std::optional<QString>> copyFileToPermanentStorage(
        const QString &sourcePath, const QString &fileName, const std::optional<QString> &fileUrl = {});
    QCoro::Task<std::optional<QString>> getFileFromCache(const QString &fileUrl);
    QCoro::Task<> cleanupOldData();
    QCoro::Task<> cleanupFileCache();
    // The file cache itself, for the transfers that stream into it.
    FileCache &fileCache() { return m_files; }
    QCoro::Task<StorageUsageRecord> getStorageInfo();
    QCoro::Task<FileCacheStats> getFileCacheInfo();

signals:
    // A save or update of the conversation has been stored.
    void conversationChanged(const QString &conversationId);

private:
    QString _permanentDirectory() const;

    Paths m_paths;
    PreferencesStore &m_preferences;
    ConversationStore m_conversations;
    FileCache m_files;
};
