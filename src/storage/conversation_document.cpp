// The shared in-memory list of one conversation's records, changed by id.
#include "storage/conversation_document.h"

#include "storage/message_list_codec.h"
#include "storage/message_record.h"
#include "utils/json_id.h"
#include "utils/parallel_chunks.h"

#include <QSet>

#include <algorithm>
#include <limits>
#include <numeric>

namespace {
// Undated records sort after every dated one.
constexpr qint64 kUndated = MessageListCodec::kUndated;
// Decoded records kept for the rows read most recently (the visible part of a list).
constexpr qsizetype kDecodedKept = 512;

qint64 timeOf(const QJsonObject &record)
{
    return MessageRecord::sortKey(record).value_or(kUndated);
}

// Whether a stored line may hold a record in the backend's form. Its keys are
// looked for in the line's bytes, so that the conversation's own records are
// never decoded; a line with a \u escape (which could spell one) is always read.
bool mayBeBackendForm(QByteArrayView line)
{
    return line.contains("\"createdAt\"") || line.contains("\"content\"") || line.contains("\\u");
}

// Takes the records that no conversation can read out of the rows: answers
// their lines (copies of their own, few and small) and the text of their ids.
std::pair<StoredLines, QStringList> takeUnreadable(
    StoredLines &lines, QList<LineId> &ids, QList<qint64> &times, QThreadPool *pool)
{
    StoredLines taken;
    QStringList takenIds;
    QList<bool> isUnreadable(lines.size(), false);
    bool *flags = isUnreadable.data();
    forEachChunk(lines.size(), pool, [&lines, flags](qsizetype from, qsizetype to) {
        for (qsizetype row = from; row < to; ++row) {
            const QByteArrayView line = lines.view(row);
            flags[row] = mayBeBackendForm(line)
                && MessageRecord::isUnreadableBackendForm(MessageListCodec::decodeMessage(line));
        }
    });
    const qsizetype unreadableCount = isUnreadable.count(true);
    if (unreadableCount == 0)
        return { taken, takenIds };
    StoredLines kept = lines.withoutRows();
    QList<LineId> keptIds;
    QList<qint64> keptTimes;
    kept.reserve(lines.size() - unreadableCount);
    keptIds.reserve(lines.size() - unreadableCount);
    keptTimes.reserve(lines.size() - unreadableCount);
    for (qsizetype row = 0; row < lines.size(); ++row) {
        if (isUnreadable.at(row)) {
            taken.append(lines.view(row).toByteArray());
            takenIds.append(ids.at(row).text(lines.view(row)));
            continue;
        }
        kept.appendRowOf(lines, row);
        keptIds.append(ids.at(row));
        keptTimes.append(times.at(row));
    }
    lines = std::move(kept);
    ids = std::move(keptIds);
    times = std::move(keptTimes);
    return { taken, takenIds };
}
} // namespace

ConversationDocument::Index ConversationDocument::build(MessageList records, QThreadPool *pool)
{
    MessageListCodec::Decoded encoded = MessageListCodec::encode(records, pool);
    return build(std::move(encoded.encodedMessages), std::move(encoded.ids), std::move(encoded.times), pool);
}

ConversationDocument::Index ConversationDocument::build(
    Lines lines, QList<LineId> ids, QList<qint64> times, QThreadPool *pool)
{
    const auto [unreadable, unreadableIds] = takeUnreadable(lines, ids, times, pool);
    Index index = buildRows(std::move(lines), std::move(ids), std::move(times));
    // A record set aside is kept until the readable record of its id is a row.
    for (qsizetype k = 0; k < unreadable.size(); ++k) {
        const QString &id = unreadableIds.at(k);
        if (id.isEmpty() || index.rowById.find({ index.lines, index.ids }, id) < 0)
            index.unreadable.append(unreadable.at(k));
    }
    return index;
}

ConversationDocument::Index ConversationDocument::buildRows(Lines lines, QList<LineId> ids, QList<qint64> times)
{
    const qsizetype count = lines.size();
    // The usual stored list is in order without repeated ids: it becomes the
    // index as it is, without copying every line once more.
    if (std::is_sorted(times.cbegin(), times.cend())) {
        Index index;
        const RowIdTable::Rows rows { lines, ids };
        index.rowById.reserve(rows, count);
        bool repeated = false;
        for (qsizetype row = 0; row < count && !repeated; ++row) {
            if (!ids.at(row).isEmpty())
                repeated = index.rowById.insert(rows, row) >= 0;
        }
        if (!repeated) {
            index.lines = std::move(lines);
            index.ids = std::move(ids);
            index.times = std::move(times);
            return index;
        }
    }

    // A list stored out of order (by an older writer) is put in order once, so
    // that every later insert can find its place by halving.
    std::vector<qsizetype> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    if (!std::is_sorted(times.cbegin(), times.cend()))
        std::stable_sort(
            order.begin(), order.end(), [&times](qsizetype a, qsizetype b) { return times[a] < times[b]; });

    Index index;
    index.lines = lines.withoutRows();
    index.lines.reserve(count);
    index.ids.reserve(count);
    index.times.reserve(count);
    const RowIdTable::Rows rows { index.lines, index.ids };
    index.rowById.reserve(rows, count);
    for (const qsizetype row : order) {
        index.lines.appendRowOf(lines, row);
        index.ids.append(ids.at(row));
        index.times.append(times.at(row));
        // A repeated id: the first record stays.
        if (!ids.at(row).isEmpty() && index.rowById.insert(rows, index.lines.size() - 1) >= 0) {
            index.lines.removeLast();
            index.ids.removeLast();
            index.times.removeLast();
        }
    }
    return index;
}

ConversationDocument::ConversationDocument(QString conversationId, MessageList records, Saver saver, QObject *parent)
    : ConversationDocument(std::move(conversationId), build(std::move(records)), std::move(saver), parent)
{ }

ConversationDocument::ConversationDocument(QString conversationId, Index index, Saver saver, QObject *parent)
    : QObject(parent)
    , m_conversationId(std::move(conversationId))
    , m_saver(std::move(saver))
    , m_snapshotSource(std::make_shared<SnapshotSource>())
{
    adopt(std::move(index));
    m_snapshotSource->document = this;
}

ConversationDocument::~ConversationDocument()
{
    // A save still queued in the store writes what the document held last.
    m_snapshotSource->lastLines = storedLines();
    m_snapshotSource->document = nullptr;
}

void ConversationDocument::adopt(Index index)
{
    m_lines = std::move(index.lines);
    m_ids = std::move(index.ids);
    m_times = std::move(index.times);
    m_rowById = std::move(index.rowById);
    m_unreadable = std::move(index.unreadable);
    forgetDecoded();
}

ConversationDocument::Lines ConversationDocument::storedLines() const
{
    if (m_unreadable.isEmpty())
        return m_lines;
    Lines stored = m_lines;
    stored.reserve(m_lines.size() + m_unreadable.size());
    for (qsizetype k = 0; k < m_unreadable.size(); ++k)
        stored.append(m_unreadable.at(k));
    return stored;
}

QJsonObject ConversationDocument::at(qsizetype row) const
{
    if (const auto found = m_decoded.constFind(row); found != m_decoded.cend())
        return *found;
    if (m_decoded.size() >= kDecodedKept)
        m_decoded.clear();
    const QJsonObject record = MessageListCodec::decodeMessage(m_lines.view(row));
    m_decoded.insert(row, record);
    return record;
}

ConversationDocument::MessageList ConversationDocument::records() const
{
    MessageList records;
    records.reserve(m_lines.size());
    for (qsizetype row = 0; row < m_lines.size(); ++row)
        records.append(MessageListCodec::decodeMessage(m_lines.view(row)));
    return records;
}

void ConversationDocument::setLine(qsizetype row, const QJsonObject &record)
{
    m_lines.set(row, MessageListCodec::encodeMessage(record));
    m_ids[row] = StoredLineFields::idIn(m_lines.view(row), record);
}

qsizetype ConversationDocument::insertionRow(qint64 time) const
{
    return std::upper_bound(m_times.cbegin(), m_times.cend(), time) - m_times.cbegin();
}

ConversationDocument::MessageList ConversationDocument::insertByTime(const MessageList &records)
{
    struct Pending
    {
        qsizetype row;
        qint64 time;
        qsizetype arrival;
    };
    std::vector<Pending> pending;
    QSet<QString> batchIds;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const QString id = idOf(records.at(i));
        if (!id.isEmpty()) {
            if (contains(id) || batchIds.contains(id))
                continue;
            batchIds.insert(id);
        }
        const qint64 time = timeOf(records.at(i));
        pending.push_back({ insertionRow(time), time, i });
    }
    if (pending.empty())
        return {};
    std::stable_sort(pending.begin(), pending.end(),
        [](const Pending &a, const Pending &b) { return a.row != b.row ? a.row < b.row : a.time < b.time; });

    // Runs that go into one gap are inserted together, the last gap first so
    // that the rows of the gaps before it stay where they are.
    size_t end = pending.size();
    while (end > 0) {
        size_t begin = end - 1;
        while (begin > 0 && pending[begin - 1].row == pending[end - 1].row)
            --begin;
        const qsizetype row = pending[begin].row;
        const qsizetype count = qsizetype(end - begin);
        emit rowsAboutToBeInserted(row, row + count - 1);
        // Rows of the later gaps move; the index is exact again before anyone hears of it.
        m_rowById.shift(row, count);
        m_lines.insertEmpty(row, count);
        m_ids.insert(row, count, LineId());
        m_times.insert(row, count, 0);
        for (qsizetype k = 0; k < count; ++k) {
            setLine(row + k, records.at(pending[begin + size_t(k)].arrival));
            m_times[row + k] = pending[begin + size_t(k)].time;
            if (!m_ids.at(row + k).isEmpty())
                m_rowById.insert(rows(), row + k);
        }
        forgetDecoded();
        emit rowsInserted(row, row + count - 1);
        end = begin;
    }

    std::stable_sort(
        pending.begin(), pending.end(), [](const Pending &a, const Pending &b) { return a.arrival < b.arrival; });
    MessageList inserted;
    inserted.reserve(qsizetype(pending.size()));
    for (const Pending &entry : pending)
        inserted.append(records.at(entry.arrival));
    return inserted;
}

bool ConversationDocument::append(const QJsonObject &record)
{
    const QString id = idOf(record);
    if (!id.isEmpty() && contains(id))
        return false;
    const qsizetype row = m_lines.size();
    emit rowsAboutToBeInserted(row, row);
    m_lines.insertEmpty(row, 1);
    m_ids.append(LineId());
    setLine(row, record);
    // An optimistic record is the newest by definition; it may carry the
    // device's clock, which is not the server's.
    m_times.append(row > 0 ? std::max(timeOf(record), m_times.last()) : timeOf(record));
    if (!m_ids.at(row).isEmpty())
        m_rowById.insert(rows(), row);
    emit rowsInserted(row, row);
    return true;
}

bool ConversationDocument::update(const QString &id, const QJsonObject &changes)
{
    const qsizetype row = rowOf(id);
    if (row < 0)
        return false;
    if (const QJsonValue newId = changes.value(QLatin1String("id")); !newId.isUndefined()) {
        const qsizetype other = rowOf(JsonId::text(newId));
        if (other >= 0 && other != row)
            return false;
    }
    QJsonObject record = at(row);
    QStringList changed;
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        const QJsonValue value = it.value();
        if (value.isNull() || value.isUndefined()) {
            if (record.contains(it.key())) {
                record.remove(it.key());
                changed.append(it.key());
            }
        } else if (record.value(it.key()) != value) {
            record.insert(it.key(), value);
            changed.append(it.key());
        }
    }
    if (changed.isEmpty())
        return true;
    // The table finds the row by its id as the old line has it.
    const bool idChanged = changed.contains(QLatin1String("id"));
    if (idChanged)
        m_rowById.erase(rows(), row);
    setLine(row, record);
    m_decoded.insert(row, record);
    if (idChanged && !m_ids.at(row).isEmpty())
        m_rowById.insert(rows(), row);
    if (changed.contains(QLatin1String("timestamp")) || changed.contains(QLatin1String("createdAt"))) {
        // The record keeps its row; its sort time stays between its neighbours'.
        const qint64 low = row > 0 ? m_times.at(row - 1) : std::numeric_limits<qint64>::min();
        const qint64 high = row + 1 < m_times.size() ? m_times.at(row + 1) : kUndated;
        m_times[row] = std::clamp(timeOf(record), low, std::max(low, high));
    }
    emit rowChanged(row, changed);
    return true;
}

bool ConversationDocument::remove(const QString &id)
{
    const qsizetype row = rowOf(id);
    if (row < 0)
        return false;
    emit rowAboutToBeRemoved(row);
    m_rowById.erase(rows(), row);
    m_lines.removeAt(row);
    m_ids.removeAt(row);
    m_times.removeAt(row);
    m_rowById.shift(row + 1, -1);
    forgetDecoded();
    emit rowRemoved(row);
    return true;
}

void ConversationDocument::replaceAll(const MessageList &records)
{
    Index index = build(records);
    // The writer's list holds no record set aside (no row shows one): they stay.
    for (qsizetype k = 0; k < m_unreadable.size(); ++k)
        index.unreadable.append(m_unreadable.at(k));
    emit aboutToReplaceAll();
    adopt(std::move(index));
    emit replacedAll();
}

QCoro::Task<bool> ConversationDocument::save()
{
    emit saveStarted();
    if (!m_saver)
        co_return true;
    // Named before it is awaited: GCC 12 destroys a closure made inside a co_await expression twice.
    Snapshot snapshot = [source = m_snapshotSource] {
        return source->document ? source->document->storedLines() : source->lastLines;
    };
    QCoro::Task<bool> saving = m_saver(std::move(snapshot));
    co_return co_await std::move(saving);
}
