// A conversation's stored lines, as slices of one buffer or blocks of their own.
#include "storage/stored_lines.h"

#include "utils/large_buffer.h"

#include <cstring>

StoredLines::StoredLines(QByteArray buffer)
    : m_buffer(std::move(buffer))
{
    // A slice shares the buffer's reference count, which raw data has none of.
    if (!m_buffer.data_ptr().isMutable())
        m_buffer = QByteArray(m_buffer.constData(), m_buffer.size());
}

StoredLines::StoredLines(const QList<QByteArray> &lines)
{
    qsizetype total = 0;
    for (const QByteArray &line : lines)
        total += line.size();
    m_buffer = LargeBuffer::uninitialized(total);
    m_rows.reserve(lines.size());
    qsizetype offset = 0;
    for (const QByteArray &line : lines) {
        // The bytes go in before appendSlice(), which may copy them straight out of the buffer
        // again when the offset is too large for a row.
        std::memcpy(m_buffer.data() + offset, line.constData(), size_t(line.size()));
        appendSlice(offset, line.size());
        offset += line.size();
    }
}

QByteArray StoredLines::at(qsizetype row) const
{
    const Row &entry = m_rows.at(row);
    if (entry.length == kOwnLine)
        return m_ownLines.at(entry.offset);
    if (entry.length == 0)
        return QByteArray();
    // The copy shares the buffer's data and is narrowed to the row without copying bytes. Whoever
    // holds it keeps the whole buffer alive, and its end need not be followed by a zero byte.
    QByteArray slice = m_buffer;
    QByteArray::DataPointer &bytes = slice.data_ptr();
    bytes.setBegin(bytes.data() + entry.offset);
    bytes.size = entry.length;
    return slice;
}

// Takes no share of the data, so the view holds only while this object keeps the buffer and that
// line unchanged.
QByteArrayView StoredLines::view(qsizetype row) const
{
    const Row &entry = m_rows.at(row);
    if (entry.length == kOwnLine)
        return m_ownLines.at(entry.offset);
    return QByteArrayView(m_buffer.constData() + entry.offset, entry.length);
}

void StoredLines::appendSlice(qsizetype offset, qsizetype length)
{
    // Offsets beyond 4 GiB do not fit a row: such a line is held on its own.
    if (quint64(offset) + quint64(length) >= kOwnLine) {
        append(m_buffer.mid(offset, length));
        return;
    }
    m_rows.append(Row { quint32(offset), quint32(length) });
}

// A slice row is copied as bare numbers, so both objects must hold the same buffer, as one made by
// withoutRows() does; an own line goes into a slot of this object.
void StoredLines::appendRowOf(const StoredLines &other, qsizetype row)
{
    const Row &entry = other.m_rows.at(row);
    if (entry.length == kOwnLine)
        append(other.m_ownLines.at(entry.offset));
    else
        m_rows.append(entry);
}

void StoredLines::append(QByteArray line)
{
    m_rows.append(Row { 0, 0 });
    set(m_rows.size() - 1, std::move(line));
}

void StoredLines::insertEmpty(qsizetype row, qsizetype count)
{
    m_rows.insert(row, count, Row { 0, 0 });
}

void StoredLines::set(qsizetype row, QByteArray line)
{
    Row &entry = m_rows[row];
    // A row with a slot keeps it. One that was a slice only stops pointing into the buffer, whose
    // bytes stay there.
    if (entry.length == kOwnLine) {
        m_ownLines[entry.offset] = std::move(line);
        return;
    }
    if (!m_freeSlots.isEmpty()) {
        entry.offset = m_freeSlots.takeLast();
        m_ownLines[entry.offset] = std::move(line);
    } else {
        entry.offset = quint32(m_ownLines.size());
        m_ownLines.append(std::move(line));
    }
    entry.length = kOwnLine;
}

void StoredLines::removeAt(qsizetype row)
{
    release(m_rows.at(row));
    m_rows.removeAt(row);
}

void StoredLines::release(const Row &row)
{
    if (row.length != kOwnLine)
        return;
    // The slot is emptied, not erased, because other rows hold slot indexes: with slots 0 to 2,
    // freeing 1 leaves 2 valid, and the next row needing a slot takes 1.
    m_ownLines[row.offset] = QByteArray();
    m_freeSlots.append(row.offset);
}

StoredLines StoredLines::withoutRows() const
{
    StoredLines empty;
    empty.m_buffer = m_buffer;
    return empty;
}
