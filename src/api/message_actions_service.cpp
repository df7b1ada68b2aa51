/*
 * Carries out actions on chat messages: delete, revoke and batch delete go to the server,
 * favourites live in the preferences store, and copying and forwarding work on text locally.
 * Single-message requests share sendAction, which checks the id, sends, and maps the reply to an
 * ActionResult; batch deletion builds its own request and reports refusals more simply. Favourites
 * are one string list whose entries are JSON objects written as text, read afresh for each query
 * and written back whole on each change.
 */
#include "api/message_actions_service.h"

#include "api/rest_replies.h"
#include "config/app_settings.h"
#include "config/debug_config.h"
#include "l10n/generated/app_localizations.h"
#include "net/reply_text.h"
#include "net/rest_path.h"
#include "storage/preferences_store.h"
#include "storage/stored_credentials.h"
#include "utils/console.h"
#include "utils/iso_time.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>

using namespace std::chrono_literals;

using RestReplies::kRequestTimeout;

namespace {
// Saved favourites are found only under this key, so renaming it would leave existing ones
// unreachable.
const QString kFavoritesKey = QStringLiteral("favorite_messages");

ActionResult failed(FailureText error)
{
    return ActionResult::failure(std::move(error));
}

// The body as the client decoded it: a JSON object or list, else its text.
QJsonValue decodedBody(const HttpResponse &response)
{
    // A bare JSON scalar such as 42 is neither object nor list, so it comes back as text, not as a
    // number.
    if (response.json.isObject())
        return response.json.object();
    if (response.json.isArray())
        return response.json.array();
    return ReplyText::decode(response);
}

// The id of a decoded favourite when it is text; entries that do not decode give none.
std::optional<QString> favoriteId(const QString &entry)
{
    // Needs no parse check: malformed text gives a null document, whose object is empty and whose
    // "id" is therefore undefined, which the test below rejects.
    const QJsonValue id = QJsonDocument::fromJson(entry.toUtf8()).object().value(QStringLiteral("id"));
    if (!id.isString())
        return std::nullopt;
    return id.toString();
}

// QJsonValue::toString() gives an empty string for anything but text, so other values go through
// QVariant: the number 42 becomes "42".
QString shown(const QJsonValue &value)
{
    return value.isString() ? value.toString() : value.toVariant().toString();
}
} // namespace

QJsonObject FavoriteMessageEntry::fromMessage(const QJsonObject &message, const QDateTime &favoriteTime)
{
    QJsonObject entry;
    for (const char *key : { "id", "text", "fileType", "fileName", "fileUrl", "timestamp", "sourceDeviceId" }) {
        const QString name = QString::fromLatin1(key);
        const QJsonValue value = message.value(name);
        // Inserting an undefined value would remove the key instead of storing it. The explicit
        // null gives every entry the same eight keys, counting "favoriteTime".
        entry.insert(name, value.isUndefined() ? QJsonValue(QJsonValue::Null) : value);
    }
    entry.insert(QStringLiteral("favoriteTime"), IsoTime::toLocalString(favoriteTime));
    return entry;
}

MessageActionsService::MessageActionsService(
    QUrl serverRoot, PreferencesStore &preferences, Clock clock, HttpClient http)
    : m_serverRoot(std::move(serverRoot))
    , m_preferences(preferences)
    , m_clock(std::move(clock))
    , m_http(std::move(http))
{ }

MessageActionsService::MessageActionsService()
    : MessageActionsService(AppSettings::instance().serverRoot(), PreferencesStore::instance())
{ }

// The token is read again for each request, so a changed login takes effect with the next call.
// Without a token the request still goes out, just with no Authorization header.
QList<std::pair<QByteArray, QByteArray>> MessageActionsService::_getHeaders() const
{
    QList<std::pair<QByteArray, QByteArray>> headers { { "Content-Type", "application/json" } };
    if (const std::optional<QString> token = StoredCredentials(m_preferences).authToken())
        headers.append(std::pair<QByteArray, QByteArray>("Authorization", StoredCredentials::bearer(*token)));
    return headers;
}

QCoro::Task<ActionResult> MessageActionsService::deleteMessage(QString messageId) const
{
    // A QCoro task starts when called, so the request is already under way before the await.
    // Deletion carries its option in the query and sends no body.
    auto sending = sendAction("DELETE", std::move(messageId), QString(), QStringLiteral("force=false"), QByteArray(),
        { FailureText(QStringLiteral("无权限删除此消息"), &AppLocalizations::noPermissionToDeleteMessage),
            FailureText(QStringLiteral("删除失败"), &AppLocalizations::deleteFailed) });
    co_return co_await std::move(sending);
}

QCoro::Task<ActionResult> MessageActionsService::revokeMessage(QString messageId) const
{
    // Posts to the message's path plus "/revoke" with an empty JSON object, which fits the JSON
    // content type that _getHeaders declares.
    auto sending
        = sendAction("POST", std::move(messageId), QStringLiteral("/revoke"), QString(), QByteArrayLiteral("{}"),
            { FailureText(QStringLiteral("无权限撤回此消息"), &AppLocalizations::noPermissionToRecallMessage),
                FailureText(QStringLiteral("撤回失败"), &AppLocalizations::recallRefused) });
    co_return co_await std::move(sending);
}

// Parameters are taken by value because the coroutine frame must own them across the await;
// references could dangle once the caller moves on. The code after the await reads no members.
QCoro::Task<ActionResult> MessageActionsService::sendAction(
    QByteArray method, QString messageId, QString pathSuffix, QString query, QByteArray body, Refusals refusals) const
{
    if (messageId.isEmpty())
        co_return failed(FailureText(QStringLiteral("消息ID为空"), &AppLocalizations::messageIdEmpty));
    // The id becomes part of the path, so it has to be a valid single segment first. If it is not,
    // nothing is sent: the log names the bad id, while the caller gets the action's general
    // refusal.
    const std::optional<QString> segment = RestPath::segment(messageId);
    if (!segment) {
        Console::line(refusals.otherwise.logText() + QStringLiteral(": 消息ID无效: ") + messageId);
        co_return failed(refusals.otherwise);
    }

    HttpRequest request;
    request.method = method;
    request.url = RestPath::below(m_serverRoot, QStringLiteral("/api/messages/") + *segment + pathSuffix);
    if (!query.isEmpty())
        request.url.setQuery(query);
    request.headers = _getHeaders();
    request.body = body;
    request.timeout = kRequestTimeout;
    Console::line(QStringLiteral("消息操作: ") + QString::fromLatin1(method) + QStringLiteral(" 消息ID: ") + messageId);
    // The headers are left out of the log because they can hold the bearer token.
    Console::line(QStringLiteral("请求地址: ") + HttpClient::redactedUrl(request.url)
        + (query.isEmpty() ? QString() : QStringLiteral(", 参数: ") + query)
        + (body.isEmpty() ? QString() : QStringLiteral(", 请求体: ") + QString::fromUtf8(body)));

    const HttpResponse response = co_await m_http.send(request);
    if (response.ok()) {
        Console::line(QStringLiteral("消息操作成功: ") + ReplyText::decode(response));
        co_return decodedBody(response);
    }

    std::optional<FailureText> error;
    // Order matters: 404, 401 and 403 get fixed texts even when the server sent its own message.
    // For other failures, a 500 with {"message":"busy"} shows "busy", a 500 with the plain body
    // "oops" shows "oops", and a 500 with no body falls back to the network layer's text.
    if (response.status == 404) {
        error = FailureText(QStringLiteral("消息不存在或已被删除"), &AppLocalizations::messageNotFoundOrDeleted);
    } else if (response.status == 401) {
        error = FailureText(QStringLiteral("未授权，请重新登录"), &AppLocalizations::unauthorizedLogInAgain);
    } else if (response.status == 403) {
        error = refusals.forbidden;
    } else if (response.status == 0 || response.body.isEmpty()) {
        error = response.errorText.isEmpty() ? FailureText(QStringLiteral("网络错误"), &AppLocalizations::networkError)
                                             : FailureText::asIs(response.errorText);
    } else if (const QJsonValue message = response.json.object().value(QStringLiteral("message")); message.isString()) {
        error = FailureText::fromServer(message.toString());
    } else {
        error = FailureText::fromServer(ReplyText::decode(response));
    }
    Console::line(QStringLiteral("消息操作失败: ") + response.errorText
        + (response.body.isEmpty() ? QString() : QStringLiteral(", 响应: ") + ReplyText::decode(response)));
    // Every branch above assigns error, so the dereference is valid; a new branch must do the
    // same.
    co_return failed(*error);
}

QCoro::Task<ActionResult> MessageActionsService::batchDeleteMessages(QStringList messageIds, QString reason) const
{
    // A list of exactly kMaxBatchSize passes. The refusal text spells out 100, so the constant and
    // the text must change together.
    if (messageIds.size() > kMaxBatchSize)
        co_return failed(FailureText(QStringLiteral("一次最多只能删除100条消息"), &AppLocalizations::batchDeleteLimit));

    HttpRequest request;
    request.method = "POST";
    request.url = RestPath::below(m_serverRoot, QStringLiteral("/api/messages/batch/delete"));
    request.headers = _getHeaders();
    // The ids travel in the JSON body, not in the path, so they need no RestPath::segment check.
    request.body = QJsonDocument(QJsonObject { { QStringLiteral("messageIds"), QJsonArray::fromStringList(messageIds) },
                                     { QStringLiteral("reason"), reason } })
                       .toJson(QJsonDocument::Compact);
    request.timeout = kRequestTimeout;
    Console::line(QStringLiteral("批量删除消息: %1 条, 原因: ").arg(messageIds.size()) + reason);

    const HttpResponse response = co_await m_http.send(request);
    if (!response.ok()) {
        Console::line(QStringLiteral("批量删除消息失败: ") + response.errorText);
        // Unlike sendAction, this does not look at the status or the reply body: each refusal
        // shows the network layer's text.
        co_return failed(FailureText::asIs(response.errorText));
    }
    Console::line(QStringLiteral("批量删除消息成功: ") + ReplyText::decode(response));
    co_return decodedBody(response);
}

QStringList MessageActionsService::favorites() const
{
    // A key never written reads as an empty list, so the first favourite needs no set-up.
    return m_preferences.getStringList(kFavoritesKey).value_or(QStringList());
}

bool MessageActionsService::favoriteMessage(const QJsonObject &message) const
{
    // The same message favoured twice is kept twice.
    QStringList entries = favorites();
    // Appending keeps the list in the order of favouring. The time comes from the injected clock,
    // so a fixed clock gives a predictable entry.
    entries.append(QString::fromUtf8(
        QJsonDocument(FavoriteMessageEntry::fromMessage(message, m_clock())).toJson(QJsonDocument::Compact)));
    if (!m_preferences.setStringList(kFavoritesKey, entries)) {
        Console::line(QStringLiteral("收藏消息失败: 无法写入偏好设置文件"));
        return false;
    }
    return true;
}

bool MessageActionsService::unfavoriteMessage(const QString &messageId) const
{
    QStringList entries = favorites();
    // Removes every match, so duplicates go together: ids a, b, a become b after removing a.
    // Entries without a text id compare unequal and stay. The list is written even when nothing
    // matched, so true means the write succeeded, not that something was removed.
    entries.removeIf([&messageId](const QString &entry) { return favoriteId(entry) == messageId; });
    if (!m_preferences.setStringList(kFavoritesKey, entries)) {
        Console::line(QStringLiteral("取消收藏失败: 无法写入偏好设置文件"));
        return false;
    }
    return true;
}

bool MessageActionsService::isMessageFavorited(const QString &messageId) const
{
    const QStringList entries = favorites();
    // Stops at the first match, but decodes each entry up to it, so the cost grows with the list.
    return std::any_of(entries.cbegin(), entries.cend(),
        [&messageId](const QString &entry) { return favoriteId(entry) == messageId; });
}

bool MessageActionsService::copyMessageText(const QString &text) const
{
    // The clipboard needs a QGuiApplication; with a console application, or none at all, the cast
    // gives null and the copy is refused.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        DebugConfig::copyPasteDebug(QStringLiteral("复制文本失败: 没有可用的剪贴板"));
        return false;
    }
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText(text);
    // setText() returns nothing, so reading the text back is how a refused copy is noticed.
    if (clipboard->text() != text) {
        DebugConfig::copyPasteDebug(QStringLiteral("复制文本失败: 剪贴板没有接受文本"));
        return false;
    }
    return true;
}

// Joins an optional file line, the text and a footer: file "a.txt" with text "hi" and no timestamp
// gives the file line, a line break and "hi".
QString MessageActionsService::formatMessageForForward(const QJsonObject &message)
{
    QString forwarded;
    if (const QJsonValue fileName = message.value(QStringLiteral("fileName"));
        !fileName.isUndefined() && !fileName.isNull())
        forwarded += QStringLiteral("📎 文件: ") + shown(fileName) + u'\n';
    if (const QJsonValue text = message.value(QStringLiteral("text")); text.isString() && !text.toString().isEmpty())
        forwarded += text.toString();

    const QJsonValue timestamp = message.value(QStringLiteral("timestamp"));
    if (timestamp.isUndefined() || timestamp.isNull())
        return forwarded;
    // A timestamp that is present but not readable text still gets a footer, only without a time;
    // an absent or null one has already returned with no footer.
    const std::optional<QDateTime> time = timestamp.isString() ? IsoTime::parse(timestamp.toString()) : std::nullopt;
    if (!time)
        return forwarded + QStringLiteral("\n\n--- 转发消息 ---");
    // Converted to local time first, because the pattern prints no offset that would tell the
    // reader the zone.
    return forwarded + QStringLiteral("\n\n--- 转发于 ")
        + time->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" ---");
}
