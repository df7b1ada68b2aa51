#pragma once

#include "conversation/conversation_model.h"
#include "conversation/notice_kind.h"
#include "storage/conversation_document.h"
#include "storage/message_list_codec.h"
#include "utils/clock.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <QCoroTask>

#include <memory>
#include <optional>

class LocalStorageService;
class PreferencesStore;
class WebSocketService;

// Which conversation an engine shows: the storage id ("group_" + group id),
// and the group or the peer device the requests name.
struct ConversationTarget
{
    QString id;
    bool isGroup = true;
    QString groupId; // groupData's id
    QString peerId; // deviceData's id, for a device-to-device conversation

    // From a ConversationRecord map ("id", "type", "groupData", "deviceData").
    static ConversationTarget fromRecord(const QVariantMap &conversation);
};

// What the parts of one conversation engine share: the conversation and the
// services it is reached through, the document with the model that shows it,
// the ids the catch-up passes recorded, where the list stands, and whether
// the engine is still in use. Owned by the ConversationEngine, which hands it
// to each of its parts.
//
// Its rules: the document is taken once, from the first load that reads it;
// changes of records and a save asked for while it is read wait for it (the
// newest records shown meanwhile change at once); a read of the whole waits
// while a view holds it; rows inserted through insertOwnRecords() are not
// told as other writers' rows. What the parts tell the view goes out as its
// signals, which the engine passes on as its own.
class ConversationState : public QObject
{
    Q_OBJECT

public:
    ConversationState(ConversationTarget target, LocalStorageService &storage, WebSocketService &socket,
        PreferencesStore &preferences, QUrl serverRoot, Clock clock);

    const ConversationTarget &target() const { return m_target; }
    LocalStorageService &storage() const { return m_storage; }
    WebSocketService &socket() const { return m_socket; }
    const QUrl &serverRoot() const { return m_serverRoot; }
    QDateTime now() const { return m_clock(); }
    // This device's server id, as the records name their sender.
    std::optional<QString> ownDeviceId() const;

    // False once the engine is disposed: from then on nothing changes the list.
    bool alive() const { return !m_disposed; }
    // Ends the use: a held read goes on (and finds the engine gone), and the
    // document's rows are no longer followed.
    void dispose();

    // --- The document -------------------------------------------------------------
    // Null until the first load has taken it.
    const std::shared_ptr<ConversationDocument> &document() const { return m_document; }
    ConversationModel &model() { return m_model; }
    // The conversation's document from the store, shared with its other
    // writers, once read; null when the engine was disposed meanwhile.
    QCoro::Task<std::shared_ptr<ConversationDocument>> openDocument();
    // The first load's document becomes the list: what was asked of the
    // records while it was read is done, and documentOpened() is told.
    void takeDocument(std::shared_ptr<ConversationDocument> document);
    // Shows the newest records, read from the end of the file, until the
    // document is taken; tells newestRecordsShown() while the read is held.
    void showNewest(MessageListCodec::Decoded newest);
    // Changes keys of one record (null removes a key); false when no record
    // has the id. While the document is read the change waits for it.
    bool updateRecord(const QString &id, const QJsonObject &changes);
    // Stores the document; while it is read, once it is.
    QCoro::Task<> save();
    // Inserts records the engine itself brings, by time; returns those that were new.
    QList<QJsonObject> insertOwnRecords(ConversationDocument &document, const QList<QJsonObject> &records);
    // Appends an own record at the end of the list; false without a document
    // or when the id is there already.
    bool appendOwnRecord(const QJsonObject &record);

    // --- The read of the whole document -------------------------------------------
    // A view that draws the newest records first holds the read until its frame is shown.
    void setDocumentReadHeld(bool held) { m_documentReadHeld = held; }
    bool documentReadHeld() const { return m_documentReadHeld; }
    void releaseDocumentRead();

    // --- Ids the catch-up passes recorded -----------------------------------------
    // Those the document may not hold (a record without id counts as "null");
    // the document's own ids are known by its index.
    bool isKnownId(const QString &id) const { return m_knownMessageIds.contains(id); }
    bool hasKnownIds() const { return !m_knownMessageIds.isEmpty(); }
    void addKnownId(const QString &id) { m_knownMessageIds.insert(id); }
    void clearKnownIds() { m_knownMessageIds.clear(); }

    // --- Where the list stands ----------------------------------------------------
    void setScrollState(bool laidOut, qreal distanceToEnd);
    bool listLaidOut() const { return m_listLaidOut; }
    // Whether rows added now should take the list to its end: it is not laid
    // out yet, or it stands within 150 px of the end.
    bool followsTheEnd() const;
    bool initialScrollDone() const { return m_initialScrollDone; }
    void setInitialScrollDone(bool done) { m_initialScrollDone = done; }
    // The first scroll to the newest message, unless it was made.
    void requestInitialScroll();

    // --- The connection -----------------------------------------------------------
    // When the connection was last lost while the conversation was open.
    std::optional<QDateTime> lastDisconnectTime() const { return m_lastDisconnectTime; }
    void noteDisconnected() { m_lastDisconnectTime = now(); }

    // Tells autoDownloadRequested() of each record received from another
    // device that carries a file.
    void requestAutoDownloads(const QList<QJsonObject> &records);

signals:
    void documentOpened();
    void newestRecordsShown();
    void documentReadReleased();
    // Rows another writer (the start-up catch-up, the share sender) inserted
    // into the taken document.
    void foreignRowsInserted(qsizetype first, qsizetype last);
    void autoDownloadRequested(const QJsonObject &record);
    void jumpToEndRequested();
    void initialScrollRequested();
    void noticeRequested(NoticeKind::Value kind, const QString &text, int durationMs, bool offersHistoryRetry);
    void liveBatchMerged(int count);
    void isLoadingMoreChanged();
    void hasMoreHistoryChanged();

private:
    ConversationTarget m_target;
    LocalStorageService &m_storage;
    WebSocketService &m_socket;
    PreferencesStore &m_preferences;
    QUrl m_serverRoot;
    Clock m_clock;
    bool m_disposed = false;

    std::shared_ptr<ConversationDocument> m_document;
    ConversationModel m_model;
    // Set while the engine itself inserts into the document.
    bool m_ownInsert = false;
    // Changes of records, and a save, asked for while the document is read.
    QList<std::pair<QString, QJsonObject>> m_updatesWhileReading;
    bool m_saveWhenRead = false;
    bool m_documentReadHeld = false;

    QSet<QString> m_knownMessageIds;
    bool m_listLaidOut = false;
    qreal m_distanceToEnd = 0;
    bool m_initialScrollDone = false;
    std::optional<QDateTime> m_lastDisconnectTime;
};
