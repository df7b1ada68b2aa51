/*
 * Registers this device with the backend, reads its profile and group members, leaves groups and
 * logs out, keeping the stored device record and session token in step. registerDevice stores both
 * from the reply; getProfile, getGroupDevices and leaveGroup then present the token through
 * sendAuthorized. Tokens are read from m_preferences but stored and removed through m_tokens.
 * Log-out takes two calls in order: logout needs the token that performLogoutCleanup removes. When
 * the backend did not confirm, the token is set aside and tellPendingLogout repeats the notice
 * later.
 */
#include "api/device_auth_service.h"
#include "api/rest_replies.h"
#include "utils/json_text.h"

#include "config/app_settings.h"
#include "l10n/generated/app_localizations.h"
#include "net/rest_path.h"
#include "platform/device_platform.h"
#include "storage/preferences_store.h"
#include "storage/stored_credentials.h"
#include "utils/console.h"
#include "utils/iso_time.h"
#include "utils/json_id.h"

#include <QJsonDocument>

using namespace std::chrono_literals;

using RestReplies::kNotJsonObject;
using RestReplies::kRequestTimeout;
using RestReplies::notJsonObject;

namespace {
// Holds the device record as JSON text; saveServerDeviceInfo writes it only with a non-empty id.
const QString kServerDeviceKey = QStringLiteral("server_device_data");
// Used for the health probe alone; the other requests here wait up to kRequestTimeout.
constexpr std::chrono::milliseconds kHealthTimeout = 10s;
// An exclusive bound on whole minutes: activity 14 min 59 s ago is 899000 ms, which divides to 14
// and counts as online, while 900000 ms gives 15 and counts as offline.
constexpr qint64 kOnlineMinutes = 15;

// Removes every "token" key, also from nested objects; true when one was found.
bool stripTokens(QJsonObject &object)
{
    // Says whether anything changed, so callers can leave an untouched object alone.
    // {"device":{"token":"x","id":1}} becomes {"device":{"id":1}} and yields true, although the
    // outer object has no token itself.
    bool stripped = false;
    if (object.contains(QStringLiteral("token"))) {
        object.remove(QStringLiteral("token"));
        stripped = true;
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it->isObject())
            continue;
        // toObject returns a copy, so a stripped inner object has to be assigned back through the
        // iterator; otherwise the token would stay in the outer object.
        QJsonObject inner = it->toObject();
        if (stripTokens(inner)) {
            *it = inner;
            stripped = true;
        }
    }
    return stripped;
}

// A reply body as it may appear in a log line or an error text: a JSON object
// without any "token"; other text as it came.
QString withoutToken(const QByteArray &body)
{
    // A body that does not parse gives an empty object, in which no token is found, so it falls
    // through to the plain text below. A JSON body without a token also keeps its original
    // spelling instead of being written anew.
    QJsonObject object = QJsonDocument::fromJson(body).object();
    if (stripTokens(object))
        return jsonText(object);
    return QString::fromUtf8(body);
}

// The registration reply for the log: never the token, and only the length of
// a body that is no JSON object.
QString registrationBodyForLog(const QByteArray &body)
{
    // In text that is no JSON object a token could not be found and removed by key, so only the
    // byte count is shown.
    if (!QJsonDocument::fromJson(body).isObject())
        return QStringLiteral("(非JSON对象, %1 字节)").arg(body.size());
    return withoutToken(body);
}

// A kind given alone leaves the status 0 and the server message empty; only the HttpStatus and
// Refused failures fill them in.
RegistrationFailure because(RegistrationFailure::Kind kind, int httpStatus = 0, const QString &serverMessage = {})
{
    return RegistrationFailure { kind, httpStatus, serverMessage };
}

// Logs and builds the failure in one expression, so a refusal cannot be returned without its log
// line. The text is logged before the message is moved into the result.
template<typename T> RestResult<T> refuse(const QString &logPrefix, FailureText message)
{
    Console::line(logPrefix + message.logText());
    return RestResult<T>::failure(std::move(message));
}
} // namespace

// Shaped like a backend reply, with "success" and "message", so callers read a local failure the
// same way as one the server sent.
ApiResult ApiResult::failure(const QString &message)
{
    return ApiResult(QJsonObject { { QStringLiteral("success"), false }, { QStringLiteral("message"), message } });
}

// A given token store is borrowed and must outlive the service; with null the service creates one
// on the same preferences and owns it through m_ownTokens. m_tokens takes its pointer from
// m_ownTokens, so that member must be declared first: members are initialised in declaration
// order, whatever the order of this list.
DeviceAuthService::DeviceAuthService(QUrl apiBase, PreferencesStore &preferences, const DevicePlatform &platform,
    Clock clock, HttpClient http, SessionTokenStore *tokens)
    : m_apiBase(std::move(apiBase))
    , m_preferences(preferences)
    , m_platform(platform)
    , m_clock(std::move(clock))
    , m_http(std::move(http))
    , m_ownTokens(tokens ? nullptr : std::make_shared<SessionTokenStore>(preferences))
    , m_tokens(tokens ? tokens : m_ownTokens.get())
{ }

// Uses the app-wide preferences and the shared desktop token store, so m_ownTokens stays empty.
DeviceAuthService::DeviceAuthService(QUrl apiBase)
    : DeviceAuthService(std::move(apiBase), PreferencesStore::instance(), DevicePlatform::system(), systemClock(),
        HttpClient(), &SessionTokenStore::desktop())
{ }

DeviceAuthService &DeviceAuthService::instance()
{
    // Built on the first call with the API base of that moment; a later change of the setting does
    // not reach this instance.
    static DeviceAuthService service(AppSettings::instance().apiBase());
    return service;
}

QUrl DeviceAuthService::endpoint(const QString &path) const
{
    return RestPath::below(m_apiBase, path);
}

QByteArray DeviceAuthService::bearer(const QString &token) const
{
    return StoredCredentials::bearer(token);
}

QCoro::Task<> DeviceAuthService::storedSessionRead() const
{
    co_await m_tokens->untilRead();
}

std::optional<QString> DeviceAuthService::getAuthToken() const
{
    std::optional<QString> token = StoredCredentials(m_preferences).authToken();
    Console::line(token ? QStringLiteral("获取到现有认证令牌") : QStringLiteral("未找到认证令牌"));
    return token;
}

// Only asks whether a token is stored; the backend is not consulted, so a session ended there
// still counts as logged in. Each call also writes the log line of getAuthToken.
bool DeviceAuthService::isLoggedIn() const
{
    return getAuthToken().has_value();
}

std::optional<QString> DeviceAuthService::getServerDeviceId() const
{
    return StoredCredentials(m_preferences).serverDeviceId(QStringLiteral("解析服务器设备ID失败: "));
}

std::optional<DeviceRecord> DeviceAuthService::getServerDevice() const
{
    return StoredCredentials(m_preferences).serverDevice(QStringLiteral("读取服务器设备信息失败: "));
}

// Reads the stored record, changes the one field and saves it whole, so the other fields survive.
// Without a stored record there is no id to save under, and the name is dropped.
void DeviceAuthService::saveDeviceName(const QString &name) const
{
    std::optional<DeviceRecord> stored = getServerDevice();
    if (!stored) {
        Console::line(QStringLiteral("没有已保存的服务器设备信息，设备名称未保存"));
        return;
    }
    stored->insert(QStringLiteral("name"), name);
    saveServerDeviceInfo(*stored);
}

void DeviceAuthService::saveServerDeviceInfo(const DeviceRecord &record) const
{
    // A record without a usable id would make every later use of the stored
    // one fail; the good record already stored is worth more than it.
    const QString id = JsonId::text(record.value(QStringLiteral("id")));
    if (id.isEmpty()) {
        Console::line(QStringLiteral("服务器设备信息没有有效的ID，保留已保存的设备信息"));
        return;
    }
    DeviceRecord stored = record;
    // The id is stored in its text form, whatever JSON type it arrived in, so later comparisons
    // work on text.
    stored.insert(QStringLiteral("id"), id);
    // A failed write is only logged; callers are not told and carry on.
    if (!m_preferences.setString(kServerDeviceKey, jsonText(stored))) {
        Console::line(QStringLiteral("保存服务器设备信息失败: 无法写入偏好设置文件"));
        return;
    }
    Console::line(QStringLiteral("已保存服务器设备信息: ID=") + id);
}

// Missing or null activity is plainly offline. A value that is present but is not a string, or
// does not parse, is offline too, but sets the flag so that the caller can log it. The flag
// pointer may be null.
bool DeviceAuthService::isOnlineAt(const QJsonValue &lastActivity, const QDateTime &now, bool *unreadable)
{
    if (unreadable)
        *unreadable = false;
    if (lastActivity.isUndefined() || lastActivity.isNull())
        return false;
    const std::optional<QDateTime> time
        = lastActivity.isString() ? IsoTime::parse(lastActivity.toString()) : std::nullopt;
    if (!time) {
        if (unreadable)
            *unreadable = true;
        return false;
    }
    // Whole minutes, truncated; a time in the future counts as now.
    return time->msecsTo(now) / 60000 < kOnlineMinutes;
}

void DeviceAuthService::markDevices(
    QJsonObject &holder, const QDateTime &now, const std::optional<QString> &currentId) const
{
    const QJsonValue listed = holder.value(QStringLiteral("devices"));
    // A reply without a device list is left exactly as it came; no empty list is added.
    if (!listed.isArray())
        return;
    QJsonArray devices = listed.toArray();
    // The loop variable is a reference into the array, so assigning to it at the end of the body
    // replaces the entry. Entries that are not objects stay as they are.
    for (auto deviceRef : devices) {
        if (!deviceRef.isObject())
            continue;
        QJsonObject device = deviceRef.toObject();
        const QString id = JsonId::text(device.value(QStringLiteral("id")));
        // With no known current id, no device is marked as the current one.
        device.insert(QStringLiteral("isCurrentDevice"), currentId.has_value() && id == *currentId);
        bool unreadable = false;
        const QJsonValue lastActivity = device.value(QStringLiteral("lastActivity"));
        device.insert(QStringLiteral("isOnline"), isOnlineAt(lastActivity, now, &unreadable));
        if (unreadable) {
            // The value is wrapped in an array because a QJsonDocument holds only an object or an
            // array at its top level. Cutting off the first and last byte removes the brackets:
            // [12345] is logged as 12345.
            const QByteArray shown = QJsonDocument(QJsonArray { lastActivity }).toJson(QJsonDocument::Compact);
            Console::line(QStringLiteral("设备最后活动时间无法解析，视为离线: ") + id + QStringLiteral(", ")
                + QString::fromUtf8(shown.mid(1, shown.size() - 2)));
        }
        deviceRef = device;
    }
    // The list was edited as a copy, so the marks reach the holder only through this insert.
    holder.insert(QStringLiteral("devices"), devices);
}

QCoro::Task<bool> DeviceAuthService::testNetworkConnection() const
{
    Console::line(QStringLiteral("测试网络连接到: ") + HttpClient::redactedUrl(m_apiBase));
    HttpRequest request;
    request.url = endpoint(QStringLiteral("/health"));
    request.headers = { { "Content-Type", "application/json" } };
    request.timeout = kHealthTimeout;
    const HttpResponse response = co_await m_http.send(request);
    if (response.status == 0) {
        Console::line(QStringLiteral("网络连接测试失败: ") + response.errorText);
        co_return false;
    }
    Console::line(QStringLiteral("网络测试响应: ") + QString::number(response.status));
    // 404 counts as a working connection, since a server did answer even if it has no such route.
    // Other statuses, such as 500, count as a failed test.
    co_return response.status == 200 || response.status == 404;
}

QCoro::Task<RegistrationResult> DeviceAuthService::registerDevice() const
{
    using Kind = RegistrationFailure::Kind;
    // Every failure is logged with its detail and kind and reaches the caller with one text.
    const auto fail = [](const QString &detail, const QString &kind, const QString &text, RegistrationFailure why) {
        Console::line(QStringLiteral("注册失败详细信息: ") + detail);
        Console::line(QStringLiteral("错误类型: ") + kind);
        return RegistrationResult::failure(text, std::move(why));
    };
    const QString prefix = QStringLiteral("注册失败: ");
    const QString unreachable = QStringLiteral("无法连接到服务器，请检查网络连接");

    Console::line(QStringLiteral("🌐 正在测试网络连接..."));
    // Tested before anything stored is touched, so a device that cannot reach the server keeps its
    // old token.
    if (!co_await testNetworkConnection())
        co_return fail(
            unreachable, QStringLiteral("HealthCheckFailed"), prefix + unreachable, because(Kind::Unreachable));
    Console::line(QStringLiteral("✅ 网络连接正常"));

    // The old token goes before the new registration is asked for, so a registration that fails
    // further down does not leave it in use. If it cannot be removed, registration goes on
    // regardless.
    if (StoredCredentials(m_preferences).holdsAuthToken()) {
        Console::line(QStringLiteral("清除旧令牌"));
        const bool removed = co_await m_tokens->remove();
        if (!removed)
            Console::line(QStringLiteral("清除旧令牌失败，忽略此错误: 无法写入偏好设置文件"));
    }

    const RestResult<DeviceInfoRecord> deviceInfo = co_await getDeviceInfo();
    // Without device data there is nothing to post. The failure is marked Local because the
    // registration request has not been made.
    if (!deviceInfo)
        co_return fail(deviceInfo.errorMessage(), QStringLiteral("DeviceInfoUnavailable"),
            prefix + deviceInfo.errorMessage(), because(Kind::Local));

    HttpRequest request;
    request.method = "POST";
    request.url = endpoint(QStringLiteral("/device-auth/register"));
    request.headers = { { "Content-Type", "application/json" }, { "Accept-Language", _getDeviceLanguage().toUtf8() } };
    request.body = QJsonDocument(deviceInfo.value().toJson()).toJson(QJsonDocument::Compact);
    request.timeout = kRequestTimeout;
    Console::line(QStringLiteral("开始注册设备..."));
    Console::line(QStringLiteral("注册设备请求URL: ") + HttpClient::redactedUrl(request.url));
    Console::line(QStringLiteral("请求数据: ") + QString::fromUtf8(request.body));

    const HttpResponse response = co_await m_http.send(request);
    // Logged before the error kinds are sorted out, so a reply that has a status but still ended
    // in an error shows up as well.
    if (response.status != 0) {
        Console::line(QStringLiteral("设备注册响应状态码: ") + QString::number(response.status));
        Console::line(QStringLiteral("设备注册响应内容: ") + registrationBodyForLog(response.body));
    }
    // Maps transport errors to the caller's failure kinds. A time-out becomes NoAnswer and not
    // Unreachable, because the server may have received the request and even acted on it.
    switch (response.error) {
    case HttpErrorKind::Timeout:
        co_return fail(response.errorText, QStringLiteral("Timeout"), QStringLiteral("网络请求超时，请检查网络连接"),
            because(Kind::NoAnswer));
    case HttpErrorKind::ConnectFailure:
        co_return fail(response.errorText, QStringLiteral("ConnectFailure"), unreachable, because(Kind::Unreachable));
    case HttpErrorKind::Transport:
        co_return fail(
            response.errorText, QStringLiteral("Transport"), prefix + response.errorText, because(Kind::Unreachable));
    case HttpErrorKind::Redirected:
        co_return fail(
            response.errorText, QStringLiteral("Redirected"), prefix + response.errorText, because(Kind::Unreachable));
    case HttpErrorKind::TooLarge:
        co_return fail(response.errorText, QStringLiteral("TooLarge"), prefix + response.errorText,
            because(Kind::UnreadableReply));
    // Other kinds, and no error at all, are settled by the status and body checks below.
    default:
        break;
    }
    if (response.status != 200) {
        const QString refused = QStringLiteral("设备注册失败: ") + withoutToken(response.body);
        // The server's own message is passed on separately from the full error text. A body that
        // is not a JSON object gives an empty string here.
        const QString serverMessage = response.json.object().value(QStringLiteral("message")).toString();
        co_return fail(refused, QStringLiteral("HttpStatus"), prefix + refused,
            because(Kind::HttpStatus, response.status, serverMessage));
    }
    if (response.json.isNull())
        co_return fail(
            kNotJsonObject, QStringLiteral("FormatException"), kNotJsonObject, because(Kind::UnreadableReply));
    // Valid JSON can still be the wrong shape: the body [] gets past the null check above and is
    // stopped here.
    if (!response.json.isObject()) {
        const QString detail = QStringLiteral("注册响应不是JSON对象");
        co_return fail(detail, QStringLiteral("FormatException"), prefix + detail, because(Kind::UnreadableReply));
    }

    const QJsonObject reply = response.json.object();
    const QJsonValue token = reply.value(QStringLiteral("token"));
    // Only an accepted registration with a token leaves a session behind; a
    // refusal stores nothing, whatever else its reply carries.
    const bool accepted = ApiResult(reply).success();
    // {"success":true} without a token is logged as MissingToken, and
    // {"success":false,"token":"x"} as Refused; the caller gets the Refused kind for both. The
    // server's message, if there is one, takes precedence over the built-in texts.
    if (!accepted || !token.isString() || token.toString().isEmpty()) {
        const QString serverMessage = reply.value(QStringLiteral("message")).toString();
        const QString detail = !serverMessage.isEmpty() ? serverMessage
            : accepted                                  ? QStringLiteral("服务器未返回认证令牌")
                                                        : QStringLiteral("服务器拒绝注册");
        co_return fail(detail, accepted ? QStringLiteral("MissingToken") : QStringLiteral("Refused"), prefix + detail,
            because(Kind::Refused, response.status, serverMessage));
    }
    // The record first: a run that ends while the token is on its way leaves
    // the next start a token beside this device's own record.
    if (const QJsonValue device = reply.value(QStringLiteral("device")); device.isObject())
        saveServerDeviceInfo(device.toObject());
    // A token that cannot be written does not undo the registration: the backend has accepted the
    // device, so the result is still a success.
    const bool stored = co_await m_tokens->store(token.toString());
    if (stored)
        Console::line(QStringLiteral("已保存认证令牌"));
    else
        Console::line(QStringLiteral("保存认证令牌失败，但注册成功: 无法写入偏好设置文件"));
    co_return ApiResult(reply);
}

QCoro::Task<RestResult<ApiResult>> DeviceAuthService::getProfile() const
{
    const QString logPrefix = QStringLiteral("获取设备资料失败: ");
    const std::optional<QString> token = getAuthToken();
    if (!token)
        co_return refuse<ApiResult>(logPrefix, FailureText::withoutKey(QStringLiteral("未登录，无法获取设备资料")));

    HttpRequest request;
    request.url = endpoint(QStringLiteral("/device-auth/profile"));
    // sendAuthorized has already logged a failure by the time it returns, so it is only converted
    // to this method's result type below.
    RestResult<QJsonObject> answer
        = co_await sendAuthorized(request, *token, FailureText::withoutKey(QStringLiteral("获取资料失败")), logPrefix);
    if (!answer)
        co_return RestResult<ApiResult>::failure(answer);

    QJsonObject reply = std::move(answer).value();
    // Read once after the reply, so the devices of all groups are judged against the same moment.
    const QDateTime now = m_clock();
    const QJsonValue deviceValue = reply.value(QStringLiteral("device"));
    std::optional<QString> currentId;
    if (deviceValue.isObject()) {
        // The device that asks is by definition the current one and online, so both marks are set
        // without looking at its last activity. The record is saved with them.
        QJsonObject device = deviceValue.toObject();
        device.insert(QStringLiteral("isCurrentDevice"), true);
        device.insert(QStringLiteral("isOnline"), true);
        saveServerDeviceInfo(device);
        // Taken from this reply and not from the stored record; if the reply has no device object,
        // no group device is marked as current.
        currentId = JsonId::text(device.value(QStringLiteral("id")));
        reply.insert(QStringLiteral("device"), device);
    }

    if (reply.value(QStringLiteral("groups")).isArray()) {
        QJsonArray groups = reply.value(QStringLiteral("groups")).toArray();
        // Same pattern as in markDevices: each group is copied, marked and assigned back through
        // the reference, then the whole array is put back into the reply.
        for (auto groupRef : groups) {
            if (!groupRef.isObject())
                continue;
            QJsonObject group = groupRef.toObject();
            markDevices(group, now, currentId);
            groupRef = group;
        }
        reply.insert(QStringLiteral("groups"), groups);
    }
    co_return ApiResult(reply);
}

QCoro::Task<RestResult<ApiResult>> DeviceAuthService::getGroupDevices(const QString &groupId) const
{
    const FailureText failed = FailureText::withoutKey(QStringLiteral("获取群组设备失败"));
    const QString logPrefix = failed.logText() + QStringLiteral(": ");
    const std::optional<QString> token = getAuthToken();
    if (!token)
        co_return refuse<ApiResult>(logPrefix, FailureText::withoutKey(QStringLiteral("未登录，无法获取群组设备")));
    // This reply is not searched for the asking device, so the current one is recognised by the
    // stored server id.
    const std::optional<QString> serverDeviceId = getServerDeviceId();
    // groupId is a reference and is used only before the first co_await; after a suspension the
    // caller's string may be gone. An id that cannot form a path segment is refused before any
    // request.
    const std::optional<QString> segment = RestPath::segment(groupId);
    if (!segment)
        co_return refuse<ApiResult>(
            logPrefix, FailureText(QStringLiteral("群组ID无效"), &AppLocalizations::groupIdInvalid));

    HttpRequest request;
    request.url = endpoint(QStringLiteral("/device-auth/group-devices/") + *segment);
    RestResult<QJsonObject> answer = co_await sendAuthorized(request, *token, failed, logPrefix);
    if (!answer)
        co_return RestResult<ApiResult>::failure(answer);

    QJsonObject reply = std::move(answer).value();
    markDevices(reply, m_clock(), serverDeviceId);
    co_return ApiResult(reply);
}

QCoro::Task<RestResult<ApiResult>> DeviceAuthService::leaveGroup(const QString &groupId) const
{
    const FailureText failed = FailureText::withoutKey(QStringLiteral("离开群组失败"));
    const QString logPrefix = failed.logText() + QStringLiteral(": ");
    const std::optional<QString> token = getAuthToken();
    if (!token)
        co_return refuse<ApiResult>(logPrefix, FailureText::withoutKey(QStringLiteral("未登录，无法离开群组")));

    HttpRequest request;
    request.method = "POST";
    request.url = endpoint(QStringLiteral("/device-auth/leave-group"));
    request.headers = { { "Content-Type", "application/json" } };
    // The id travels in the JSON body, so it needs none of the path encoding used by
    // getGroupDevices. As there, the reference is read before the coroutine suspends.
    request.body = QJsonDocument(QJsonObject { { QStringLiteral("groupId"), groupId } }).toJson(QJsonDocument::Compact);
    RestResult<QJsonObject> answer = co_await sendAuthorized(request, *token, failed, logPrefix);
    if (!answer)
        co_return RestResult<ApiResult>::failure(answer);
    co_return ApiResult(std::move(answer).value());
}

QCoro::Task<RestResult<QJsonObject>> DeviceAuthService::sendAuthorized(
    HttpRequest request, QString token, FailureText refused, QString logPrefix) const
{
    // Added in front of the headers the caller has already set, so a content type given by
    // leaveGroup is kept.
    request.headers.prepend({ "Authorization", bearer(token) });
    request.timeout = kRequestTimeout;
    const HttpResponse response = co_await m_http.send(request);
    // Three checks in order: no answer, a status other than 200, and a body that is not a JSON
    // object. Each refusal is logged here with the caller's prefix, so the callers do not log it
    // again.
    if (response.status == 0)
        co_return refuse<QJsonObject>(logPrefix, FailureText::asIs(response.errorText));
    if (response.status != 200)
        co_return refuse<QJsonObject>(
            logPrefix, refused.withDetail(FailureText::fromServer(QString::fromUtf8(response.body))));
    if (!response.json.isObject())
        co_return refuse<QJsonObject>(logPrefix, notJsonObject());
    co_return response.json.object();
}

QCoro::Task<ApiResult> DeviceAuthService::logout() const
{
    // Without a token there is no session to end, so nothing is sent and the token store is not
    // told of a log-out.
    const std::optional<QString> token = getAuthToken();
    if (!token)
        co_return ApiResult::failure(QStringLiteral("未找到认证令牌"));
    // Before the backend hears of it: a run that ends after the backend has
    // ended the session, and before the clean-up, must not leave it to the
    // next start.
    m_tokens->beginLogout();
    const LogoutAnswer answer = co_await sendLogout(*token);
    // An unconfirmed log-out keeps the token aside for tellPendingLogout. The caller receives the
    // server's or the transport's failure either way, and local data is left for
    // performLogoutCleanup.
    if (!answer.heard) {
        Console::line(QStringLiteral("⚠️ 服务器未确认登出，下次启动时重新通知"));
        co_await m_tokens->keepLoggedOutToken(*token);
    }
    co_return answer.reply;
}

QCoro::Task<> DeviceAuthService::tellPendingLogout() const
{
    const std::optional<QString> token = co_await m_tokens->loggedOutToken();
    if (!token)
        co_return;
    Console::line(QStringLiteral("🔁 重新通知服务器上次未完成的登出"));
    const LogoutAnswer answer = co_await sendLogout(*token);
    // Forgotten only once the backend has confirmed; after another failure the token stays set
    // aside, and a later call tries again.
    if (answer.heard)
        co_await m_tokens->forgetLoggedOutToken();
}

// Reports both the reply for the caller and whether the backend is done with the session. The
// second is set only by a 401 or by the success flag of a JSON reply; the other outcomes leave it
// at its default. With a 401 the reply is therefore a failure, yet the notice need not be
// repeated.
QCoro::Task<DeviceAuthService::LogoutAnswer> DeviceAuthService::sendLogout(QString token) const
{
    Console::line(QStringLiteral("开始调用登出API..."));
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint(QStringLiteral("/device-auth/logout"));
    request.headers = { { "Authorization", bearer(token) }, { "Content-Type", "application/json" } };
    request.timeout = kRequestTimeout;
    const HttpResponse response = co_await m_http.send(request);

    if (response.status == 0) {
        Console::line(QStringLiteral("登出API请求异常: ") + response.errorText);
        co_return LogoutAnswer { ApiResult::failure(QStringLiteral("网络请求失败: ") + response.errorText) };
    }
    Console::line(QStringLiteral("登出API响应状态码: ") + QString::number(response.status));
    Console::line(QStringLiteral("登出API响应内容: ") + QString::fromUtf8(response.body));
    if (response.status != 200) {
        Console::line(QStringLiteral("登出API HTTP错误: ") + QString::number(response.status));
        // 401: the backend knows the token no more; the session is ended there.
        co_return LogoutAnswer { ApiResult::failure(QStringLiteral("HTTP错误: ") + QString::number(response.status)),
            response.status == 401 };
    }
    if (!response.json.isObject()) {
        Console::line(QStringLiteral("登出API请求异常: ") + kNotJsonObject);
        co_return LogoutAnswer { ApiResult::failure(QStringLiteral("网络请求失败: ") + kNotJsonObject) };
    }
    const ApiResult reply(response.json.object());
    Console::line((reply.success() ? QStringLiteral("登出API调用成功: ") : QStringLiteral("登出API调用失败: "))
        + reply.message());
    // A 200 whose body reports failure counts as not heard, so logout keeps the token for another
    // try.
    co_return LogoutAnswer { reply, reply.success() };
}

// Each step runs even if an earlier one failed; failures are logged and the task carries no
// result, so a caller cannot tell a partial clean-up from a full one.
QCoro::Task<> DeviceAuthService::performLogoutCleanup() const
{
    Console::line(QStringLiteral("开始执行登出清理..."));
    // "server_device_data" and the identity keys stay: the server id is still
    // known after log-out.
    if (!co_await m_tokens->remove())
        Console::line(QStringLiteral("清理偏好设置失败，继续清理: 认证令牌无法从偏好设置文件删除"));
    for (const char *key : { "server_device_id", "device_uuid", "device_info", "user_profile" }) {
        const QString name = QString::fromLatin1(key);
        // Checking for the key first keeps an absent entry from being logged as a failed removal.
        if (m_preferences.containsKey(name) && !m_preferences.remove(name))
            Console::line(
                QStringLiteral("清理偏好设置失败，继续清理: ") + name + QStringLiteral(" 无法从偏好设置文件删除"));
    }
    Console::line(QStringLiteral("本地存储已清理"));
    Console::line(QStringLiteral("登出清理完成"));
}
