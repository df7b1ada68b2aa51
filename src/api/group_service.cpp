/*
 * Carries out the group operations of the device REST API: listing and reading groups, joining,
 * creating, leaving and renaming them, and renaming or removing devices. A request first needs
 * headers built from the stored token and the local device id; exchange() then sends it and hands
 * back status and body text. Transport failures pass through with their kind, while a refused
 * status becomes a message for the user, taken from the reply or chosen by status. Accepted bodies
 * are decoded into JSON objects. Apart from getGroups(), the operations log their failures behind
 * a prefix of their own.
 */
#include "api/group_service.h"

#include "api/rest_replies.h"
#include "l10n/generated/app_localizations.h"
#include "net/reply_text.h"
#include "net/rest_path.h"
#include "platform/device_platform.h"
#include "storage/preferences_store.h"
#include "storage/stored_credentials.h"
#include "utils/console.h"
#include "utils/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>

using RestReplies::logged;
using RestReplies::objectFrom;

namespace {
const QString kMessage = QStringLiteral("message");
const QString kSuccess = QStringLiteral("success");

// Passes on a message alone, without an error kind or status. The failures made in exchange()
// carry both, so the two sorts can be told apart by more than their text.
RestResult<QJsonObject> refused(FailureText message)
{
    return RestResult<QJsonObject>::failure(std::move(message));
}

// A refusal's log line begins with the operation's failure.
QString failurePrefixOf(const FailureText &failed)
{
    return failed.logText() + QStringLiteral(": ");
}

// The operation's failure about the reply body the server sent.
FailureText failedWith(const FailureText &failed, const QString &body)
{
    return failed.withDetail(FailureText::fromServer(body));
}

// The reply's own "message" when the body is a JSON object whose "message" is
// a text, else the text the client chose.
FailureText replyMessageOr(const QString &body, FailureText chosen)
{
    // Unparsable text gives a null document, whose object() is empty, so looking up the message
    // before the checks below does no harm. {"message":"full"} gives "full"; {"message":5} and a
    // list both give the chosen text.
    const QJsonDocument document = QJsonDocument::fromJson(body.toUtf8());
    const QJsonValue message = document.object().value(kMessage);
    if (!document.isObject() || !message.isString())
        return chosen;
    return FailureText::fromServer(message.toString());
}

// The body as text: by the charset the reply names, else UTF-8.
QString bodyText(const HttpResponse &response)
{
    // The header is lower-cased for the test only, so "Charset=GBK" is recognised too. Without a
    // charset, bytes that are not valid UTF-8 become replacement characters instead of failing the
    // reply.
    const QByteArray contentType = response.header("Content-Type");
    if (contentType.toLower().contains("charset="))
        return ReplyText::decode(response);
    return QString::fromUtf8(response.body);
}

// "/device-auth/groups/" + id (+ suffix), the id as one encoded segment.
std::optional<QString> groupPath(const QString &groupId, const QString &suffix = {})
{
    // An id that cannot form a segment yields no path, and callers must then fail without sending.
    // The suffix is added after the encoding, so its slash stays a separator: "g1" with "/devices"
    // ends in "groups/g1/devices".
    const std::optional<QString> segment = RestPath::segment(groupId);
    if (!segment)
        return std::nullopt;
    return QStringLiteral("/device-auth/groups/") + *segment + suffix;
}

// The id is added as detail, so the message shows which value was turned down.
FailureText invalidGroupId(const QString &groupId)
{
    return FailureText(QStringLiteral("群组ID无效"), &AppLocalizations::groupIdInvalid)
        .withDetail(FailureText::asIs(groupId));
}

// Shared by joinGroup() as the start of its log lines and as the message for a refusal that
// explains nothing itself.
FailureText joinFailed()
{
    return FailureText(QStringLiteral("加入群组失败"), &AppLocalizations::joinGroupFailed);
}
} // namespace

// Both `preferences` and `platform` must outlive the service, since the inner DeviceAuthService
// holds them by reference. Its initialiser moves from `apiBase`, so m_apiBase has to be declared
// ahead of it to copy the URL first. The given `http` serves the group requests only; the inner
// service makes its own client.
GroupService::GroupService(QUrl apiBase, PreferencesStore &preferences, const DevicePlatform &platform, HttpClient http)
    : m_apiBase(apiBase)
    , m_preferences(preferences)
    , m_deviceAuthService(std::move(apiBase), preferences, platform)
    , m_http(std::move(http))
{ }

// Delegates with the app-wide preferences store and the running system's platform.
GroupService::GroupService(QUrl apiBase)
    : GroupService(std::move(apiBase), PreferencesStore::instance(), DevicePlatform::system())
{ }

// Builds the headers afresh for each request, so a login or a changed device id takes effect with
// the next one. The token is checked first: without it no device id is derived or stored. The call
// can take a while, as a changed id may be reported to the backend on the way.
QCoro::Task<RestResult<GroupService::Headers>> GroupService::_getAuthHeaders() const
{
    const std::optional<QString> token = StoredCredentials(m_preferences).authToken();
    if (!token)
        co_return RestResult<Headers>::failure(
            FailureText(QStringLiteral("未找到认证令牌，请重新登录"), &AppLocalizations::authTokenMissingLogInAgain));
    const QString deviceId = co_await m_deviceAuthService.getOrCreateDeviceId();
    // No request goes out without a device id, because the X-Device-Id header would then be empty.
    if (deviceId.isEmpty()) {
        Console::line(QStringLiteral("获取设备ID失败: 设备ID为空"));
        co_return RestResult<Headers>::failure(FailureText(
            QStringLiteral("获取设备ID失败，请重新启动应用"), &AppLocalizations::deviceIdUnavailableRestartApp));
    }
    Console::line(QStringLiteral("使用设备ID: ") + deviceId);
    co_return Headers { { "Authorization", StoredCredentials::bearer(*token) }, { "X-Device-Id", deviceId.toUtf8() },
        { "Content-Type", "application/json" } };
}

// Joins the two steps most operations need: headers, then the exchange. `encodedPath` must already
// be percent-encoded, and an absent `body` sends none.
QCoro::Task<RestResult<GroupService::Answer>> GroupService::send(
    QByteArray method, QString encodedPath, std::optional<QJsonObject> body) const
{
    // Base URL and client are copied before the first wait. exchange() works from these copies
    // alone, so the service's members are not used once the headers are there.
    Endpoint endpoint { m_apiBase, m_http };
    RestResult<Headers> headers = co_await _getAuthHeaders();
    // A header failure is passed on as it is, so the caller still shows the request to log in
    // again.
    if (!headers)
        co_return RestResult<Answer>::failure(headers);
    auto exchanging = exchange(
        std::move(endpoint), std::move(headers).value(), std::move(method), std::move(encodedPath), std::move(body));
    co_return co_await std::move(exchanging);
}

// Takes its arguments by value because a coroutine outlives the expression that started it:
// references to a caller's temporaries would dangle after the first suspension. It succeeds for
// any complete answer, whatever its status; judging the status is left to the callers.
QCoro::Task<RestResult<GroupService::Answer>> GroupService::exchange(
    Endpoint endpoint, Headers headers, QByteArray method, QString encodedPath, std::optional<QJsonObject> body)
{
    HttpRequest request;
    request.method = method;
    request.url = RestPath::below(endpoint.apiBase, encodedPath);
    request.headers = std::move(headers);
    // A GET passes no body, so the request's body stays empty rather than becoming an empty JSON
    // object.
    if (body)
        request.body = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    request.timeout = kTimeout;
    HttpResponse response = co_await endpoint.http.send(std::move(request));
    // No whole answer: a time-out (also one that ran out while the body was
    // arriving) or a transport failure, described as it came.
    const bool refusedByStatus = response.error == HttpErrorKind::None || response.error == HttpErrorKind::HttpStatus;
    // A complete 404 passes this test, and its status and body reach the caller. A 200 whose body
    // was cut off by a time-out fails here and keeps the status 200; with no status at all,
    // kNoAnswer stands in for it.
    if (response.status == 0 || !refusedByStatus) {
        co_return RestResult<Answer>::failure(FailureText::asIs(response.errorText), response.error,
            response.status == 0 ? RestResult<Answer>::kNoAnswer : response.status);
    }
    // The text must be taken before the response is moved: a braced list is evaluated left to
    // right, so decoding inside it would read a moved-from response.
    const QString text = bodyText(response);
    co_return Answer { std::move(response), text };
}

// Nothing is logged here, unlike in the other operations; a caller that wants the failure in the
// log has to write it.
QCoro::Task<RestResult<QJsonObject>> GroupService::getGroups() const
{
    RestResult<Answer> answer = co_await send("GET", QStringLiteral("/device-auth/groups"), std::nullopt);
    if (!answer)
        co_return RestResult<QJsonObject>::failure(answer);
    // Only 200 counts as success. The server's body is added to the message as detail.
    if (answer.value().response.status != 200)
        co_return refused(
            failedWith(FailureText(QStringLiteral("获取群组列表失败"), &AppLocalizations::getGroupListFailed),
                answer.value().body));
    co_return objectFrom(answer.value().body);
}

// The shared read behind the details and the member list. `failed` serves twice, as the start of
// the log line and as the message about the refused body, so both name the same operation.
QCoro::Task<RestResult<QJsonObject>> GroupService::getOne(
    QString encodedPath, QString statusLog, QString bodyLog, FailureText failed) const
{
    const QString failurePrefix = failurePrefixOf(failed);
    RestResult<Answer> answer = co_await send("GET", encodedPath, std::nullopt);
    if (!answer)
        co_return logged(failurePrefix, RestResult<QJsonObject>::failure(answer));
    // Status and body are logged before they are judged, so the log also shows the reply behind a
    // refusal or a body that cannot be decoded.
    Console::line(statusLog + QString::number(answer.value().response.status));
    Console::line(bodyLog + answer.value().body);
    if (answer.value().response.status != 200)
        co_return logged(failurePrefix, refused(failedWith(failed, answer.value().body)));
    co_return logged(failurePrefix, objectFrom(answer.value().body));
}

QCoro::Task<RestResult<QJsonObject>> GroupService::getGroupDetails(QString groupId) const
{
    const FailureText failed(QStringLiteral("获取群组详情失败"), &AppLocalizations::getGroupDetailsFailed);
    // The id becomes part of the URL here, so an unusable one ends the call before headers are
    // built or anything is sent.
    const std::optional<QString> path = groupPath(groupId);
    if (!path)
        co_return logged(failurePrefixOf(failed), refused(invalidGroupId(groupId)));
    auto reading
        = getOne(*path, QStringLiteral("获取群组详情响应状态码: "), QStringLiteral("获取群组详情响应内容: "), failed);
    co_return co_await std::move(reading);
}

QCoro::Task<RestResult<QJsonObject>> GroupService::getGroupMembers(QString groupId) const
{
    const FailureText failed(QStringLiteral("获取群组成员失败"), &AppLocalizations::getGroupMembersFailed);
    // The same path as for the details, with the suffix that selects the group's devices.
    const std::optional<QString> path = groupPath(groupId, QStringLiteral("/devices"));
    if (!path)
        co_return logged(failurePrefixOf(failed), refused(invalidGroupId(groupId)));
    auto reading
        = getOne(*path, QStringLiteral("获取群组成员响应状态码: "), QStringLiteral("获取群组成员响应内容: "), failed);
    co_return co_await std::move(reading);
}

// Turns what the user entered or scanned into the request body. Plain text such as "AB-12" is sent
// unchanged as the join code; an object with "joinCode" gives its code and, if present, its
// "groupId". Any other JSON, such as the number 123456 or an object without "joinCode", is sent
// whole as the code.
QJsonObject GroupService::joinRequestBody(const QString &joinText)
{
    // A JSON value of any kind, scalars included: wrapped in a list so that
    // QJsonDocument, which reads only objects and lists, reads it too.
    QJsonParseError error;
    const QJsonDocument wrapped
        = QJsonDocument::fromJson(QByteArrayLiteral("[") + joinText.toUtf8() + QByteArrayLiteral("]"), &error);
    // Parsing the wrapped text is not enough. Empty input becomes "[]" with no element, and "1,2"
    // becomes a list of two; both parse, yet neither is one JSON value, so both are treated as
    // plain text.
    const bool isJson = error.error == QJsonParseError::NoError && wrapped.array().size() == 1;

    // Starts as the whole input and is replaced only when an object supplies its own code.
    QString joinCode = joinText;
    std::optional<QString> groupId;
    if (!isJson) {
        Console::line(QStringLiteral("joinCode不是JSON格式，直接使用: ") + joinText);
    } else {
        const QJsonValue value = wrapped.array().first();
        const QJsonObject object = value.toObject();
        // toObject() gives an empty object for other kinds of value, so the look-up cannot fail on
        // a number or a list.
        if (value.isObject() && object.contains(QLatin1String("joinCode"))) {
            joinCode = jsonText(object.value(QLatin1String("joinCode")));
            Console::line(QStringLiteral("从JSON中提取joinCode: ") + joinCode);
            // A group id is read only beside a join code; alone it leaves the input to be sent as
            // it stands.
            if (object.contains(QLatin1String("groupId"))) {
                groupId = jsonText(object.value(QLatin1String("groupId")));
                Console::line(QStringLiteral("从JSON中提取groupId: ") + *groupId);
            }
        }
    }
    QJsonObject body { { QStringLiteral("joinCode"), joinCode } };
    // Without a group id the key is left out, not sent as null or empty text.
    if (groupId)
        body.insert(QStringLiteral("groupId"), *groupId);
    return body;
}

// Calls _getAuthHeaders() and exchange() itself instead of send(), because the body is built
// between the two. A missing token is therefore reported before anything is said about the entered
// text.
QCoro::Task<RestResult<QJsonObject>> GroupService::joinGroup(QString joinText) const
{
    const QString failurePrefix = failurePrefixOf(joinFailed());
    // Copied before the first wait, as in send(), so the later exchange does not read the members.
    Endpoint endpoint { m_apiBase, m_http };
    // The headers come first: without them nothing is parsed or sent.
    RestResult<Headers> headers = co_await _getAuthHeaders();
    if (!headers)
        co_return logged(failurePrefix, RestResult<QJsonObject>::failure(headers));

    const QJsonObject body = joinRequestBody(joinText);
    Console::line(QStringLiteral("加入群组请求: ") + jsonText(body));
    RestResult<Answer> answer = co_await exchange(
        std::move(endpoint), std::move(headers).value(), "POST", QStringLiteral("/device-auth/join-group"), body);
    if (!answer)
        co_return logged(failurePrefix, RestResult<QJsonObject>::failure(answer));
    const int status = answer.value().response.status;
    // A reference into `answer`, which therefore must not be moved from while the text is in use.
    const QString &text = answer.value().body;
    Console::line(QStringLiteral("加入群组响应状态码: ") + QString::number(status));
    Console::line(QStringLiteral("加入群组响应内容: ") + text);
    // The server's own message is preferred; the text chosen by status serves when the reply has
    // none.
    if (status != 200)
        co_return logged(failurePrefix, refused(replyMessageOr(text, _getDefaultErrorMessage(status))));
    RestResult<QJsonObject> decoded = objectFrom(text);
    // A 200 can still be a refusal. toBool() gives false for a missing key or a value that is not
    // a boolean, so "success":"true" as text is refused as well. A body that failed to decode
    // skips this block and keeps its own failure.
    if (decoded && decoded.value().value(kSuccess).toBool() != true) {
        // The message is copied out first, since assigning to `decoded` replaces the object it
        // came from.
        const QJsonValue message = decoded.value().value(kMessage);
        decoded = refused(message.isString() ? FailureText::fromServer(message.toString()) : joinFailed());
    }
    co_return logged(failurePrefix, std::move(decoded));
}

// The name goes out exactly as given; trimming or limiting it is up to the caller or the backend.
QCoro::Task<RestResult<QJsonObject>> GroupService::createGroup(QString groupName) const
{
    const FailureText failed(QStringLiteral("创建群组失败"), &AppLocalizations::createGroupFailed);
    const QString failurePrefix = failurePrefixOf(failed);
    const QJsonObject body { { QStringLiteral("groupName"), groupName } };
    Console::line(QStringLiteral("创建群组请求: ") + jsonText(body));
    RestResult<Answer> answer = co_await send("POST", QStringLiteral("/device-auth/create-group"), body);
    if (!answer)
        co_return logged(failurePrefix, RestResult<QJsonObject>::failure(answer));
    Console::line(QStringLiteral("创建群组响应状态码: ") + QString::number(answer.value().response.status));
    Console::line(QStringLiteral("创建群组响应内容: ") + answer.value().body);
    // Success is 201 alone here, so even a 200 is reported as a failure with its body as detail.
    if (answer.value().response.status != 201)
        co_return logged(failurePrefix, refused(failedWith(failed, answer.value().body)));
    co_return logged(failurePrefix, objectFrom(answer.value().body));
}

// The id travels in the body, so it needs no encoding and is not checked here. A decoded reply is
// returned without a look at its "success" key, which differs from joinGroup().
QCoro::Task<RestResult<QJsonObject>> GroupService::leaveGroup(QString groupId) const
{
    const QString failurePrefix = QStringLiteral("退出群组失败: ");
    const QJsonObject body { { QStringLiteral("groupId"), groupId } };
    Console::line(QStringLiteral("退出群组请求: ") + jsonText(body));
    RestResult<Answer> answer = co_await send("POST", QStringLiteral("/device-auth/leave-group"), body);
    if (!answer)
        co_return logged(failurePrefix, RestResult<QJsonObject>::failure(answer));
    const int status = answer.value().response.status;
    const QString &text = answer.value().body;
    Console::line(QStringLiteral("退出群组响应状态码: ") + QString::number(status));
    Console::line(QStringLiteral("退出群组响应内容: ") + text);
    // 204 is accepted beside 200 because a reply without content is a normal answer to leaving.
    if (status != 200 && status != 204)
        co_return logged(failurePrefix, refused(replyMessageOr(text, _getLeaveGroupErrorMessage(status))));
    // An empty body cannot be decoded as JSON, so a success object is made in its place and the
    // caller gets the same shape either way.
    if (text.isEmpty())
        co_return QJsonObject { { kSuccess, true }, { kMessage, QStringLiteral("成功退出群组") } };
    co_return logged(failurePrefix, objectFrom(text));
}

// Checks the input before any request, so an empty id or a bad name costs no network call and is
// reported even when nobody is logged in.
QCoro::Task<RestResult<QJsonObject>> GroupService::renameGroup(QString groupId, QString newName) const
{
    const QString failurePrefix = QStringLiteral("重命名群组失败: ");
    if (groupId.isEmpty())
        co_return logged(
            failurePrefix, refused(FailureText(QStringLiteral("群组ID不能为空"), &AppLocalizations::groupIdEmpty)));
    // The trimmed name is the one checked and sent: "  Team  " goes out as "Team". Outer spaces do
    // not count towards the limit; exactly 100 units pass and 101 are refused, with an emoji
    // outside the basic plane counting as two.
    const QString trimmed = newName.trimmed();
    if (trimmed.isEmpty())
        co_return logged(
            failurePrefix, refused(FailureText(QStringLiteral("群组名称不能为空"), &AppLocalizations::groupNameHint)));
    // QString::size() counts UTF-16 code units, the measure of the limit.
    if (trimmed.size() > 100)
        co_return logged(failurePrefix,
            refused(FailureText(QStringLiteral("群组名称不能超过100个字符"), &AppLocalizations::groupNameTooLong)));

    const QJsonObject body { { QStringLiteral("groupId"), groupId }, { QStringLiteral("newName"), trimmed } };
    Console::line(QStringLiteral("重命名群组请求: ") + jsonText(body));
    RestResult<Answer> answer = co_await send("PUT", QStringLiteral("/device-auth/rename-group"), body);
    if (!answer)
        co_return logged(failurePrefix, RestResult<QJsonObject>::failure(answer));
    const int status = answer.value().response.status;
    const QString &text = answer.value().body;
    Console::line(QStringLiteral("重命名群组响应状态码: ") + QString::number(status));
    Console::line(QStringLiteral("重命名群组响应内容: ") + text);
    if (status != 200)
        co_return logged(failurePrefix, refused(replyMessageOr(text, _getGroupRenameErrorMessage(status))));
    RestResult<QJsonObject> decoded = objectFrom(text);
    if (!decoded)
        co_return logged(failurePrefix, std::move(decoded));
    const QJsonObject &reply = decoded.value();
    // As when joining, a 200 without a true "success" is a refusal, with the server's message if
    // it is a text and a fixed one otherwise.
    if (reply.value(kSuccess).toBool() != true) {
        const QJsonValue message = reply.value(kMessage);
        co_return logged(failurePrefix,
            refused(message.isString()
                    ? FailureText::fromServer(message.toString())
                    : FailureText(QStringLiteral("群组重命名失败"), &AppLocalizations::groupRenameFailed)));
    }
    // Reads the names only for the log. A reply without "group" gives an empty object here and
    // does not turn the success into a failure.
    Console::line(QStringLiteral("群组重命名成功: ") + jsonText(reply.value(QLatin1String("oldName")))
        + QStringLiteral(" -> ")
        + jsonText(reply.value(QLatin1String("group")).toObject().value(QLatin1String("name"))));
    co_return decoded;
}

// The body names no device, so the token and X-Device-Id headers are all that tells the backend
// which one is meant. The stored device record is not touched; DeviceAuthService::saveDeviceName()
// is what writes an accepted name there.
QCoro::Task<RestResult<QJsonObject>> GroupService::renameDevice(QString newName) const
{
    const FailureText failed(QStringLiteral("设备重命名失败"), &AppLocalizations::deviceRenameFailed);
    const QString failurePrefix = failurePrefixOf(failed);
    const QJsonObject body { { QStringLiteral("newName"), newName } };
    Console::line(QStringLiteral("设备重命名请求: ") + jsonText(body));
    RestResult<Answer> answer = co_await send("PUT", QStringLiteral("/device-auth/rename-device"), body);
    if (!answer)
        co_return logged(failurePrefix, RestResult<QJsonObject>::failure(answer));
    Console::line(QStringLiteral("设备重命名响应状态码: ") + QString::number(answer.value().response.status));
    Console::line(QStringLiteral("设备重命名响应内容: ") + answer.value().body);
    if (answer.value().response.status != 200)
        co_return logged(failurePrefix, refused(failedWith(failed, answer.value().body)));
    co_return logged(failurePrefix, objectFrom(answer.value().body));
}

// Both ids go in the JSON body of a DELETE request, not in its path, so neither needs encoding.
// The HTTP client must therefore send a body with DELETE.
QCoro::Task<RestResult<QJsonObject>> GroupService::removeDevice(QString groupId, QString targetDeviceId) const
{
    const FailureText failed(QStringLiteral("移除设备失败"), &AppLocalizations::removeDeviceFailed);
    const QString failurePrefix = failurePrefixOf(failed);
    const QJsonObject body { { QStringLiteral("groupId"), groupId },
        { QStringLiteral("targetDeviceId"), targetDeviceId } };
    Console::line(QStringLiteral("移除设备请求: ") + jsonText(body));
    RestResult<Answer> answer = co_await send("DELETE", QStringLiteral("/device-auth/remove-device"), body);
    if (!answer)
        co_return logged(failurePrefix, RestResult<QJsonObject>::failure(answer));
    Console::line(QStringLiteral("移除设备响应状态码: ") + QString::number(answer.value().response.status));
    Console::line(QStringLiteral("移除设备响应内容: ") + answer.value().body);
    // Only 200 is accepted, so a 204 would be reported as a failure here, unlike in leaveGroup().
    if (answer.value().response.status != 200)
        co_return logged(failurePrefix, refused(failedWith(failed, answer.value().body)));
    co_return logged(failurePrefix, objectFrom(answer.value().body));
}

// Chooses the text for a refused join whose reply has no message of its own. Each case pairs a
// fixed log text with the localised one shown to a person, so the two have to be changed together.
FailureText GroupService::_getDefaultErrorMessage(int status)
{
    switch (status) {
    case 400:
        return FailureText(QStringLiteral("请求参数错误"), &AppLocalizations::badRequestParameters);
    case 401:
        return FailureText(QStringLiteral("登录已过期，请重新登录"), &AppLocalizations::loginExpiredLogInAgain);
    case 403:
        return FailureText(
            QStringLiteral("权限不足，只有群组成员才能生成邀请码"), &AppLocalizations::inviteCodeMembersOnly);
    case 404:
        return FailureText(QStringLiteral("群组不存在或邀请码无效"), &AppLocalizations::groupNotFoundOrInvalidCode);
    case 409:
        return FailureText(QStringLiteral("您已在该群组中"), &AppLocalizations::alreadyInGroup);
    case 429:
        return FailureText(QStringLiteral("操作过于频繁，请稍后再试"), &AppLocalizations::tooManyRequestsTryLater);
    default:
        // The status is captured by value because the localised text is made later, when this
        // call's parameter is gone. A 503 logs as "服务器错误: 503".
        return FailureText(QStringLiteral("服务器错误: ") + QString::number(status),
            [status](const AppLocalizations &texts) { return texts.serverErrorStatus(status); });
    }
}

// The counterpart for leaving a group, kept apart because the same status means something else
// here: 409 may point to the last device, not to an existing membership.
FailureText GroupService::_getLeaveGroupErrorMessage(int status)
{
    switch (status) {
    case 400:
        return FailureText(QStringLiteral("群组ID无效或请求参数错误"), &AppLocalizations::groupIdOrParametersInvalid);
    case 401:
        return FailureText(QStringLiteral("登录已过期，请重新登录"), &AppLocalizations::loginExpiredLogInAgain);
    case 403:
        return FailureText(QStringLiteral("您无权退出此群组"), &AppLocalizations::notAllowedToLeaveGroup);
    case 404:
        return FailureText(QStringLiteral("群组不存在或您不在此群组中"), &AppLocalizations::groupNotFoundOrNotMember);
    case 409:
        return FailureText(
            QStringLiteral("无法退出群组，可能是最后一台设备"), &AppLocalizations::cannotLeaveLastDevice);
    // A dissolved group is still reported as a failure, with a text saying that leaving is no
    // longer needed.
    case 410:
        return FailureText(QStringLiteral("群组已解散，无需退出"), &AppLocalizations::groupAlreadyDissolved);
    case 500:
        return FailureText(
            QStringLiteral("服务器内部错误，请稍后重试"), &AppLocalizations::serverInternalErrorTryLater);
    default:
        return FailureText(QStringLiteral("退出群组失败，服务器错误: ") + QString::number(status),
            [status](const AppLocalizations &texts) { return texts.leaveGroupServerErrorStatus(status); });
    }
}

// The counterpart for renaming a group. 409 and 429 have no case of their own, so they get the
// general text with the number.
FailureText GroupService::_getGroupRenameErrorMessage(int status)
{
    switch (status) {
    case 400:
        return FailureText(QStringLiteral("群组ID或名称无效"), &AppLocalizations::groupIdOrNameInvalid);
    case 401:
        return FailureText(QStringLiteral("登录已过期，请重新登录"), &AppLocalizations::loginExpiredLogInAgain);
    case 403:
        return FailureText(QStringLiteral("您不在此群组中，无法重命名群组"), &AppLocalizations::notMemberCannotRename);
    case 404:
        return FailureText(QStringLiteral("群组不存在"), &AppLocalizations::groupNotFound);
    case 500:
        return FailureText(
            QStringLiteral("服务器内部错误，请稍后重试"), &AppLocalizations::serverInternalErrorTryLater);
    default:
        // The number appears in both the log text and the localised one, so an unlisted status
        // such as 502 can be recognised from either.
        return FailureText(QStringLiteral("群组重命名失败，服务器错误: ") + QString::number(status),
            [status](const AppLocalizations &texts) { return texts.renameGroupServerErrorStatus(status); });
    }
}
