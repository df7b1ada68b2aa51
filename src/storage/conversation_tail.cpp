// The newest records of a stored conversation, from the end of its file.
#include "storage/conversation_tail.h"

#include "storage/message_record.h"

#include <QFile>

#include <algorithm>

namespace {
// The records that a conversation can read, of those decoded.
MessageListCodec::Decoded withoutUnreadable(MessageListCodec::Decoded decoded)
{
    const QList<QJsonObject> &messages = decoded.messages;
    if (std::none_of(messages.cbegin(), messages.cend(), MessageRecord::isUnreadableBackendForm))
        return decoded;
    MessageListCodec::Decoded shown;
    shown.encodedMessages = decoded.encodedMessages.withoutRows();
    for (qsizetype k = 0; k < messages.size(); ++k) {
        if (MessageRecord::isUnreadableBackendForm(messages.at(k)))
            continue;
        shown.messages.append(messages.at(k));
        shown.encodedMessages.appendRowOf(decoded.encodedMessages, k);
        shown.ids.append(decoded.ids.at(k));
        shown.times.append(decoded.times.at(k));
    }
    return shown;
}
} // namespace

MessageListCodec::Decoded ConversationTail::read(const QString &path, qint64 maxBytes)
{
    QFile file(path);
    if (maxBytes <= 0 || !file.open(QIODevice::ReadOnly))
        return {};
    const qint64 size = file.size();
    const qint64 from = std::max<qint64>(0, size - maxBytes);
    if (!file.seek(from))
        return {};
    const QByteArray bytes = file.read(size - from);
    // "[\n{...},\n{...}\n]": the text ends with the last record's line and "]".
    if (bytes.size() != size - from || !bytes.endsWith("\n]"))
        return {};
    qsizetype start = 0;
    if (from == 0) {
        if (!bytes.startsWith("[\n"))
            return {};
        start = 2;
    } else {
        // The cut may fall inside a line: that line is left out.
        start = bytes.indexOf('\n') + 1;
    }
    const qsizetype bodyEnd = bytes.size() - 2; // the "\n" before "]"
    StoredLines lines(bytes);
    while (start < bodyEnd) {
        const qsizetype end = bytes.indexOf('\n', start);
        const bool last = end == bodyEnd;
        qsizetype length = end - start;
        // Every line but the last ends with the separator; the last has none.
        if (last == (length > 0 && bytes.at(end - 1) == ','))
            return {};
        if (!last)
            --length;
        if (length <= 0)
            return {};
        lines.appendSlice(start, length);
        start = end + 1;
    }
    // Each line is read whole: a text in another layout has lines that are no object.
    std::optional<MessageListCodec::Decoded> decoded
        = MessageListCodec::decodeLines(std::move(lines), nullptr, MessageListCodec::Keep::LinesAndMessages);
    if (!decoded)
        return {};
    return withoutUnreadable(std::move(*decoded));
}
