#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <chrono>

// Which of this device's records on the server are the sends an earlier run
// left on their way: a server record matches a local one when it carries the
// same text (a text), or the same file name and size (a file), and its time
// falls in a window around the local send time: from a little before it (the
// two clocks may differ) to some minutes after it (the upload's time). The
// nearest pairs are taken first, and each record on either side is taken once.
class OwnSendMatch
{
public:
    OwnSendMatch() = delete;

    // The server's clock may stand this far behind the device's.
    static constexpr std::chrono::minutes kClockSkew { 2 };
    // The server takes a send at most this long after the device made its record.
    static constexpr std::chrono::minutes kSendWindow { 10 };

    struct Pair
    {
        QString localId;
        QJsonObject server; // in the conversation's form (MessageRecord::fromServer)
    };

    // `left`: the local records, as the conversation holds them; `server`: the
    // device's own records from the server, converted.
    static QList<Pair> pairs(const QList<QJsonObject> &left, const QList<QJsonObject> &server);
};
