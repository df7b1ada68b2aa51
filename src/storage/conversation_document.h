#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include "storage/row_id_table.h"
#include "storage/stored_line_fields.h"
#include "storage/stored_lines.h"

#include <QCoroTask>

#include <functional>
#include <memory>

class QThreadPool;

// The one in-memory list of a conversation's records, oldest first, shared by
// everything in the process that reads or changes that conversation (the open
// conversation, the start-up catch-up, downloads, the share sender). Writers
// change it by id; every change is announced as the rows it touched, so an open
// view follows with row inserts and single-row updates and never loses a change
// another writer made.
//
// Each record is held as its stored line (the compact JSON the file holds),
// with where its id lies in that line and its sort time beside it (an id
// becomes a string only when asked for); a record is decoded when it is read, and
// the few read most recently are kept decoded. A change re-encodes the one
// record. Saving hands the store a way to take a snapshot of the lines (cheap:
// they are shared, not copied); the store takes it when the write starts, on
// this thread, and writes the lines as they are on a worker. It applies saves
// in order and coalesces those that have not started, so a writer that saves
// after every message costs one snapshot per write, not one per save.
//
// Ids are compared as text (JsonId); the list never holds two records with one
// id. Records without an id are kept but cannot be found by id.
//
// A stored record in the backend's form that no conversion can read (earlier
// versions stored such records as the backend sent them) is no row: nothing
// shows, finds or counts it, and its id does not keep the readable record of
// that id out. Its line stays in the file, after the rows, until a row holds
// its id when the list is read again.
class ConversationDocument : public QObject
{
    Q_OBJECT

public:
    using MessageList = QList<QJsonObject>;
    // Each record's encoded form (MessageListCodec), oldest first.
    using Lines = StoredLines;
    // Answers the lines as they are when called.
    using Snapshot = std::function<Lines()>;
    // Stores the lines that the snapshot answers when the write starts;
    // completes when it is stored, answering whether they reached the file.
    using Saver = std::function<QCoro::Task<bool>(Snapshot)>;

    // What the document holds: per row the line, where its id lies and the
    // sort time, and the row of each id. For a long list it is built on a worker.
    struct Index
    {
        Lines lines; // in order, without repeated ids
        QList<LineId> ids;
        QList<qint64> times; // microseconds; undated rows last
        RowIdTable rowById;
        // The stored records no conversation can read, as they were stored; no rows.
        Lines unreadable;
    };
    // Sets aside the records that cannot be read (and drops one whose id a row
    // holds: the readable record of that message), puts the rest in order
    // (stably, once, when stored out of order) and drops repeated ids, keeping
    // the first. Encodes records in parallel on the pool.
    static Index build(MessageList records, QThreadPool *pool = nullptr);
    // The same for records already encoded, with the id and time of each line;
    // the lines are looked through on the pool.
    static Index build(Lines lines, QList<LineId> ids, QList<qint64> times, QThreadPool *pool = nullptr);

    ConversationDocument(QString conversationId, MessageList records, Saver saver, QObject *parent = nullptr);
    ConversationDocument(QString conversationId, Index index, Saver saver, QObject *parent = nullptr);
    ~ConversationDocument() override;

    const QString &conversationId() const { return m_conversationId; }
    qsizetype size() const { return m_lines.size(); }
    bool isEmpty() const { return m_lines.isEmpty(); }
    // The record of a row, decoded.
    QJsonObject at(qsizetype row) const;
    // The whole list, decoded (a long list is better read by its lines).
    MessageList records() const;
    // The stored line of every row (shared, not copied).
    const Lines &lines() const { return m_lines; }
    // The id of a row as text (empty when it has none).
    QString idAt(qsizetype row) const { return m_ids.at(row).text(m_lines.view(row)); }
    // The row of the record with this id, or -1.
    qsizetype rowOf(const QString &id) const { return m_rowById.find(rows(), id); }
    bool contains(const QString &id) const { return rowOf(id) >= 0; }

    // Inserts each record whose id is not in the list yet (nor earlier in the
    // batch) at its place by time: after every record with an earlier or equal
    // time, so records of equal time keep their arrival order. Undated records
    // go to the end. Answers the records inserted, in the batch's order.
    MessageList insertByTime(const MessageList &records);
    // Appends a record at the end when its id is not in the list (an optimistic
    // record of a send). Answers whether it was added.
    bool append(const QJsonObject &record);
    // Sets the given keys of the record with this id (a null value removes the
    // key); the changes may carry a new "id". Answers false when no record has
    // the id, or when the new id belongs to another record.
    bool update(const QString &id, const QJsonObject &changes);
    bool remove(const QString &id);
    // Replaces the whole list (a writer that stores a list of its own); the
    // records set aside as unreadable stay.
    void replaceAll(const MessageList &records);

    // Stores the list as it is when the store starts the write (this save's
    // changes and any made until then); completes when stored. Never fails:
    // false tells that the file could not take the list, which the store then
    // keeps and writes with the next save of the conversation, or at its end.
    QCoro::Task<bool> save();

signals:
    void rowsAboutToBeInserted(qsizetype first, qsizetype last);
    void rowsInserted(qsizetype first, qsizetype last);
    // The keys that changed in one record, the id among them when it changed.
    void rowChanged(qsizetype row, const QStringList &keys);
    void rowAboutToBeRemoved(qsizetype row);
    void rowRemoved(qsizetype row);
    void aboutToReplaceAll();
    void replacedAll();
    // A save has been handed to the store.
    void saveStarted();

private:
    RowIdTable::Rows rows() const { return { m_lines, m_ids }; }
    // Sets a row's line (the encoded record) and where its id lies.
    void setLine(qsizetype row, const QJsonObject &record);
    // The row before which a record of this time goes (after equal times).
    qsizetype insertionRow(qint64 time) const;
    // The index of rows that can all be read.
    static Index buildRows(Lines lines, QList<LineId> ids, QList<qint64> times);
    void adopt(Index index);
    // What the file holds: the rows, then the records set aside.
    Lines storedLines() const;
    // Rows moved or went: the decoded records kept are no longer theirs.
    void forgetDecoded() const { m_decoded.clear(); }

    QString m_conversationId;
    Lines m_lines;
    // Per row: where the id lies in the line, and the sort time (microseconds), read once.
    QList<LineId> m_ids;
    QList<qint64> m_times;
    RowIdTable m_rowById;
    Lines m_unreadable;
    // The records read most recently, decoded, by row.
    mutable QHash<qsizetype, QJsonObject> m_decoded;
    Saver m_saver;
    // What a snapshot answers: the live document's lines, or after it is gone its last lines.
    struct SnapshotSource
    {
        const ConversationDocument *document = nullptr;
        Lines lastLines;
    };
    std::shared_ptr<SnapshotSource> m_snapshotSource;
};
