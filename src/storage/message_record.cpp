// The rules of a conversation's records and the conversion of a server record.
#include "storage/message_record.h"

#include "storage/preferences_store.h"
#include "utils/iso_time.h"
#include "utils/json_id.h"

#include <QJsonDocument>

using MessageRecordKeys::kFileName;
using MessageRecordKeys::kFileUrl;
using MessageRecordKeys::kId;
using MessageRecordKeys::kIsMe;
using MessageRecordKeys::kStatus;

namespace {
const QLatin1String kContent("content");
const QLatin1String kText("text");
const QLatin1String kCreatedAt("createdAt");
const QLatin1String kTimestamp("timestamp");
const QLatin1String kFileSize("fileSize");
const QLatin1String kSource("sourceDeviceId");

// The stored text of each delivery state but Unknown.
struct StatusWord
{
    DeliveryState::Value state;
    QLatin1String text;
};
constexpr StatusWord kStatusWords[] = {
    { DeliveryState::Sending, QLatin1String("sending") },
    { DeliveryState::Uploading, QLatin1String("uploading") },
    { DeliveryState::Sent, QLatin1String("sent") },
    { DeliveryState::Read, QLatin1String("read") },
    { DeliveryState::Failed, QLatin1String("failed") },
    { DeliveryState::Cancelled, QLatin1String("cancelled") },
};

// A time without a zone ("Z" nowhere at the end, no "+", no "-" after the
// date) is read as UTC.
QString withZone(const QString &text)
{
    if (text.endsWith(QLatin1Char('Z')) || text.contains(QLatin1Char('+')) || text.indexOf(QLatin1Char('-'), 10) >= 0)
        return text;
    return text + QLatin1Char('Z');
}

// The microseconds below the millisecond of a time text's fraction ("123456" -> 456).
int microsecondsOf(const QString &text)
{
    const qsizetype point = text.indexOf(QLatin1Char('.'), 10);
    if (point < 0)
        return 0;
    int micro = 0;
    int digits = 0;
    for (qsizetype i = point + 1; i < text.size() && text.at(i).isDigit(); ++i, ++digits) {
        if (digits >= 3 && digits < 6)
            micro = micro * 10 + text.at(i).digitValue();
    }
    for (int d = qMax(digits, 3); d < 6; ++d)
        micro *= 10;
    return digits > 3 ? micro : 0;
}

QString utcText(qint64 msecs, int micro)
{
    QString text = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (micro > 0)
        text += QStringLiteral("%1").arg(micro, 3, 10, QLatin1Char('0'));
    return text + QLatin1Char('Z');
}
} // namespace

QString MessageRecord::normalizeTimestamp(const QString &text, const QDateTime &now)
{
    const QString zoned = withZone(text);
    if (const std::optional<qint64> msecs = IsoTime::toMSecsSinceEpoch(zoned))
        return utcText(*msecs, microsecondsOf(zoned));
    return utcText(now.toMSecsSinceEpoch(), 0);
}

std::optional<qint64> MessageRecord::timeKey(const QString &text)
{
    const QString zoned = withZone(text);
    if (const std::optional<qint64> msecs = IsoTime::toMSecsSinceEpoch(zoned))
        return *msecs * 1000 + microsecondsOf(zoned);
    return std::nullopt;
}

std::optional<qint64> MessageRecord::sortKey(const QJsonObject &record)
{
    for (const QLatin1String key : { kTimestamp, kCreatedAt }) {
        const QJsonValue time = record.value(key);
        if (!time.isString())
            continue;
        if (const std::optional<qint64> key = timeKey(time.toString()))
            return key;
    }
    return std::nullopt;
}

QString MessageRecord::fileType(const std::optional<QString> &fileName)
{
    if (!fileName)
        return QStringLiteral("other");
    const QString extension = fileName->mid(fileName->lastIndexOf(QLatin1Char('.')) + 1).toLower();
    static const QHash<QString, QString> words = [] {
        QHash<QString, QString> table;
        const std::pair<const char *, QStringList> groups[] = {
            { "image", { "jpg", "jpeg", "png", "gif", "bmp", "webp" } },
            { "video", { "mp4", "avi", "mov", "wmv", "flv", "webm" } },
            { "document", { "pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt" } },
            { "audio", { "mp3", "wav", "flac", "aac", "m4a" } },
        };
        for (const auto &[word, extensions] : groups) {
            for (const QString &ext : extensions)
                table.insert(ext, QString::fromLatin1(word));
        }
        return table;
    }();
    return words.value(extension, QStringLiteral("other"));
}

QString MessageRecord::completeFileUrl(const QString &fileUrl, const QUrl &serverRoot)
{
    if (!fileUrl.startsWith(QLatin1String("/api/")))
        return fileUrl;
    QString root = serverRoot.toString();
    while (root.endsWith(QLatin1Char('/')))
        root.chop(1);
    return root + fileUrl;
}

DeliveryState::Value MessageRecord::deliveryState(const QJsonValue &status)
{
    if (!status.isString())
        return DeliveryState::Unknown;
    const QString text = status.toString();
    for (const StatusWord &word : kStatusWords) {
        if (text == word.text)
            return word.state;
    }
    return DeliveryState::Unknown;
}

QString MessageRecord::statusText(DeliveryState::Value state)
{
    for (const StatusWord &word : kStatusWords) {
        if (word.state == state)
            return word.text;
    }
    return {};
}

std::optional<QString> MessageRecord::ownDeviceId(const PreferencesStore &preferences)
{
    const std::optional<QString> stored = preferences.getString(QStringLiteral("server_device_data"));
    if (!stored)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
    if (!document.isObject())
        return std::nullopt;
    const QString id = JsonId::text(document.object().value(kId));
    if (id.isEmpty())
        return std::nullopt;
    return id;
}

bool MessageRecord::isOwn(const QJsonObject &serverRecord, const std::optional<QString> &ownDeviceId)
{
    const QJsonValue source = serverRecord.value(kSource);
    if (!ownDeviceId)
        return source.isUndefined() || source.isNull();
    return JsonId::text(source) == *ownDeviceId;
}

QString MessageRecord::unreadableKey(const QJsonObject &serverRecord, Source source)
{
    if (JsonId::text(serverRecord.value(kId)).isEmpty())
        return kId;
    const bool refresh = source == Source::ReconnectRefresh;
    const auto absent = [&serverRecord](QLatin1String key) {
        const QJsonValue value = serverRecord.value(key);
        return value.isUndefined() || value.isNull();
    };
    // The keys the conversion reads, with their aliases where the refresh takes one.
    QList<QLatin1String> texts { kFileName, kFileUrl };
    texts.append(refresh && absent(kContent) ? kText : kContent);
    texts.append(refresh && absent(kCreatedAt) ? kTimestamp : kCreatedAt);
    if (!refresh)
        texts.append(kStatus);
    for (const QLatin1String key : std::as_const(texts)) {
        if (!absent(key) && !serverRecord.value(key).isString())
            return key;
    }
    if (!absent(kFileSize) && !serverRecord.value(kFileSize).isDouble())
        return kFileSize;
    if (!absent(kSource) && JsonId::text(serverRecord.value(kSource)).isEmpty())
        return kSource;
    return {};
}

std::optional<QJsonObject> MessageRecord::fromServer(
    const QJsonObject &serverRecord, const std::optional<QString> &ownDeviceId, const QDateTime &now, Source source)
{
    if (!unreadableKey(serverRecord, source).isEmpty())
        return std::nullopt;
    const bool refresh = source == Source::ReconnectRefresh;
    const auto present = [&serverRecord](QLatin1String key) {
        const QJsonValue value = serverRecord.value(key);
        return !value.isUndefined() && !value.isNull();
    };

    QJsonValue time = serverRecord.value(kCreatedAt);
    if (refresh && (time.isUndefined() || time.isNull()))
        time = serverRecord.value(kTimestamp);
    const QString timestamp = time.isString() ? normalizeTimestamp(time.toString(), now)
                                              : normalizeTimestamp(IsoTime::toUtcString(now), now);

    QJsonObject record;
    record.insert(kId, serverRecord.value(kId));
    if (present(kContent))
        record.insert(kText, serverRecord.value(kContent));
    else if (refresh && present(kText))
        record.insert(kText, serverRecord.value(kText));
    const bool hasFile = present(kFileName) || (!refresh && present(kFileUrl));
    if (hasFile) {
        const QJsonValue name = serverRecord.value(kFileName);
        record.insert(QLatin1String("fileType"),
            fileType(name.isString() ? std::optional<QString>(name.toString()) : std::nullopt));
    }
    for (const QLatin1String key : { kFileName, kFileUrl, kFileSize }) {
        if (present(key))
            record.insert(key, serverRecord.value(key));
    }
    record.insert(kTimestamp, timestamp);
    record.insert(kIsMe, isOwn(serverRecord, ownDeviceId));
    const QJsonValue status = serverRecord.value(kStatus);
    record.insert(kStatus, !refresh && status.isString() ? status.toString() : statusText(DeliveryState::Sent));
    if (present(kSource)) {
        const QJsonValue sender = serverRecord.value(kSource);
        record.insert(kSource, refresh ? QJsonValue(JsonId::text(sender)) : sender);
    }
    return record;
}

bool MessageRecord::isBackendForm(const QJsonObject &record)
{
    return !record.contains(kTimestamp) && !record.contains(kIsMe)
        && (record.contains(kCreatedAt) || record.contains(kContent));
}

bool MessageRecord::isUnreadableBackendForm(const QJsonObject &record)
{
    return isBackendForm(record) && !unreadableKey(record).isEmpty();
}
