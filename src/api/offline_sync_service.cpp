/*
 * Turns two questions, what this device missed and what a group said lately, into authorised HTTP
 * requests and typed results. Each public coroutine checks its credentials and ids first, so a
 * missing token or an unusable id ends it before anything is sent. Then fetch() reduces the answer
 * to a JSON object or a refusal, and a FieldReader copies the fields out. The reader keeps its
 * first format error while reading goes on, so wrongField() has to be checked after the last field
 * and before the result is handed out.
 */
#include "api/offline_sync_service.h"

#include "api/rest_replies.h"
#include "config/app_settings.h"
#include "l10n/generated/app_localizations.h"
#include "net/reply_text.h"
#include "net/rest_path.h"
#include "storage/preferences_store.h"
#include "storage/stored_credentials.h"
#include "utils/iso_time.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>

using namespace std::chrono_literals;

using RestReplies::kRequestTimeout;
using RestReplies::notJsonObject;

namespace {
FailureText noToken()
{
    return FailureText::withoutKey(QStringLiteral("未找到认证令牌，请先进行设备注册"));
}

// The reply broke the format at this field ("data.syncInfo.total").
FailureText wrongField(const QString &field)
{
    return notJsonObject().withDetail(FailureText::asIs(field));
}

// A time as the backend's query expects it: UTC times with "Z", others as
// local wall-clock time without a zone.
QString isoText(const QDateTime &time)
{
    // Only Qt::UTC takes the first form; times with a fixed offset or a named zone go the same way
    // as local ones.
    return time.timeSpec() == Qt::UTC ? IsoTime::toUtcString(time) : IsoTime::toLocalString(time);
}

// Encodes all but letters, digits and "-._~", so a colon in a time becomes "%3A" and an ampersand
// or plus sign cannot be taken for query syntax. The encoded bytes are plain ASCII, which makes
// the Latin-1 conversion lossless.
QString queryValue(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// Reads the fields of one reply object. An absent (or null) field gives the
// fallback; the first field of the wrong kind is remembered and fails the reply.
class FieldReader
{
public:
    // The prefix is put before a key when an error is recorded and so brings its own final dot:
    // "data." and "deviceId" give "data.deviceId". It is empty for the top level of a reply.
    FieldReader(QJsonObject object, QString where)
        : m_object(std::move(object))
        , m_where(std::move(where))
    { }

    // An empty string counts as present and is returned as it is; the fallback is for an absent or
    // null field, or a wrong one.
    QString text(const QString &key, const QString &fallback)
    {
        const QJsonValue value = m_object.value(key);
        if (absent(value))
            return fallback;
        if (!value.isString()) {
            wrong(key);
            return fallback;
        }
        return value.toString();
    }
    // Gives nullopt both for an absent field and for one of the wrong kind; only wrongField()
    // tells the two apart.
    std::optional<QString> optionalText(const QString &key)
    {
        const QJsonValue value = m_object.value(key);
        if (absent(value))
            return std::nullopt;
        if (!value.isString()) {
            wrong(key);
            return std::nullopt;
        }
        return value.toString();
    }
    int integer(const QString &key, int fallback)
    {
        const QJsonValue value = m_object.value(key);
        if (absent(value))
            return fallback;
        const double number = value.toDouble();
        if (!value.isDouble() || number != std::trunc(number) || std::abs(number) > std::numeric_limits<int>::max()) {
            wrong(key);
            return fallback;
        }
        return int(number);
    }
    bool boolean(const QString &key, bool fallback)
    {
        const QJsonValue value = m_object.value(key);
        if (absent(value))
            return fallback;
        if (!value.isBool()) {
            wrong(key);
            return fallback;
        }
        return value.toBool();
    }
    QDateTime time(const QString &key, const QDateTime &fallback)
    {
        const QJsonValue value = m_object.value(key);
        if (absent(value))
            return fallback;
        // A number is refused as well as an unreadable string: both leave the optional empty and
        // count as a wrong field.
        const std::optional<QDateTime> time = value.isString() ? IsoTime::parse(value.toString()) : std::nullopt;
        if (!time) {
            wrong(key);
            return fallback;
        }
        return *time;
    }
    // An absent object reads as an empty one.
    QJsonObject object(const QString &key)
    {
        const QJsonValue value = m_object.value(key);
        if (absent(value))
            return {};
        if (!value.isObject()) {
            wrong(key);
            return QJsonObject();
        }
        return value.toObject();
    }
    // A list whose every element is an object; absent reads as empty.
    QList<QJsonObject> objects(const QString &key)
    {
        const QJsonValue value = m_object.value(key);
        if (absent(value))
            return {};
        if (!value.isArray()) {
            wrong(key);
            return QList<QJsonObject>();
        }
        const QJsonArray array = value.toArray();
        QList<QJsonObject> objects;
        objects.reserve(array.size());
        for (const QJsonValue &element : array) {
            // One element that is no object rejects the whole list rather than being skipped, and
            // the error names the list, not the position in it.
            if (!element.isObject()) {
                wrong(key);
                return QList<QJsonObject>();
            }
            objects.append(element.toObject());
        }
        return objects;
    }

    // Carries on the first wrong field into a reader of a nested object.
    FieldReader nested(const QString &key)
    {
        // object() runs before the error is copied, so a "syncInfo" that is itself of the wrong
        // kind is already recorded as "data.syncInfo" when the inner reader takes the error over.
        // The inner reader then works on an empty object and keeps that first error. Its own
        // prefix becomes "data.syncInfo.".
        FieldReader inner(object(key), m_where + key + u'.');
        inner.m_wrongField = m_wrongField;
        return inner;
    }
    // The inner reader holds its own copy of the error, so one found there reaches the outer
    // reader only through this call. An error the outer reader already has stays.
    void takeErrorFrom(const FieldReader &inner)
    {
        if (!m_wrongField)
            m_wrongField = inner.m_wrongField;
    }

    // The path of the first field of the wrong kind, when there was one.
    const std::optional<QString> &wrongField() const { return m_wrongField; }

private:
    // QJsonObject::value() gives Undefined for a missing key, which is a different value from an
    // explicit null; both count as absent here.
    static bool absent(const QJsonValue &value) { return value.isUndefined() || value.isNull(); }
    void wrong(const QString &key)
    {
        // Reading continues after an error, so later wrong fields must not replace the first.
        if (!m_wrongField)
            m_wrongField = m_where + key;
    }

    QJsonObject m_object;
    QString m_where;
    std::optional<QString> m_wrongField;
};
} // namespace

// The preferences are held by reference and must outlive the service; the address and the HTTP
// client are its own.
OfflineSyncService::OfflineSyncService(QUrl apiBase, PreferencesStore &preferences, HttpClient http)
    : m_apiBase(std::move(apiBase))
    , m_preferences(preferences)
    , m_http(std::move(http))
{ }

OfflineSyncService &OfflineSyncService::instance()
{
    // Built on the first call with the API base of that moment, and kept until the program ends.
    static OfflineSyncService service(AppSettings::instance().apiBase(), PreferencesStore::instance());
    return service;
}

std::optional<QString> OfflineSyncService::serverDeviceId() const
{
    return StoredCredentials(m_preferences).serverDeviceId(QStringLiteral("解析服务器设备ID失败: "));
}

std::optional<QDateTime> OfflineSyncService::getLastOnlineTime() const
{
    const std::optional<QString> stored = m_preferences.getString(QStringLiteral("last_online_time"));
    if (!stored)
        return std::nullopt;
    // Text that cannot be parsed is logged and treated as no time at all; it is left in the
    // preferences.
    const std::optional<QDateTime> time = IsoTime::parse(*stored);
    if (!time)
        qDebug().noquote() << QStringLiteral("最后在线时间无法解析，视为没有: ") + *stored;
    return time;
}

QCoro::Task<RestResult<OfflineMessagesResult>> OfflineSyncService::syncOfflineMessages(QDateTime since) const
{
    // The device id is part of the address here, so without one there is no request to make. It is
    // also checked before the token, so a device lacking both is told about the id.
    const std::optional<QString> deviceId = serverDeviceId();
    if (!deviceId)
        co_return RestResult<OfflineMessagesResult>::failure(
            FailureText::withoutKey(QStringLiteral("无法获取设备ID，请先进行设备注册")));
    // The id becomes one piece of the path and is used only in the form RestPath::segment() gives
    // it; an id it declines ends the call with the id shown as the detail.
    const std::optional<QString> segment = RestPath::segment(*deviceId);
    if (!segment)
        co_return RestResult<OfflineMessagesResult>::failure(
            FailureText::withoutKey(QStringLiteral("设备ID无效")).withDetail(FailureText::asIs(*deviceId)));
    const std::optional<QString> token = StoredCredentials(m_preferences).authToken();
    if (!token)
        co_return RestResult<OfflineMessagesResult>::failure(noToken());

    QUrl url = RestPath::below(m_apiBase, QStringLiteral("/messages/sync/offline/") + *segment);
    // One request for up to 500 messages; no further page is asked for here.
    url.setQuery(QStringLiteral("fromTime=") + queryValue(isoText(since)) + QStringLiteral("&limit=500"));
    // Creating the task in its own statement ends the life of the temporary header list before the
    // co_await suspends. fetch() takes its arguments by value, so the coroutine has its own. The
    // service itself is not kept alive by the task and must outlast it.
    auto fetching = fetch(url,
        { { "Authorization", StoredCredentials::bearer(*token) }, { "Content-Type", "application/json" },
            { "X-Device-Id", deviceId->toUtf8() } });
    const RestResult<QJsonObject> reply = co_await std::move(fetching);
    if (!reply)
        co_return RestResult<OfflineMessagesResult>::failure(reply);

    const QJsonObject &json = reply.value();
    // Only the JSON value true passes; a missing field, the text "true" or the number 1 is a
    // refusal even with status 200. The server's message is the detail if it is a string, else a
    // translated "unknown error".
    if (json.value(QStringLiteral("success")) != QJsonValue(true)) {
        const QJsonValue message = json.value(QStringLiteral("message"));
        co_return RestResult<OfflineMessagesResult>::failure(
            FailureText::withoutKey(QStringLiteral("服务器返回错误"))
                .withDetail(message.isString()
                        ? FailureText::fromServer(message.toString())
                        : FailureText(QStringLiteral("未知错误"), &AppLocalizations::unknownError)));
    }
    // Checked by hand because FieldReader reads an absent object as empty, which would turn a
    // reply without "data" into a successful sync of no messages.
    if (!json.value(QStringLiteral("data")).isObject())
        co_return RestResult<OfflineMessagesResult>::failure(wrongField(QStringLiteral("data")));

    FieldReader data(json.value(QStringLiteral("data")).toObject(), QStringLiteral("data."));
    OfflineMessagesResult result;
    result.deviceId = data.text(QStringLiteral("deviceId"), QString());
    result.messages = data.objects(QStringLiteral("messages"));
    FieldReader syncInfo = data.nested(QStringLiteral("syncInfo"));
    // Taken once, so that fromTime and syncedAt are equal when the reply has neither.
    const QDateTime now = QDateTime::currentDateTime();
    result.syncInfo.total = syncInfo.integer(QStringLiteral("total"), 0);
    result.syncInfo.returned = syncInfo.integer(QStringLiteral("returned"), 0);
    result.syncInfo.fromTime = syncInfo.time(QStringLiteral("fromTime"), now);
    result.syncInfo.syncedAt = syncInfo.time(QStringLiteral("syncedAt"), now);
    // Must come before the check below, or a "total" sent as text would pass as 0 instead of
    // failing with "data.syncInfo.total".
    data.takeErrorFrom(syncInfo);
    if (data.wrongField())
        co_return RestResult<OfflineMessagesResult>::failure(wrongField(*data.wrongField()));
    qDebug().noquote() << QStringLiteral("离线消息同步完成: %1 条消息").arg(result.messages.size());
    co_return result;
}

// Unlike the offline sync, this needs only the token and a usable group id, and the reply is read
// from its top level without a "success" flag.
QCoro::Task<RestResult<GroupHistoryResult>> OfflineSyncService::syncGroupHistory(QDateTime since, QString groupId) const
{
    const std::optional<QString> token = StoredCredentials(m_preferences).authToken();
    if (!token)
        co_return RestResult<GroupHistoryResult>::failure(noToken());
    const std::optional<QString> segment = RestPath::segment(groupId);
    if (!segment)
        co_return RestResult<GroupHistoryResult>::failure(
            FailureText(QStringLiteral("群组ID无效"), &AppLocalizations::groupIdInvalid)
                .withDetail(FailureText::asIs(groupId)));

    QList<std::pair<QByteArray, QByteArray>> headers { { "Authorization", StoredCredentials::bearer(*token) },
        { "Content-Type", "application/json" } };
    // The device id only adds a header here; without one the request is sent all the same.
    if (const std::optional<QString> deviceId = serverDeviceId())
        headers.append(std::pair<QByteArray, QByteArray>("X-Device-Id", deviceId->toUtf8()));
    QUrl url = RestPath::below(m_apiBase, QStringLiteral("/messages/group/") + *segment);
    url.setQuery(QStringLiteral("limit=200&fromTime=") + queryValue(isoText(since)));
    auto fetching = fetch(url, headers);
    const RestResult<QJsonObject> reply = co_await std::move(fetching);
    if (!reply)
        co_return RestResult<GroupHistoryResult>::failure(reply);

    // The empty prefix makes errors read like "groupName" or "pagination.total".
    FieldReader json(reply.value(), QString());
    GroupHistoryResult result;
    result.messages = json.objects(QStringLiteral("messages"));
    result.groupName = json.text(QStringLiteral("groupName"), QStringLiteral("Unknown Group"));
    FieldReader pagination = json.nested(QStringLiteral("pagination"));
    // Without a total, the number of messages received stands in: 37 messages give 37.
    result.pagination.total = pagination.integer(QStringLiteral("total"), int(result.messages.size()));
    result.pagination.hasMore = pagination.boolean(QStringLiteral("hasMore"), false);
    // A null or missing cursor stays nullopt, distinct from an empty string.
    result.pagination.nextCursor = pagination.optionalText(QStringLiteral("nextCursor"));
    json.takeErrorFrom(pagination);
    if (json.wrongField())
        co_return RestResult<GroupHistoryResult>::failure(wrongField(*json.wrongField()));
    co_return result;
}

QCoro::Task<RestResult<QJsonObject>> OfflineSyncService::fetch(
    QUrl url, QList<std::pair<QByteArray, QByteArray>> headers) const
{
    HttpRequest request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.timeout = kRequestTimeout;
    request.maxReplyBytes = HttpRequest::kMessageListReplyLimit;
    qDebug().noquote() << QStringLiteral("同步请求: ") + request.url.toString();
    const HttpResponse response = co_await m_http.send(request);
    // Status 0 means that no HTTP answer arrived, so the transport's own error text and kind are
    // passed on in place of a status.
    if (response.status == 0)
        co_return RestResult<QJsonObject>::failure(
            FailureText::asIs(response.errorText), response.error, RestResult<QJsonObject>::kNoAnswer);
    const QString body = ReplyText::decode(response);
    qDebug().noquote() << QStringLiteral("同步响应: ") + QString::number(response.status) + QStringLiteral(", ") + body;
    // Other success codes, such as 204, are refused too. The status goes into the result as well
    // as the text, so a caller can act on the number.
    if (response.status != 200) {
        co_return RestResult<QJsonObject>::failure(
            FailureText::withoutKey(QStringLiteral("HTTP请求失败"))
                .withDetail(FailureText::asIs(QString::number(response.status) + QStringLiteral(", ") + body)),
            HttpErrorKind::HttpStatus, response.status);
    }
    // The body was decoded to a QString above, and the parser wants UTF-8. Malformed or empty text
    // gives a null document, which fails the same test as a list does.
    const QJsonDocument document = QJsonDocument::fromJson(body.toUtf8());
    if (!document.isObject())
        co_return RestResult<QJsonObject>::failure(notJsonObject());
    co_return document.object();
}
