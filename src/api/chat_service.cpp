/*
 * Sends text and files to a group or a single device over REST, and reads pages of their history.
 * The public send methods differ only in the Target they build; sendText and sendFile then share
 * the same steps: sendRequest prepares the POST, m_http sends it, and sendAnswer judges the reply.
 * Both history methods end in getHistory. A missing token or an unusable id ends a call before
 * anything is sent, and failures come back inside the RestResult. The methods are const and keep
 * nothing between calls.
 */
#include "api/chat_service.h"

#include "api/rest_replies.h"
#include "config/debug_config.h"
#include "l10n/generated/app_localizations.h"
#include "net/multipart_form.h"
#include "net/reply_text.h"
#include "net/rest_path.h"
#include "storage/preferences_store.h"
#include "storage/stored_credentials.h"
#include "utils/console.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonDocument>

#include <memory>

using RestReplies::logged;
using RestReplies::objectFrom;

namespace {
// Shared by sends and history requests, so a missing token reads the same whichever call meets it.
FailureText tokenMissing()
{
    return FailureText(QStringLiteral("未找到认证令牌"), &AppLocalizations::authTokenMissing);
}

// The rejected id is attached unchanged as the detail, so the message shows which value was
// refused.
FailureText targetIdInvalid(const QString &targetId)
{
    return FailureText(QStringLiteral("目标ID无效"), &AppLocalizations::targetIdInvalid)
        .withDetail(FailureText::asIs(targetId));
}

// "/messages/group/" + id + "/text" and the like, with the id as one encoded
// segment; none when the id cannot be one.
std::optional<QString> pathWith(const QString &prefix, const QString &id, const QString &suffix = {})
{
    // An id that needs no encoding, such as 42, gives "/messages/group/42/text"; without a suffix
    // the path ends at the id, which is the form the history requests use.
    const std::optional<QString> segment = RestPath::segment(id);
    if (!segment)
        return std::nullopt;
    return prefix + *segment + suffix;
}

} // namespace

// Only a reference to the preferences store is kept, so the store has to outlive the service.
ChatService::ChatService(QUrl apiBase, PreferencesStore &preferences, HttpClient http)
    : m_apiBase(std::move(apiBase))
    , m_preferences(preferences)
    , m_http(std::move(http))
{ }

ChatService::ChatService(QUrl apiBase)
    : ChatService(std::move(apiBase), PreferencesStore::instance())
{ }

// Expects a path that is already encoded; ids get there through pathWith, so they must not be
// encoded a second time here.
QUrl ChatService::endpoint(const QString &encodedPath) const
{
    return RestPath::below(m_apiBase, encodedPath);
}

std::optional<QList<std::pair<QByteArray, QByteArray>>> ChatService::credentialHeaders() const
{
    const StoredCredentials credentials(m_preferences);
    const std::optional<QString> token = credentials.authToken();
    if (!token)
        return std::nullopt;
    QList<std::pair<QByteArray, QByteArray>> headers { { "Authorization", StoredCredentials::bearer(*token) } };
    // The device id is optional: without one the request still goes out, carrying the token alone.
    // Only a missing token stops a call.
    if (const std::optional<QString> deviceId = credentials.serverDeviceId(QStringLiteral("解析设备ID失败: ")))
        headers.append(std::pair<QByteArray, QByteArray>("X-Device-Id", deviceId->toUtf8()));
    return headers;
}

QCoro::Task<RestResult<MessageSendResponse>> ChatService::sendGroupMessage(QString content, QString groupId) const
{
    Console::line(QStringLiteral("发送群组消息到群组: ") + groupId);
    // An id that pathWith rejects becomes an empty path here. A real path starts with its prefix
    // and so is not empty, which lets sendRequest take emptiness as the sign of an invalid id. The
    // refusal then passes through sendText and is logged with this target's prefix like other
    // failures.
    const Target target {
        pathWith(QStringLiteral("/messages/group/"), groupId, QStringLiteral("/text")).value_or(QString()),
        FailureText(QStringLiteral("发送群组消息失败"), &AppLocalizations::sendGroupMessageFailed),
        QStringLiteral("发送群组消息失败: ")
    };
    auto sending = sendText(std::move(content), std::move(groupId), target);
    co_return co_await std::move(sending);
}

QCoro::Task<RestResult<MessageSendResponse>> ChatService::sendPrivateMessage(QString content, QString deviceId) const
{
    Console::line(QStringLiteral("发送1v1消息到设备: ") + deviceId);
    // Differs from the group form only in the path, which has no "group" part, and in the texts;
    // an unusable id is again passed on as an empty path.
    const Target target { pathWith(QStringLiteral("/messages/"), deviceId, QStringLiteral("/text")).value_or(QString()),
        FailureText(QStringLiteral("发送私聊消息失败"), &AppLocalizations::sendPrivateMessageFailed),
        QStringLiteral("发送1v1消息失败: ") };
    auto sending = sendText(std::move(content), std::move(deviceId), target);
    co_return co_await std::move(sending);
}

QCoro::Task<RestResult<MessageSendResponse>> ChatService::sendGroupFile(QString filePath, QString fileName,
    QString fileType, QString groupId, UploadProgress onProgress, std::shared_ptr<RequestAbort> abort) const
{
    Console::line(QStringLiteral("发送群组文件到群组: ") + groupId);
    const Target target {
        pathWith(QStringLiteral("/messages/group/"), groupId, QStringLiteral("/file")).value_or(QString()),
        FailureText(QStringLiteral("发送群组文件失败"), &AppLocalizations::sendGroupFileFailed),
        QStringLiteral("发送群组文件失败: ")
    };
    // The id travels along only so that a refusal can name it; the request address comes from the
    // target's path.
    auto sending = sendFile(std::move(filePath), std::move(fileName), std::move(fileType), std::move(groupId), target,
        std::move(onProgress), std::move(abort));
    co_return co_await std::move(sending);
}

QCoro::Task<RestResult<MessageSendResponse>> ChatService::sendPrivateFile(QString filePath, QString fileName,
    QString fileType, QString deviceId, UploadProgress onProgress, std::shared_ptr<RequestAbort> abort) const
{
    Console::line(QStringLiteral("发送1v1文件到设备: ") + deviceId);
    const Target target { pathWith(QStringLiteral("/messages/"), deviceId, QStringLiteral("/file")).value_or(QString()),
        FailureText(QStringLiteral("发送私聊文件失败"), &AppLocalizations::sendPrivateFileFailed),
        QStringLiteral("发送1v1文件失败: ") };
    auto sending = sendFile(std::move(filePath), std::move(fileName), std::move(fileType), std::move(deviceId), target,
        std::move(onProgress), std::move(abort));
    co_return co_await std::move(sending);
}

// The token is checked before the path, so a call with neither a token nor a usable id reports the
// missing token.
RestResult<HttpRequest> ChatService::sendRequest(const QString &targetId, const Target &target) const
{
    const std::optional<QList<std::pair<QByteArray, QByteArray>>> headers = credentialHeaders();
    if (!headers)
        return RestResult<HttpRequest>::failure(tokenMissing());
    if (target.path.isEmpty())
        return RestResult<HttpRequest>::failure(targetIdInvalid(targetId));
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint(target.path);
    request.headers = *headers;
    return request;
}

RestResult<MessageSendResponse> ChatService::sendAnswer(
    const HttpResponse &response, const QString &body, const Target &target)
{
    // Status 0 means that no HTTP answer arrived. The transport's own text and error kind are
    // passed on, and kNoAnswer takes the place of a status.
    if (response.status == 0)
        return RestResult<QJsonObject>::failure(
            FailureText::asIs(response.errorText), response.error, RestResult<QJsonObject>::kNoAnswer);
    Console::line(QStringLiteral("响应状态码: ") + QString::number(response.status));
    Console::line(QStringLiteral("响应内容: ") + body);
    // Both 200 and 201 count as sent. Another status, such as 404, fails with the target's refusal
    // text, the reply body as its detail, and 404 as the status.
    if (response.status != 200 && response.status != 201)
        return RestResult<QJsonObject>::failure(
            target.refused.withDetail(FailureText::fromServer(body)), HttpErrorKind::HttpStatus, response.status);
    return objectFrom(body);
}

// The parameters are taken by value because the coroutine suspends during the request; its frame
// then owns the strings and the target, even if the caller's copies are gone by the time the reply
// comes.
QCoro::Task<RestResult<MessageSendResponse>> ChatService::sendText(
    QString content, QString targetId, Target target) const
{
    // The refusal arrives typed for a request, so it is converted to the message result type
    // before it is logged and returned.
    RestResult<HttpRequest> prepared = sendRequest(targetId, target);
    if (!prepared)
        co_return logged(target.logPrefix, RestResult<QJsonObject>::failure(prepared));

    Console::line(QStringLiteral("消息内容: ") + content);
    HttpRequest request = std::move(prepared).value();
    request.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
    // Going through QJsonDocument escapes quotes and line breaks in the content: a"b is sent as
    // {"content":"a\"b"}.
    request.body = QJsonDocument(QJsonObject { { QStringLiteral("content"), content } }).toJson(QJsonDocument::Compact);
    const HttpResponse response = co_await m_http.send(request);
    co_return logged(target.logPrefix, sendAnswer(response, ReplyText::decode(response), target));
}

QCoro::Task<RestResult<MessageSendResponse>> ChatService::sendFile(QString filePath, QString fileName, QString fileType,
    QString targetId, Target target, UploadProgress onProgress, std::shared_ptr<RequestAbort> abort) const
{
    RestResult<HttpRequest> prepared = sendRequest(targetId, target);
    if (!prepared)
        co_return logged(target.logPrefix, RestResult<QJsonObject>::failure(prepared));

    Console::line(QStringLiteral("文件名: ") + fileName);
    // Opened before the form is built, so an unreadable path fails with the system's reason and no
    // request is made. Until the form takes it over, the unique_ptr closes and deletes the file on
    // an early return.
    auto file = std::make_unique<QFile>(filePath);
    if (!file->open(QIODevice::ReadOnly)) {
        co_return logged(target.logPrefix,
            RestResult<QJsonObject>::failure(
                FailureText(QStringLiteral("无法读取文件"), &AppLocalizations::cannotReadFile)
                    .withDetail(FailureText::asIs(filePath + QStringLiteral(" (") + file->errorString() + u')'))));
    }

    // The body is read from the file while it is sent, never held whole. The
    // reply may still refer to it until the reply itself is gone, which happens
    // in a later turn of the event loop, so it is deleted after that.
    const std::unique_ptr<QHttpMultiPart, void (*)(QHttpMultiPart *)> multiPart(
        new QHttpMultiPart(QHttpMultiPart::FormDataType), [](QHttpMultiPart *parts) { parts->deleteLater(); });
    multiPart->append(MultipartForm::textPart("fileName", fileName));
    multiPart->append(MultipartForm::textPart("fileType", fileType));
    QHttpPart filePart;
    filePart.setRawHeader("Content-Disposition",
        "form-data; name=\"file\"; filename=" + MultipartForm::quotedParameter(QFileInfo(filePath).fileName()));
    filePart.setRawHeader("Content-Type", "application/octet-stream");
    // setBodyDevice does not take ownership of the device; it only notes where the bytes are to be
    // read from. The file therefore has to stay open and alive until the upload is over.
    filePart.setBodyDevice(file.get());
    // Hands the file to the form as its child, so both are deleted together. Were it left with the
    // unique_ptr, the file would go when this coroutine ends, while the form, deleted later, could
    // still point to it.
    file.release()->setParent(multiPart.get());
    multiPart->append(filePart);

    // No content type of its own: the multipart body brings it, with its boundary.
    HttpRequest request = std::move(prepared).value();
    // The request holds a plain pointer; the form stays owned by this coroutine's frame, which
    // lives on across the wait below.
    request.multiPart = multiPart.get();
    request.onUploadProgress = std::move(onProgress);
    request.abort = std::move(abort);
    const HttpResponse response = co_await m_http.send(request);
    // A file send's reply is always read as UTF-8.
    co_return logged(target.logPrefix, sendAnswer(response, QString::fromUtf8(response.body), target));
}

QCoro::Task<RestResult<MessageListResponse>> ChatService::getGroupMessages(
    QString groupId, int limit, std::optional<QString> before) const
{
    Console::line(QStringLiteral("获取群组消息历史: ") + groupId);
    // Unlike the sends, the id is checked here, before getHistory looks for a token, so an
    // unusable id is reported even when the token is missing too.
    const std::optional<QString> path = pathWith(QStringLiteral("/messages/group/"), groupId);
    if (!path)
        co_return RestResult<QJsonObject>::failure(targetIdInvalid(groupId));
    auto reading
        = getHistory(*path, limit, std::move(before), FailureText::withoutKey(QStringLiteral("获取群组消息历史失败")));
    co_return co_await std::move(reading);
}

QCoro::Task<RestResult<MessageListResponse>> ChatService::getPrivateMessages(
    int limit, QString deviceId, std::optional<QString> before) const
{
    const std::optional<QString> path = pathWith(QStringLiteral("/messages/"), deviceId);
    // Starts as the invalid-id failure and is replaced once a usable path has been read. Both
    // kinds of failure thus reach the single log line below, which the group variant does not
    // have.
    RestResult<QJsonObject> result = RestResult<QJsonObject>::failure(targetIdInvalid(deviceId));
    if (path) {
        auto reading = getHistory(
            *path, limit, std::move(before), FailureText::withoutKey(QStringLiteral("获取私聊消息历史失败")));
        result = co_await std::move(reading);
    }
    if (!result)
        DebugConfig::errorPrint(QStringLiteral("获取1v1消息历史失败: ") + result.errorText());
    co_return result;
}

QCoro::Task<RestResult<MessageListResponse>> ChatService::getHistory(
    QString encodedPath, int limit, std::optional<QString> before, FailureText refused) const
{
    const std::optional<QList<std::pair<QByteArray, QByteArray>>> headers = credentialHeaders();
    if (!headers)
        co_return RestResult<QJsonObject>::failure(tokenMissing());

    HttpRequest request;
    request.url = endpoint(encodedPath);
    // With limit 50 and before "10:30+02:00" the query becomes "limit=50&before=10:30%2B02:00".
    // The plus sign must be encoded, since servers commonly read a bare one in a query as a space.
    QString query = QStringLiteral("limit=") + QString::number(limit);
    // A time keeps its ":" as it is; everything outside the unreserved set is encoded.
    if (before)
        query += QStringLiteral("&before=") + QString::fromLatin1(QUrl::toPercentEncoding(*before, ":"));
    request.url.setQuery(query);
    request.headers = *headers;
    request.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
    // A page of messages gets a reply size limit of its own; the sends leave theirs at the
    // request's default.
    request.maxReplyBytes = HttpRequest::kMessageListReplyLimit;
    const HttpResponse response = co_await m_http.send(request);
    if (response.status == 0)
        co_return RestResult<QJsonObject>::failure(
            FailureText::asIs(response.errorText), response.error, RestResult<QJsonObject>::kNoAnswer);
    const QString body = ReplyText::decode(response);
    // Only 200 is accepted for a read; 201, which a send allows, is a failure here.
    if (response.status != 200)
        co_return RestResult<QJsonObject>::failure(
            refused.withDetail(FailureText::fromServer(body)), HttpErrorKind::HttpStatus, response.status);
    co_return objectFrom(body);
}
