#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// A conversation's stored lines (each record's encoded form), oldest first,
// in 8 bytes a row beside their text. The lines read from a file are slices
// of that file's one buffer, which they keep alive; a line set later lies in a
// block of its own. Copies share all of it until one of them changes, so a
// snapshot of many lines costs no copy of their bytes.
class StoredLines
{
public:
    StoredLines() = default;
    // Rows to be cut from `buffer` (copied first when it owns no memory).
    explicit StoredLines(QByteArray buffer);
    // These lines, copied into one buffer.
    explicit StoredLines(const QList<QByteArray> &lines);

    qsizetype size() const { return m_rows.size(); }
    bool isEmpty() const { return m_rows.isEmpty(); }
    void reserve(qsizetype count) { m_rows.reserve(count); }

    // A row's line, sharing its bytes (it stays valid whatever happens to the list).
    QByteArray at(qsizetype row) const;
    // A row's line in place: valid until the row or the list changes. Reading
    // it touches no reference count, so many threads may read at once.
    QByteArrayView view(qsizetype row) const;

    // Appends the buffer's bytes [offset, offset + length) as a row.
    void appendSlice(qsizetype offset, qsizetype length);
    // Appends the line of `row` of `other`, which holds the same buffer.
    void appendRowOf(const StoredLines &other, qsizetype row);
    void append(QByteArray line);
    // Inserts `count` empty rows before `row`.
    void insertEmpty(qsizetype row, qsizetype count);
    void set(qsizetype row, QByteArray line);
    void removeAt(qsizetype row);
    void removeLast() { removeAt(size() - 1); }
    // No rows, the same buffer to cut them from.
    StoredLines withoutRows() const;

private:
    // Bytes of the buffer, or with kOwnLine as length the index of a line in m_ownLines.
    struct Row
    {
        quint32 offset;
        quint32 length;
    };
    static constexpr quint32 kOwnLine = 0xFFFFFFFFu;
    void release(const Row &row);

    QByteArray m_buffer;
    QList<Row> m_rows;
    QList<QByteArray> m_ownLines;
    // Slots of m_ownLines no row uses, reused before the list grows.
    QList<quint32> m_freeSlots;
};
