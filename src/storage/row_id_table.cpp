// The row of each id of a conversation's lines, read from the lines.
#include "storage/row_id_table.h"

#include <QAnyStringView>
#include <QHashFunctions>
#include <QUtf8StringView>

#include <bit>

namespace {
constexpr size_t kMinCapacity = 16;

// Capacity for `count` ids, at most three quarters full.
size_t capacityFor(qsizetype count)
{
    return std::bit_ceil(std::max(kMinCapacity, size_t(count) + size_t(count) / 3 + 1));
}

// Whether two rows have one id: in-place ids are compared as bytes (valid
// UTF-8 is the same text exactly when it is the same bytes), any other as text.
bool sameId(RowIdTable::Rows rows, qsizetype a, qsizetype b)
{
    const LineId &idA = rows.ids.at(a);
    const LineId &idB = rows.ids.at(b);
    if (idA.isInPlace() && idB.isInPlace())
        return idA.bytes(rows.lines.view(a)) == idB.bytes(rows.lines.view(b));
    return idA.text(rows.lines.view(a)) == idB.text(rows.lines.view(b));
}

bool hasId(RowIdTable::Rows rows, qsizetype row, QStringView id)
{
    const LineId &lineId = rows.ids.at(row);
    if (lineId.isInPlace())
        return QAnyStringView::equal(id, QUtf8StringView(lineId.bytes(rows.lines.view(row))));
    return lineId.text(rows.lines.view(row)) == id;
}
} // namespace

size_t RowIdTable::defaultHash(QByteArrayView utf8)
{
    return qHash(utf8, QHashSeed::globalSeed());
}

size_t RowIdTable::hashOf(Rows rows, qsizetype row) const
{
    const LineId &id = rows.ids.at(row);
    if (id.isInPlace())
        return m_hash(id.bytes(rows.lines.view(row)));
    return m_hash(id.text(rows.lines.view(row)).toUtf8());
}

qsizetype RowIdTable::find(Rows rows, QStringView id) const
{
    if (m_size == 0 || id.isEmpty())
        return -1;
    for (size_t at = m_hash(id.toUtf8()) & mask();; at = (at + 1) & mask()) {
        const quint32 slot = m_slots[at];
        if (slot == kFree)
            return -1;
        if (hasId(rows, qsizetype(slot) - 1, id))
            return qsizetype(slot) - 1;
    }
}

qsizetype RowIdTable::insert(Rows rows, qsizetype row)
{
    if ((m_size + 1) * 4 > m_slots.size() * 3)
        rehash(rows, capacityFor(m_size + 1));
    quint32 *cells = m_slots.data();
    size_t at = hashOf(rows, row) & mask();
    for (; cells[at] != kFree; at = (at + 1) & mask()) {
        if (sameId(rows, qsizetype(cells[at]) - 1, row))
            return qsizetype(cells[at]) - 1;
    }
    cells[at] = quint32(row + 1);
    ++m_size;
    return -1;
}

void RowIdTable::place(Rows rows, qsizetype row)
{
    quint32 *cells = m_slots.data();
    size_t at = hashOf(rows, row) & mask();
    while (cells[at] != kFree)
        at = (at + 1) & mask();
    cells[at] = quint32(row + 1);
    ++m_size;
}

void RowIdTable::erase(Rows rows, qsizetype row)
{
    if (m_size == 0)
        return;
    quint32 *cells = m_slots.data();
    size_t hole = hashOf(rows, row) & mask();
    while (cells[hole] != quint32(row + 1)) {
        if (cells[hole] == kFree)
            return;
        hole = (hole + 1) & mask();
    }
    // Entries after the hole that could not sit at their own slot move up
    // into it, so that no probe ever stops short at a freed slot.
    for (size_t next = (hole + 1) & mask(); cells[next] != kFree; next = (next + 1) & mask()) {
        const size_t home = hashOf(rows, qsizetype(cells[next]) - 1) & mask();
        // Whether `home` lies cyclically in (hole, next]: then the entry stays.
        const bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!stays) {
            cells[hole] = cells[next];
            hole = next;
        }
    }
    cells[hole] = kFree;
    --m_size;
}

void RowIdTable::shift(qsizetype first, qsizetype delta)
{
    if (delta == 0)
        return;
    const quint32 from = quint32(first + 1);
    for (quint32 &slot : m_slots) { // detaches once
        if (slot != kFree && slot >= from)
            slot = quint32(qsizetype(slot) + delta);
    }
}

void RowIdTable::reserve(Rows rows, qsizetype count)
{
    if (count * 4 > m_slots.size() * 3)
        rehash(rows, capacityFor(count));
}

void RowIdTable::rehash(Rows rows, size_t capacity)
{
    QList<quint32> old(qsizetype(capacity), kFree);
    old.swap(m_slots);
    m_size = 0;
    for (const quint32 slot : std::as_const(old)) {
        if (slot != kFree)
            place(rows, qsizetype(slot) - 1);
    }
}
