// Reading a backend's list of message records: the readable ones converted, the rest logged.
#include "storage/server_batch.h"

#include "utils/json_id.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

namespace {
// Converts a backend's messages one entry at a time: both read overloads end in readEach, which
// hands each object to MessageRecord::fromServer and passes what fails to logLeftOut. A bad entry
// costs only itself, so the result keeps the list's order but may be shorter.
constexpr qsizetype kLoggedLength = 200;

void logLeftOut(QStringView origin, const QString &why, const QJsonValue &entry)
{
    // QJsonDocument takes only an array or object as its root, so the entry is wrapped and the
    // brackets cut off again: 5 becomes [5], then 5. Shortening after decoding splits no UTF-8
    // sequence.
    const QByteArray text = QJsonDocument(QJsonArray { entry }).toJson(QJsonDocument::Compact);
    qDebug().noquote() << QStringLiteral("无法读取的消息记录已跳过 (%1, %2): %3")
                              .arg(origin, why, QString::fromUtf8(text.mid(1, text.size() - 2)).left(kLoggedLength));
}

template<typename List>
QList<ServerBatch::Record> readEach(const List &list, const std::optional<QString> &ownDeviceId, const QDateTime &now,
    QStringView origin, MessageRecord::Source source)
{
    QList<ServerBatch::Record> records;
    records.reserve(list.size());
    // Held as a QJsonValue so that one body serves both QJsonArray and QList<QJsonObject>.
    for (const QJsonValue entry : list) {
        if (!entry.isObject()) {
            logLeftOut(origin, QStringLiteral("不是对象"), entry);
            continue;
        }
        const QJsonObject received = entry.toObject();
        std::optional<QJsonObject> converted = MessageRecord::fromServer(received, ownDeviceId, now, source);
        if (!converted) {
            const QString key = MessageRecord::unreadableKey(received, source);
            logLeftOut(origin,
                key == QLatin1String("id") ? QStringLiteral("缺少消息ID") : QStringLiteral("字段类型不符: ") + key,
                entry);
            continue;
        }
        records.append({ idOf(received), received, std::move(*converted) });
    }
    return records;
}
} // namespace

QList<ServerBatch::Record> ServerBatch::read(const QJsonValue &list, const std::optional<QString> &ownDeviceId,
    const QDateTime &now, QStringView origin, MessageRecord::Source source)
{
    // toArray() answers an empty array for any other kind of value, which then yields no records
    // and no log line.
    return readEach(list.toArray(), ownDeviceId, now, origin, source);
}

QList<ServerBatch::Record> ServerBatch::read(const QList<QJsonObject> &list, const std::optional<QString> &ownDeviceId,
    const QDateTime &now, QStringView origin, MessageRecord::Source source)
{
    return readEach(list, ownDeviceId, now, origin, source);
}
