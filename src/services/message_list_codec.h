#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

class QThreadPool;

// The text form of a stored conversation: a JSON array of message objects.
// It is written one message per line ("[\n{...},\n{...}\n]"), which any JSON
// reader takes as it is and which lets the store keep each message's encoded
// form and decode a large conversation on several threads.
class MessageListCodec
{
public:
    static QByteArray encodeMessage(const QJsonObject &message);
    // The array of already encoded messages, one per line.
    static QByteArray join(const QList<QByteArray> &encodedMessages);

    struct Decoded
    {
        QList<QJsonObject> messages;
        // The encoded form of each message, taken from the text itself; empty
        // when the text is not laid out one message per line.
        QList<QByteArray> encodedMessages;
    };
    // The messages of a JSON array of objects, or the reason why the text is none.
    // Large texts in the line layout are decoded on the given pool.
    static std::optional<Decoded> decode(const QByteArray &text, QThreadPool *pool, QString *error);
};
