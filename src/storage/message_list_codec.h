#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include "storage/stored_line_fields.h"
#include "storage/stored_lines.h"

#include <limits>
#include <optional>

class QThreadPool;

// The text form of a stored conversation: a JSON array of message objects.
// It is written one message per line ("[\n{...},\n{...}\n]"), which any JSON
// reader takes as it is and which lets a conversation be held as its lines
// (each message's encoded form) and decoded on several threads.
class MessageListCodec
{
public:
    // The sort time of a record without a readable time: after every dated one.
    static constexpr qint64 kUndated = std::numeric_limits<qint64>::max();

    static QByteArray encodeMessage(const QJsonObject &message);
    // One message's line; an empty object when the line is none.
    static QJsonObject decodeMessage(QByteArrayView line);
    // The array of already encoded messages, one per line.
    static QByteArray join(const StoredLines &encodedMessages);

    struct Decoded
    {
        // The messages themselves, when asked for.
        QList<QJsonObject> messages;
        // The encoded form of each message (its line).
        StoredLines encodedMessages;
        // Per message what a conversation's index needs: where its id lies in
        // its line (empty when none) and the sort time in microseconds (kUndated when none).
        QList<LineId> ids;
        QList<qint64> times;
    };
    enum class Keep { Lines, LinesAndMessages };
    // The messages of a JSON array of objects, or the reason why the text is none.
    // Every message is read (a text with one bad message is none); large texts
    // are read on the given pool.
    static std::optional<Decoded> decode(
        const QByteArray &text, QThreadPool *pool, QString *error, Keep keep = Keep::LinesAndMessages);
    // The id and sort time of each line, and with LinesAndMessages the
    // messages; nullopt when a line is no JSON object.
    static std::optional<Decoded> decodeLines(StoredLines lines, QThreadPool *pool, Keep keep);
    // The lines of a list of messages, with their ids and times (no messages kept).
    static Decoded encode(const QList<QJsonObject> &messages, QThreadPool *pool);
};
