// Pairing the sends an earlier run left on their way with the backend's records of them.
#include "conversation/own_send_match.h"

#include "storage/message_record.h"
#include "utils/json_id.h"

#include <QJsonValue>

#include <algorithm>
#include <optional>

namespace {
using namespace std::chrono;

// What both sides must carry alike: the text, or the file's name and size.
bool sameContent(const QJsonObject &local, const QJsonObject &server)
{
    const QJsonValue localName = local.value(MessageRecordKeys::kFileName);
    const QJsonValue serverName = server.value(MessageRecordKeys::kFileName);
    // A file name on either side makes this a file comparison, so a text record never pairs with a
    // file that has the same caption.
    if (localName.isString() || serverName.isString()) {
        const QJsonValue localSize = local.value(QLatin1String("fileSize"));
        const QJsonValue serverSize = server.value(QLatin1String("fileSize"));
        // A size missing on either side is no match, so equal names alone do not pair two files.
        return localName == serverName && localSize.isDouble() && serverSize.isDouble()
            && localSize.toInteger() == serverSize.toInteger();
    }
    const QJsonValue localText = local.value(QLatin1String("text"));
    // Empty text is refused, since otherwise two records without any text would pair on their
    // times alone.
    return localText.isString() && !localText.toString().isEmpty() && localText == server.value(QLatin1String("text"));
}

std::optional<qint64> timeOf(const QJsonObject &record)
{
    const QJsonValue time = record.value(QLatin1String("timestamp"));
    return time.isString() ? MessageRecord::timeKey(time.toString()) : std::nullopt;
}
} // namespace

QList<OwnSendMatch::Pair> OwnSendMatch::pairs(const QList<QJsonObject> &left, const QList<QJsonObject> &server)
{
    // Both bounds are in microseconds, the unit the record times are compared in. A send made at
    // 12:00 can match server times from 11:58 (2 minutes of skew) to 12:12 (10 + 2 minutes), both
    // ends included.
    const qint64 before = duration_cast<microseconds>(kClockSkew).count();
    const qint64 after = duration_cast<microseconds>(kSendWindow + kClockSkew).count();
    struct Candidate
    {
        qint64 distance;
        qsizetype local;
        qsizetype server;
    };
    QList<Candidate> candidates;
    for (qsizetype l = 0; l < left.size(); ++l) {
        const std::optional<qint64> sentAt = timeOf(left.at(l));
        // A record without a readable time takes no part in the pairing.
        if (!sentAt)
            continue;
        for (qsizetype s = 0; s < server.size(); ++s) {
            const std::optional<qint64> takenAt = timeOf(server.at(s));
            if (!takenAt || *takenAt < *sentAt - before || *takenAt > *sentAt + after)
                continue;
            if (sameContent(left.at(l), server.at(s)))
                candidates.append({ std::abs(*takenAt - *sentAt), l, s });
        }
    }
    // Candidates of all local records are ranked together, nearest first; the stable sort leaves
    // ties in local, then server order, so the result is repeatable.
    std::stable_sort(candidates.begin(), candidates.end(),
        [](const Candidate &a, const Candidate &b) { return a.distance < b.distance; });
    QList<bool> localTaken(left.size(), false);
    QList<bool> serverTaken(server.size(), false);
    QList<Pair> found;
    // Taking the nearest free pair keeps repeated texts apart. With equal texts sent at 0 s and 60
    // s and server times 2 s and 61 s, the distances 1 (60 with 61) and 2 (0 with 2) are taken,
    // and 58 and 61 are skipped because their records are used.
    for (const Candidate &candidate : std::as_const(candidates)) {
        if (localTaken.at(candidate.local) || serverTaken.at(candidate.server))
            continue;
        localTaken[candidate.local] = true;
        serverTaken[candidate.server] = true;
        found.append({ idOf(left.at(candidate.local)), server.at(candidate.server) });
    }
    return found;
}
