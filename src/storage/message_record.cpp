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
// fromServer turns the backend's "content" and "createdAt" into the stored "text" and "timestamp";
// isBackendForm tells the two forms apart by these names, so a changed key changes both.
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
// Searched in both directions, by deliveryState and by statusText, so each state and each word may
// stand here only once.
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
    // The search for "-" starts at index 10, just past "2024-05-01" (indexes 0 to 9), so the
    // dashes of the date are not taken for an offset such as "-05:00".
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
    // Each digit of the fraction is counted, but only the fourth to sixth are gathered: ".1234567"
    // gives 456, and the seventh digit is dropped without rounding.
    for (qsizetype i = point + 1; i < text.size() && text.at(i).isDigit(); ++i, ++digits) {
        if (digits >= 3 && digits < 6)
            micro = micro * 10 + text.at(i).digitValue();
    }
    // A fraction of four or five digits is filled up to six: ".1234" gathers 4 and becomes 400.
    // Starting at 3 at least keeps shorter fractions from being scaled for their missing
    // milliseconds.
    for (int d = qMax(digits, 3); d < 6; ++d)
        micro *= 10;
    return digits > 3 ? micro : 0;
}

QString utcText(qint64 msecs, int micro)
{
    QString text = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // The three digits follow the milliseconds directly, so 123 ms and 45 µs read ".123045";
    // without the zero padding they would read ".12345", another instant.
    if (micro > 0)
        text += QStringLiteral("%1").arg(micro, 3, 10, QLatin1Char('0'));
    return text + QLatin1Char('Z');
}
// A file size as the backend gives it, a number, or a text that holds a
// whole number of bytes (read as that number); none for anything else.
std::optional<QJsonValue> readableFileSize(const QJsonValue &size)
{
    if (size.isDouble())
        return size;
    if (!size.isString())
        return std::nullopt;
    // The conversion fails for "12.5", for an empty text and for a number beyond the range of
    // qint64, so such sizes are left out of the record.
    bool whole = false;
    const qint64 bytes = size.toString().toLongLong(&whole);
    if (!whole || bytes < 0)
        return std::nullopt;
    return QJsonValue(bytes);
}
} // namespace

QString MessageRecord::normalizeTimestamp(const QString &text, const QDateTime &now)
{
    const QString zoned = withZone(text);
    // The milliseconds and the digits below them are read separately from the same text and put
    // together again by utcText.
    if (const std::optional<qint64> msecs = IsoTime::toMSecsSinceEpoch(zoned))
        return utcText(*msecs, microsecondsOf(zoned));
    return utcText(now.toMSecsSinceEpoch(), 0);
}

std::optional<qint64> MessageRecord::timeKey(const QString &text)
{
    const QString zoned = withZone(text);
    // 1234 milliseconds with 567 microseconds below them give 1234567, so two messages within the
    // same millisecond still sort apart.
    if (const std::optional<qint64> msecs = IsoTime::toMSecsSinceEpoch(zoned))
        return *msecs * 1000 + microsecondsOf(zoned);
    return std::nullopt;
}

std::optional<qint64> MessageRecord::sortKey(const QJsonObject &record)
{
    // The order matters: "createdAt" is tried when "timestamp" is absent, is no text, or is a text
    // that cannot be read as a time.
    for (const QLatin1String key : { kTimestamp, kCreatedAt }) {
        const QJsonValue time = record.value(key);
        if (!time.isString())
            continue;
        // This key is the time found and hides the loop's key, the name of the field.
        if (const std::optional<qint64> key = timeKey(time.toString()))
            return key;
    }
    return std::nullopt;
}

QString MessageRecord::fileType(const std::optional<QString> &fileName)
{
    if (!fileName)
        return QStringLiteral("other");
    // The part after the last dot counts, in lower case: "a.b.JPG" gives "jpg". Without a dot
    // lastIndexOf gives -1, so the whole name is looked up.
    const QString extension = fileName->mid(fileName->lastIndexOf(QLatin1Char('.')) + 1).toLower();
    // Built once, at the first call, and only read afterwards.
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
    // The path brings its own leading slash, so all slashes at the root's end are cut to leave
    // exactly one between them.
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
        // The match is exact, case included: "Sent" gives Unknown.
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
    // The preference is a text holding a JSON object. A missing value, a text that is no object
    // and an empty id all give nullopt, which makes isOwn judge by the absence of a sender.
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
    // A sender's id of another kind names no sender.
    const QString source = JsonId::text(serverRecord.value(kSource));
    if (!ownDeviceId)
        return source.isEmpty();
    // With a known id, a record that names no sender is not this device's own.
    return source == *ownDeviceId;
}

QString MessageRecord::unreadableKey(const QJsonObject &serverRecord, Source source)
{
    // Checked before the time, so a record with neither a usable id nor a usable time reports
    // "id".
    if (JsonId::text(serverRecord.value(kId)).isEmpty())
        return kId;
    QJsonValue time = serverRecord.value(kCreatedAt);
    QLatin1String timeKey = kCreatedAt;
    // The alias counts only when "createdAt" is absent or null: a number there makes the record
    // unreadable even beside a good "timestamp". fromServer picks its time by the same condition,
    // and the two must stay alike.
    if (source == Source::ReconnectRefresh && (time.isUndefined() || time.isNull())) {
        time = serverRecord.value(kTimestamp);
        timeKey = kTimestamp;
    }
    // Only the kind is checked here. A text that is no date passes, and normalizeTimestamp then
    // puts the current time in its place.
    if (!time.isUndefined() && !time.isNull() && !time.isString())
        return timeKey;
    return {};
}

std::optional<QJsonObject> MessageRecord::fromServer(
    const QJsonObject &serverRecord, const std::optional<QString> &ownDeviceId, const QDateTime &now, Source source)
{
    if (!unreadableKey(serverRecord, source).isEmpty())
        return std::nullopt;
    const bool refresh = source == Source::ReconnectRefresh;
    // An optional key of another kind than the backend gives it costs that key alone.
    const auto text = [&serverRecord](QLatin1String key) {
        const QJsonValue value = serverRecord.value(key);
        return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
    };

    // The time is read, or the record skipped, by unreadableKey; the refresh's alias stands in for an absent key.
    const QJsonValue createdAt = serverRecord.value(kCreatedAt);
    const bool timeAbsent = createdAt.isUndefined() || createdAt.isNull();
    const std::optional<QString> time = refresh && timeAbsent ? text(kTimestamp) : text(kCreatedAt);
    const QString timestamp = normalizeTimestamp(time.value_or(IsoTime::toUtcString(now)), now);

    QJsonObject record;
    record.insert(kId, serverRecord.value(kId));
    // An empty "content" is still a text and is kept; the refresh turns to "text" only when
    // "content" is missing or of another kind.
    if (const std::optional<QString> content = refresh && !text(kContent) ? text(kText) : text(kContent))
        record.insert(kText, *content);
    const std::optional<QString> fileName = text(kFileName);
    const std::optional<QString> fileUrl = text(kFileUrl);
    const std::optional<QJsonValue> fileSize = readableFileSize(serverRecord.value(kFileSize));
    // A URL without a name gets the type "other" on the standard path and no type at all on the
    // refresh.
    if (fileName || (!refresh && fileUrl))
        record.insert(QLatin1String("fileType"), fileType(fileName));
    if (fileName)
        record.insert(kFileName, *fileName);
    if (fileUrl)
        record.insert(kFileUrl, *fileUrl);
    if (fileSize)
        record.insert(kFileSize, *fileSize);
    // "timestamp" and "isMe" are written for every record, which is what makes isBackendForm false
    // for a converted one.
    record.insert(kTimestamp, timestamp);
    record.insert(kIsMe, isOwn(serverRecord, ownDeviceId));
    const std::optional<QString> status = refresh ? std::nullopt : text(kStatus);
    // A status text from the server is stored as it came, even a word missing from kStatusWords,
    // which deliveryState later reads as Unknown.
    record.insert(kStatus, status.value_or(statusText(DeliveryState::Sent)));
    const QJsonValue sender = serverRecord.value(kSource);
    // The refresh stores a numeric sender id as text, the standard path in the kind it came in.
    if (const QString senderId = JsonId::text(sender); !senderId.isEmpty())
        record.insert(kSource, refresh ? QJsonValue(senderId) : sender);
    return record;
}

bool MessageRecord::isBackendForm(const QJsonObject &record)
{
    // Presence alone is tested, so a key holding null counts as present.
    return !record.contains(kTimestamp) && !record.contains(kIsMe)
        && (record.contains(kCreatedAt) || record.contains(kContent));
}

bool MessageRecord::isUnreadableBackendForm(const QJsonObject &record)
{
    // A record with "content", an id and no "createdAt" is readable; one without an id, or with a
    // number as "createdAt", is not.
    return isBackendForm(record) && !unreadableKey(record).isEmpty();
}
