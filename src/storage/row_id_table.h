#pragma once

#include "storage/stored_line_fields.h"
#include "storage/stored_lines.h"

#include <QByteArray>
#include <QList>
#include <QStringView>

// The row of each id among a conversation's lines, in 4 bytes a slot: an
// open-addressing table of row numbers whose ids are read from the lines
// themselves (LineId), so no id is held twice. Rows without an id are not in
// it. Every call is handed the rows it indexes, as they are at that moment.
class RowIdTable
{
public:
    struct Rows
    {
        const StoredLines &lines;
        const QList<LineId> &ids;
    };
    // Hashes an id's UTF-8 bytes; the default is Qt's, seeded per process.
    using Hash = size_t (*)(QByteArrayView utf8);
    static size_t defaultHash(QByteArrayView utf8);

    explicit RowIdTable(Hash hash = defaultHash)
        : m_hash(hash)
    { }

    qsizetype size() const { return m_size; }
    // The row whose id has this text, or -1.
    qsizetype find(Rows rows, QStringView id) const;
    // Adds a row that has an id. Answers -1, or the row that has that id
    // already (and then adds nothing).
    qsizetype insert(Rows rows, qsizetype row);
    // Takes out a row that is in the table.
    void erase(Rows rows, qsizetype row);
    // Every row at or after `first` becomes its row + `delta` (rows were
    // inserted or removed before it).
    void shift(qsizetype first, qsizetype delta);
    // Room for `count` ids without growing.
    void reserve(Rows rows, qsizetype count);

private:
    // A slot holds row + 1; 0 is a free slot.
    static constexpr quint32 kFree = 0;
    size_t hashOf(Rows rows, qsizetype row) const;
    size_t mask() const { return size_t(m_slots.size()) - 1; }
    void rehash(Rows rows, size_t capacity);
    // Places a row known not to be in the table.
    void place(Rows rows, qsizetype row);

    Hash m_hash;
    // Shared when the table is copied (an index handed between threads is).
    QList<quint32> m_slots;
    qsizetype m_size = 0;
};
