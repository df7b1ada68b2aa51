// The text form of a stored conversation, one message per line.
#include "storage/message_list_codec.h"

#include "storage/message_record.h"
#include "storage/stored_line_fields.h"
#include "utils/json_id.h"
#include "utils/large_buffer.h"
#include "utils/parallel_chunks.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>
#include <QtConcurrent>

#include <atomic>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

// The message lines of a text in the line layout (each without its
// separating ","), or nothing when it is not in it. The lines are slices of
// the text: they cost no allocation of their own, and keep the text alive. The line breaks of a large
// text are found in parts on the pool; the lines are cut on this one thread.
std::optional<StoredLines> messageLines(const QByteArray &text, QThreadPool *pool)
{
    const char *begin = text.constData();
    const qsizetype size = text.size();
    if (size < 5 || !text.startsWith("[\n") || !text.endsWith("\n]"))
        return std::nullopt;

    const qsizetype bodyEnd = size - 2; // the "\n" before "]"
    constexpr qsizetype kPart = 1024 * 1024;
    QList<qsizetype> partStarts;
    for (qsizetype start = 2; start <= bodyEnd; start += kPart)
        partStarts.append(start);
    std::vector<std::vector<qsizetype>> breaks(size_t(partStarts.size()));
    const auto findBreaks = [&](qsizetype part) {
        const qsizetype partEnd = std::min(bodyEnd + 1, partStarts.at(part) + kPart);
        std::vector<qsizetype> &found = breaks[size_t(part)];
        for (qsizetype at = partStarts.at(part); at < partEnd;) {
            const void *hit = std::memchr(begin + at, '\n', size_t(partEnd - at));
            if (!hit)
                break;
            found.push_back(static_cast<const char *>(hit) - begin);
            at = found.back() + 1;
        }
    };
    if (pool && partStarts.size() > 1) {
        QList<qsizetype> parts(partStarts.size());
        std::iota(parts.begin(), parts.end(), 0);
        QtConcurrent::blockingMap(pool, parts, findBreaks);
    } else {
        for (qsizetype part = 0; part < partStarts.size(); ++part)
            findBreaks(part);
    }

    size_t count = 0;
    for (const std::vector<qsizetype> &found : breaks)
        count += found.size();
    StoredLines lines(text);
    lines.reserve(qsizetype(count));
    qsizetype position = 2;
    for (const std::vector<qsizetype> &found : breaks) {
        for (const qsizetype end : found) {
            const bool last = end == bodyEnd;
            qsizetype length = end - position;
            // Every line but the last ends with the separator; the last has none.
            if (last == (length > 0 && begin[end - 1] == ','))
                return std::nullopt;
            if (!last)
                --length;
            if (length <= 0)
                return std::nullopt;
            lines.appendSlice(position, length);
            position = end + 1;
        }
    }
    return lines;
}

} // namespace

QByteArray MessageListCodec::encodeMessage(const QJsonObject &message)
{
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

QJsonObject MessageListCodec::decodeMessage(QByteArrayView line)
{
    return QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size())).object();
}

namespace {
// Reads each line on the pool: its id, its time and, when kept, the message.
// The lines are only viewed there: a line shares its buffer with the others of
// its file, and a copy made on several threads at once would make them all
// fight over that buffer's one reference count.
std::optional<MessageListCodec::Decoded> readLines(StoredLines lines, QThreadPool *pool, MessageListCodec::Keep keep)
{
    const qsizetype count = lines.size();
    MessageListCodec::Decoded decoded;
    decoded.encodedMessages = std::move(lines);
    decoded.ids.resize(count);
    decoded.times.resize(count);
    const bool keepMessages = keep == MessageListCodec::Keep::LinesAndMessages;
    if (keepMessages)
        decoded.messages.resize(count);
    // Taken once: the workers never change the lists themselves.
    const StoredLines &in = decoded.encodedMessages;
    LineId *ids = decoded.ids.data();
    qint64 *times = decoded.times.data();
    QJsonObject *messages = keepMessages ? decoded.messages.data() : nullptr;
    std::atomic<bool> failed { false };
    forEachChunk(count, pool, [&](qsizetype from, qsizetype to) {
        for (qsizetype i = from; i < to && !failed.load(std::memory_order_relaxed); ++i) {
            const QByteArrayView line = in.view(i);
            // The index alone needs no record: a plain line gives its id and time as it is.
            if (!messages) {
                if (std::optional<StoredLineFields> fields = StoredLineFields::read(line, MessageListCodec::kUndated)) {
                    ids[i] = fields->id;
                    times[i] = fields->time;
                    continue;
                }
            }
            QJsonParseError error {};
            const QJsonDocument document
                = QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size()), &error);
            if (error.error != QJsonParseError::NoError || !document.isObject()) {
                failed = true;
                break;
            }
            const QJsonObject message = document.object();
            // Where the fast read declined, the id is read by decoding the line when asked for.
            ids[i] = messages ? StoredLineFields::idIn(line, message)
                              : LineId::ofRecord(JsonId::text(message.value(QLatin1String("id"))));
            times[i] = MessageRecord::sortKey(message).value_or(MessageListCodec::kUndated);
            if (messages)
                messages[i] = message;
        }
    });
    if (failed)
        return std::nullopt;
    return decoded;
}
} // namespace

std::optional<MessageListCodec::Decoded> MessageListCodec::decodeLines(StoredLines lines, QThreadPool *pool, Keep keep)
{
    return readLines(std::move(lines), pool, keep);
}

MessageListCodec::Decoded MessageListCodec::encode(const QList<QJsonObject> &messages, QThreadPool *pool)
{
    const qsizetype count = messages.size();
    Decoded encoded;
    QList<QByteArray> encodedLines(count);
    encoded.ids.resize(count);
    encoded.times.resize(count);
    const QJsonObject *in = messages.constData();
    QByteArray *lines = encodedLines.data();
    LineId *ids = encoded.ids.data();
    qint64 *times = encoded.times.data();
    forEachChunk(count, pool, [&](qsizetype from, qsizetype to) {
        for (qsizetype i = from; i < to; ++i) {
            lines[i] = encodeMessage(in[i]);
            ids[i] = StoredLineFields::idIn(lines[i], in[i]);
            times[i] = MessageRecord::sortKey(in[i]).value_or(kUndated);
        }
    });
    // One buffer instead of a block per line; an id lies where it did in its line.
    encoded.encodedMessages = StoredLines(encodedLines);
    return encoded;
}

QByteArray MessageListCodec::join(const StoredLines &encodedMessages)
{
    if (encodedMessages.isEmpty())
        return QByteArrayLiteral("[]");
    qsizetype size = 4;
    for (qsizetype i = 0; i < encodedMessages.size(); ++i)
        size += encodedMessages.view(i).size() + 2;
    size -= 2; // no separator before the first message
    QByteArray text = LargeBuffer::uninitialized(size);
    char *out = text.data();
    const auto put = [&out](const char *bytes, qsizetype length) {
        std::memcpy(out, bytes, size_t(length));
        out += length;
    };
    put("[\n", 2);
    for (qsizetype i = 0; i < encodedMessages.size(); ++i) {
        if (i > 0)
            put(",\n", 2);
        const QByteArrayView line = encodedMessages.view(i);
        put(line.data(), line.size());
    }
    put("\n]", 2);
    return text;
}

std::optional<MessageListCodec::Decoded> MessageListCodec::decode(
    const QByteArray &text, QThreadPool *pool, QString *error, Keep keep)
{
    // The line layout: each line is one message, so its bytes are its exact
    // encoded form (a line that is not one object sends the text to the whole read).
    if (std::optional<StoredLines> lines = messageLines(text, pool)) {
        if (std::optional<Decoded> decoded = readLines(std::move(*lines), pool, keep))
            return decoded;
    }

    // Any other layout is read as a whole.
    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = parseError.errorString() + QStringLiteral(" (位置 %1)").arg(parseError.offset);
        return std::nullopt;
    }
    if (!document.isArray()) {
        *error = QStringLiteral("内容不是JSON列表");
        return std::nullopt;
    }
    const QJsonArray array = document.array();
    QList<QJsonObject> messages;
    messages.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonValue value = array.at(i);
        if (!value.isObject()) {
            *error = QStringLiteral("第%1项不是JSON对象").arg(i + 1);
            return std::nullopt;
        }
        messages.append(value.toObject());
    }
    Decoded decoded = encode(messages, pool);
    if (keep == Keep::LinesAndMessages)
        decoded.messages = std::move(messages);
    return decoded;
}
