/*
 * Turns a list of JSON message objects into text and back. Encoding writes each compact object on
 * its own line, and decoding tries that layout first: the text is split at its newlines, the lines
 * are parsed independently, on pool threads when there are many, and their bytes are kept as
 * encoded forms. If the split or a line fails, that work is dropped and the text is parsed once
 * more as an ordinary array, without encoded forms. Error text comes from this second pass alone.
 */
#include "services/message_list_codec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>
#include <QtConcurrent>

#include <atomic>
#include <cstring>
#include <numeric>
#include <vector>

namespace {
// Below this many messages one thread decodes faster than several.
constexpr qsizetype kParallelThreshold = 2000;

// Holds offsets into the text instead of a copy, so it means something only beside the text it was
// cut from.
struct Line
{
    qsizetype start;
    qsizetype length; // without the separating ","
};

// The message lines of a text in the line layout, or nothing when it is not in it.
std::optional<std::vector<Line>> messageLines(const QByteArray &text)
{
    const char *begin = text.constData();
    const qsizetype size = text.size();
    // Five bytes is the smallest text with one byte between the brackets and newlines, so "[]" and
    // "[\n\n]" are left to the whole-text parse.
    if (size < 5 || !text.startsWith("[\n") || !text.endsWith("\n]"))
        return std::nullopt;

    std::vector<Line> lines;
    const qsizetype bodyEnd = size - 2; // the "\n" before "]"
    qsizetype position = 2;
    // The search range includes the newline at bodyEnd, so memchr finds one each time. For
    // "[\n{},\n{}\n]" the size is 10 and bodyEnd is 8: the lines found are start 2, length 2 and
    // start 6, length 2, then position 9 ends the loop.
    while (position <= bodyEnd) {
        const void *found = std::memchr(begin + position, '\n', size_t(bodyEnd + 1 - position));
        const qsizetype end = static_cast<const char *>(found) - begin;
        const bool last = end == bodyEnd;
        qsizetype length = end - position;
        // Every line but the last ends with the separator; the last has none.
        if (last == (length > 0 && begin[end - 1] == ','))
            return std::nullopt;
        if (!last)
            --length;
        // Catches a line that held nothing but its comma, and an empty last line.
        if (length <= 0)
            return std::nullopt;
        lines.push_back({ position, length });
        position = end + 1;
    }
    return lines;
}

bool decodeLine(const QByteArray &text, const Line &line, QJsonObject *message, QByteArray *encoded)
{
    // A deep copy, so a kept message does not hold the whole conversation text in memory.
    QByteArray bytes(text.constData() + line.start, line.length);
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // A line can be valid JSON and still be an array, which is not a message.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    *message = document.object();
    *encoded = std::move(bytes);
    return true;
}

// Each line decoded on its own: a line that is one JSON object is exactly one
// message, so the encoded forms taken from the text are exact.
std::optional<MessageListCodec::Decoded> decodeLines(const QByteArray &text, QThreadPool *pool)
{
    const std::optional<std::vector<Line>> lines = messageLines(text);
    if (!lines)
        return std::nullopt;

    const qsizetype count = qsizetype(lines->size());
    MessageListCodec::Decoded decoded;
    decoded.messages.resize(count);
    decoded.encodedMessages.resize(count);
    // Taking the pointers here detaches both lists once, on the calling thread; workers then write
    // to separate elements without touching the lists themselves.
    QJsonObject *messages = decoded.messages.data();
    QByteArray *encoded = decoded.encodedMessages.data();
    std::atomic<bool> failed { false };
    const auto decodeRange = [&](qsizetype from, qsizetype to) {
        // The flag only cuts useless work short, so relaxed order is enough; the results are read
        // after the workers have finished.
        for (qsizetype i = from; i < to && !failed.load(std::memory_order_relaxed); ++i) {
            if (!decodeLine(text, (*lines)[size_t(i)], messages + i, encoded + i))
                failed = true;
        }
    };

    if (!pool || count < kParallelThreshold) {
        decodeRange(0, count);
    } else {
        // At least 500 messages a chunk and at most four chunks a thread. With 8 threads, 2000
        // messages give min(4, 32) = 4 chunks and 100000 give min(200, 32) = 32.
        const qsizetype chunks = qMin<qsizetype>(count / 500, qMax(1, pool->maxThreadCount()) * 4);
        QList<qsizetype> chunkIndices(chunks);
        std::iota(chunkIndices.begin(), chunkIndices.end(), 0);
        // Each chunk ends where the next begins, so no message is skipped or decoded twice: 2001
        // messages in 4 chunks split at 0, 500, 1000, 1500 and 2001.
        QtConcurrent::blockingMap(pool, chunkIndices,
            [&](qsizetype chunk) { decodeRange(count * chunk / chunks, count * (chunk + 1) / chunks); });
    }
    if (failed)
        return std::nullopt;
    return decoded;
}
} // namespace

QByteArray MessageListCodec::encodeMessage(const QJsonObject &message)
{
    // Compact output has no line breaks, and a newline inside a string is escaped, so a message
    // takes exactly one line.
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

QByteArray MessageListCodec::join(const QList<QByteArray> &encodedMessages)
{
    if (encodedMessages.isEmpty())
        return QByteArrayLiteral("[]");
    // Four bytes for the brackets with their newlines and two for each separator. The last message
    // has none, so the reserve is two bytes more than needed.
    qsizetype size = 4;
    for (const QByteArray &message : encodedMessages)
        size += message.size() + 2;
    QByteArray text;
    text.reserve(size);
    text.append("[\n");
    for (qsizetype i = 0; i < encodedMessages.size(); ++i) {
        if (i > 0)
            text.append(",\n");
        text.append(encodedMessages.at(i));
    }
    text.append("\n]");
    return text;
}

std::optional<MessageListCodec::Decoded> MessageListCodec::decode(
    const QByteArray &text, QThreadPool *pool, QString *error)
{
    if (std::optional<Decoded> decoded = decodeLines(text, pool))
        return decoded;

    // Any other layout (or a line that is not one object) is read as a whole.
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
    Decoded decoded;
    decoded.messages.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonValue value = array.at(i);
        if (!value.isObject()) {
            *error = QStringLiteral("第%1项不是JSON对象").arg(i + 1);
            return std::nullopt;
        }
        decoded.messages.append(value.toObject());
    }
    // The encoded forms stay empty here, because a message's exact bytes are unknown in this
    // layout.
    return decoded;
}
