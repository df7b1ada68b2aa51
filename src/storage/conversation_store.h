#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include "storage/message_list_codec.h"

#include <QCoroTask>

#include <deque>
#include <functional>
#include <memory>

class PreferencesStore;
struct ConversationMemory;

// Each conversation's messages as one JSON file below the storage root, with
// the same text in the preferences store as a backup.
//
// The calling (UI) thread only takes a snapshot of the list it is given; the
// encoding and writing run on a worker. The operations of one conversation run
// one after another in the order they were started, and a save that has not
// started yet is replaced by a newer one (the newest wins; both callers are
// answered when it is stored). A save may hand over a function that answers
// the list instead: it is called on the calling thread when the write starts,
// so a writer that saves after every small change takes one snapshot per
// write. Each message's encoded form is kept until the message changes, so a
// save of a long conversation re-encodes only what changed; a writer that
// holds the encoded forms itself (the conversation's document) hands over its
// lines, which are written as they are.
class ConversationStore : public QObject
{
    Q_OBJECT

public:
    using MessageList = QList<QJsonObject>;
    using Change = std::function<MessageList(MessageList)>;
    using Snapshot = std::function<MessageList()>;
    // Each message's encoded form (MessageListCodec), oldest first.
    using Lines = StoredLines;
    using LinesSnapshot = std::function<Lines()>;
    // A stored list as its lines, with each line's id and sort time (and the
    // messages, where an operation answers them).
    using Stored = MessageListCodec::Decoded;

    // `storageRoot` answers the storage root when asked (it may change in tests).
    ConversationStore(PreferencesStore &preferences, std::function<QString()> storageRoot, QObject *parent = nullptr);
    ~ConversationStore() override;

    // Completes when the list (or a newer one of the same conversation) is
    // stored, answering whether its file holds it. Never fails: a failure is
    // logged and the list kept in the preference "chat_messages_" + id, and in
    // memory, from where the next save of the conversation, or the end of the
    // store, writes it again.
    QCoro::Task<bool> saveChatMessages(QString conversationId, MessageList messages);
    // The same with the list taken when the write starts.
    QCoro::Task<bool> saveChatMessages(QString conversationId, Snapshot snapshot);
    // The same with the lines taken when the write starts.
    QCoro::Task<bool> saveChatLines(QString conversationId, LinesSnapshot snapshot);
    // The stored list: the conversation file, or the backup where it holds a
    // newer list (the file's last write failed; by the stamp each carries),
    // else the newest of its two preference copies (the backup when it can
    // be read, else the legacy copy), else an empty list; a preference copy
    // taken is written back to the file. A file that cannot be decoded is
    // moved aside, never overwritten. Never fails.
    QCoro::Task<MessageList> loadChatMessages(QString conversationId);
    // The same as lines, ids and times, without the messages.
    QCoro::Task<Stored> loadChatLines(QString conversationId);
    // Loads, hands the list to `change` on the calling thread and saves what it
    // returns, with no other operation of that conversation in between. Answers
    // the stored list. Updates queued behind each other run in one load and
    // one save, each change taking the list the one before it returned.
    QCoro::Task<MessageList> updateChatMessages(QString conversationId, Change change);
    // Completes when every operation started so far has ended.
    QCoro::Task<> flush();

    // The file of a conversation. The id is used as it is when it consists of
    // [A-Za-z0-9_.-] and has no "..", and percent-encoded otherwise.
    static QString fileNameFor(const QString &conversationId);
    // Whether a name is that of a conversation's file.
    static bool isConversationFileName(const QString &fileName);
    // Where that file lies below the storage root as it is now.
    QString filePathFor(const QString &conversationId) const;
    // Whether the preference backup holds a newer list than the file, which a
    // load then takes instead.
    bool backupIsNewer(const QString &conversationId) const;
    // Whether a load of the conversation would read no file: its lines are in
    // memory (read or written lately) and none of its operations runs.
    bool holdsInMemory(const QString &conversationId) const;

signals:
    // A save or update of the conversation has been stored.
    void conversationChanged(const QString &conversationId);

private:
    struct Operation;
    struct Lane;
    // What an operation answers: the list it read or wrote, and for a write
    // whether the file holds it.
    struct Outcome
    {
        Stored stored;
        bool saved = true;
    };

    std::shared_ptr<Lane> laneFor(const QString &conversationId);
    QCoro::Task<Outcome> enqueue(const QString &conversationId, std::shared_ptr<Operation> operation);
    QCoro::Task<> drain(QString conversationId, std::shared_ptr<Lane> lane);
    QCoro::Task<Outcome> run(
        const QString &conversationId, const std::shared_ptr<Lane> &lane, const Operation &operation);
    void forgetIdleConversations();

    struct Workers;

    PreferencesStore &m_preferences;
    std::function<QString()> m_storageRoot;
    QHash<QString, std::shared_ptr<Lane>> m_lanes;
    quint64 m_useCounter = 0;
    // Shared with every operation running: one resumed through the event loop
    // after the store has gone still has the workers it goes on with.
    std::shared_ptr<Workers> m_workers;
};
