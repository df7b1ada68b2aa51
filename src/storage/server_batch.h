#pragma once

#include "storage/message_record.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

// A list of message records as a backend sends it (a history page, a socket
// list, the offline sync), read the one way that every reader of such a list
// reads it: each record that can be read comes with its conversion, in the
// list's order; an entry that cannot be read (not an object, no id, a time of
// the wrong kind, MessageRecord::unreadableKey) is logged and left out, so
// that it costs no other record of its list, and an optional key of the wrong
// kind costs that key alone. Repeated ids stay; the readers
// merge by id.
class ServerBatch
{
public:
    ServerBatch() = delete;

    struct Record
    {
        QString id; // its text form
        QJsonObject received; // as the backend sent it
        QJsonObject converted; // the conversation's form (MessageRecord::fromServer)
    };

    // `list` is a JSON array (anything else holds no records); `origin` names
    // the list in the log line of each entry left out.
    static QList<Record> read(const QJsonValue &list, const std::optional<QString> &ownDeviceId, const QDateTime &now,
        QStringView origin, MessageRecord::Source source = MessageRecord::Source::Standard);
    static QList<Record> read(const QList<QJsonObject> &list, const std::optional<QString> &ownDeviceId,
        const QDateTime &now, QStringView origin, MessageRecord::Source source = MessageRecord::Source::Standard);
};
