#pragma once

#include "storage/message_list_codec.h"

#include <QString>

// The newest records of a stored conversation, read from the end of its file
// alone. The file holds one record per line, so its last bytes hold the
// newest records whole, but for the first line, which the cut may split.
class ConversationTail
{
public:
    ConversationTail() = delete;

    // About what fills two screens of the message list.
    static constexpr qint64 kDefaultBytes = 64 * 1024;

    // The whole lines within the last `maxBytes` bytes of the file, oldest
    // first, with their records, ids and times. Empty when the file is
    // missing or unreadable, is not in the one-record-per-line layout, or one
    // of those lines is no JSON object.
    // Records that no conversation can read (MessageRecord::isUnreadableBackendForm)
    // are left out, as the conversation's document leaves them out of its rows.
    static MessageListCodec::Decoded read(const QString &path, qint64 maxBytes = kDefaultBytes);
};
