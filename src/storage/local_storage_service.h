#pragma once

#include "platform/paths.h"
#include "storage/conversation_document.h"
#include "storage/conversation_store.h"
#include "storage/file_cache.h"
#include "utils/clock.h"

#include <QHash>
#include <QObject>
#include <QPromise>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>
#include <vector>

class PreferencesStore;

// The application's data on disk below the storage root (the per-user
// application directory, else the documents directory): the conversation
// store, the file cache with its start-up upkeep, and two boolean preferences.
// One app-wide instance; tests build their own over a temporary tree.
// lifetime: app-wide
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
    // The conversation's one in-memory document, read from storage the first
    // time it is asked for; everyone gets the same one, for the life of the service.
    // (Virtual so that a test can hold the read back and look at what is shown meanwhile.)
    virtual QCoro::Task<std::shared_ptr<ConversationDocument>> openConversation(QString conversationId);
    // The document when it has been read, else null.
    std::shared_ptr<ConversationDocument> openedConversation(const QString &conversationId) const;
    // The conversation's newest records as its file ends, read on a worker
    // without the rest (see ConversationTail): what a screen shows while the
    // document is read. Empty when the file holds none or is in another form,
    // when the store holds the list in memory and when the backup holds a
    // newer list than the file (the whole comes at once then).
    QCoro::Task<MessageListCodec::Decoded> readConversationTail(QString conversationId);

    // Whole-list operations. Once the conversation's document exists, a save
    // or update replaces the document's list (and stores it), and a load
    // answers the stored list (which the document's saves keep current).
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

    // A document exists or is being read: whole-list writers go through it.
    bool documentInUse(const QString &conversationId) const;
    using DocumentPromise = QPromise<std::shared_ptr<ConversationDocument>>;
    struct OpenDocument
    {
        std::shared_ptr<ConversationDocument> document;
        bool loading = false;
        // Openers that came while the list was being read.
        std::vector<std::shared_ptr<DocumentPromise>> waiting;
    };

    Paths m_paths;
    PreferencesStore &m_preferences;
    ConversationStore m_conversations;
    FileCache m_files;
    QHash<QString, OpenDocument> m_documents;
};
