/*
 * Writes the local trace of something already sent: each record is stamped as sent, so the entry
 * points are meant to run after the upload succeeded. Both take the message id from the server's
 * reply, or build one from the clock, and hand a finished JSON object to appendRecord, which adds
 * it to the document of "group_" plus the group id and saves that document. A file takes a longer
 * path: a duplicate check, a copy into the file cache, then the record that points at the copy. No
 * state is kept here between calls beyond the injected services.
 */
#include "share/sent_share_records.h"

#include "storage/conversation_document.h"
#include "storage/local_storage_service.h"
#include "storage/message_record.h"
#include "storage/preferences_store.h"
#include "utils/console.h"
#include "utils/iso_time.h"
#include "utils/json_id.h"

#include <QFileInfo>
#include <QJsonDocument>

#include <optional>

namespace {
// The preference holds a JSON object as text, and only its "id" is read here.
const QString kServerDeviceDataKey = QStringLiteral("server_device_data");

// The server's id of the sent message: "id", or "messageId" as the message
// endpoints answer it; without one, a local id with the prefix.
QString recordId(const QJsonObject &reply, const QString &prefix, const QDateTime &now)
{
    // "id" wins when both keys carry a value. A reply of {"messageId": "m7"} gives "m7"; an empty
    // reply at 1700000000000 ms with the prefix "shared_" gives "shared_1700000000000".
    for (const char *key : { "id", "messageId" }) {
        const QString id = JsonId::text(reply.value(QLatin1String(key)));
        if (!id.isEmpty())
            return id;
    }
    return prefix + QString::number(now.toMSecsSinceEpoch());
}
} // namespace

SentShareRecords::SentShareRecords(Services services)
    : m_services(std::move(services))
{ }

// The arguments are taken by value because the coroutine suspends several times, and references to
// a caller's temporaries would dangle by then.
QCoro::Task<bool> SentShareRecords::recordFile(
    QString groupId, QString fileName, QString localPath, QString fileType, QJsonObject reply) const
{
    const QJsonValue fileUrl = reply.value(QLatin1String("fileUrl"));
    // One clock reading serves both a locally made id and the timestamp, so the two agree.
    const QDateTime now = m_services.clock();
    const QString id = recordId(reply, QStringLiteral("shared_"), now);
    const QString conversationId = QStringLiteral("group_") + groupId;

    // A message the conversation already holds leaves everything as it is:
    // no record, no copy in the cache and no address pointing at one.
    if ((co_await m_services.storage.openConversation(conversationId))->contains(id))
        co_return false;

    // One copy in the file cache, made only now that the file was sent, and
    // indexed under the file's address, so the conversation finds it without
    // downloading it.
    std::optional<QString> cacheUrl;
    // Without a usable address cacheUrl stays unset, and the file is still copied. A path that
    // starts with "/api/" is completed with the server root; any other address is the index key as
    // it stands.
    if (fileUrl.isString() && !fileUrl.toString().isEmpty()) {
        const QString address = fileUrl.toString();
        cacheUrl = address.startsWith(QLatin1String("/api/"))
            ? m_services.serverRoot.toString(QUrl::StripTrailingSlash) + address
            : address;
    }
    // Starts as the original path, so that after a failed copy the record still points at a file
    // instead of at nothing.
    QString copy = localPath;
    if (const std::optional<QString> cached
        = co_await m_services.storage.copyFileToPermanentStorage(localPath, fileName, cacheUrl)) {
        copy = *cached;
    } else {
        Console::line(QStringLiteral("❌ 复制分享文件到永久存储失败: ") + localPath);
    }
    // This lookup only reports whether the index works; its result does not change the record.
    if (cacheUrl) {
        const std::optional<QString> found = co_await m_services.storage.getFileFromCache(*cacheUrl);
        Console::line(found ? QStringLiteral("✅ 文件URL映射已建立: ") + *found
                            : QStringLiteral("⚠️ 建立文件URL映射失败: ") + *cacheUrl);
    }

    // The server's size wins, even when it is 0. Only a missing or null size is replaced by the
    // size of the file on disk.
    const QJsonValue replySize = reply.value(QLatin1String("fileSize"));
    // QJsonObject drops a key whose value is undefined, so a missing address is stored as null to
    // keep the key present. The address is kept as the server sent it, not in the completed form
    // used for the cache.
    const QJsonObject record {
        { QStringLiteral("id"), id },
        { QStringLiteral("text"), QString(QLatin1String("")) },
        { QStringLiteral("fileType"), fileType },
        { QStringLiteral("fileName"), fileName },
        { QStringLiteral("fileUrl"), fileUrl.isUndefined() ? QJsonValue() : fileUrl },
        { QStringLiteral("fileSize"),
            replySize.isUndefined() || replySize.isNull() ? QJsonValue(QFileInfo(copy).size()) : replySize },
        { QStringLiteral("filePath"), copy },
        { QStringLiteral("timestamp"), IsoTime::toUtcString(now) },
        { QStringLiteral("isMe"), true },
        { MessageRecordKeys::kStatus, MessageRecord::statusText(DeliveryState::Sent) },
        { QStringLiteral("sourceDeviceId"), sourceDeviceId() },
        { QStringLiteral("isLocalSent"), true },
        { QStringLiteral("isTemporary"), false },
    };
    // The check at the top may be outdated after the awaits since then, so the append decides
    // again whether the id is new.
    co_return co_await appendRecord(conversationId, record);
}

QCoro::Task<bool> SentShareRecords::recordText(QString groupId, QString text, QJsonObject reply) const
{
    const QDateTime now = m_services.clock();
    // No early duplicate check is needed here, since nothing is copied or written before the
    // append. The file fields are explicit nulls.
    const QJsonObject record {
        { QStringLiteral("id"), recordId(reply, QStringLiteral("shared_text_"), now) },
        { QStringLiteral("text"), text },
        { QStringLiteral("fileType"), QJsonValue() },
        { QStringLiteral("fileName"), QJsonValue() },
        { QStringLiteral("fileUrl"), QJsonValue() },
        { QStringLiteral("fileSize"), QJsonValue() },
        { QStringLiteral("timestamp"), IsoTime::toUtcString(now) },
        { QStringLiteral("isMe"), true },
        { MessageRecordKeys::kStatus, MessageRecord::statusText(DeliveryState::Sent) },
        { QStringLiteral("sourceDeviceId"), sourceDeviceId() },
        { QStringLiteral("isSharedText"), true },
    };
    co_return co_await appendRecord(QStringLiteral("group_") + groupId, record);
}

QCoro::Task<bool> SentShareRecords::appendRecord(QString conversationId, QJsonObject record) const
{
    // The conversation's one document, which an open conversation shows too:
    // the record appears there at once, and nothing another writer holds is lost.
    const std::shared_ptr<ConversationDocument> document
        = co_await m_services.storage.openConversation(std::move(conversationId));
    // A refused record leaves the document unchanged, so there is nothing to save.
    if (!document->append(record))
        co_return false;
    // Awaited, so that true is returned only after the save has run.
    co_await document->save();
    co_return true;
}

QJsonValue SentShareRecords::sourceDeviceId() const
{
    const std::optional<QString> stored = m_services.preferences.getString(kServerDeviceDataKey);
    if (!stored)
        return QJsonValue();
    // Broken text parses to a null document, which the object check below catches; the record is
    // then written with a null device id instead of being lost.
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
    if (!document.isObject()) {
        Console::line(QStringLiteral("解析设备ID失败: ") + *stored);
        return QJsonValue();
    }
    const QJsonValue id = document.object().value(QLatin1String("id"));
    // Undefined becomes null for the same reason as the file address: the key has to stay in the
    // record.
    return id.isUndefined() ? QJsonValue() : id;
}
