#pragma once

#include "net/http_client.h"
#include "net/rest_result.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <optional>

class PreferencesStore;

// The server's answer to a send: "messageId" (the new message's id) and, after
// a file send, "fileUrl", "fileName" and "fileSize"; other keys pass through.
using MessageSendResponse = QJsonObject;
// The server's answer to a history request: "messages", a list of messages in
// the backend's form (absent means none), and for groups "groupName" and
// "pagination".
using MessageListResponse = QJsonObject;

// The REST client for the messages of a conversation: sends text or a file into
// a group or to one device, and reads a page of history. A plain object: each
// user makes its own on the API base. The bearer token and the server device id
// are read from the preferences on every call. No call has a time-out.
class ChatService
{
public:
    ChatService(QUrl apiBase, PreferencesStore &preferences, HttpClient http = HttpClient());
    // On the app-wide preferences store.
    explicit ChatService(QUrl apiBase);

    QCoro::Task<RestResult<MessageSendResponse>> sendGroupMessage(QString content, QString groupId) const;
    QCoro::Task<RestResult<MessageSendResponse>> sendPrivateMessage(QString content, QString deviceId) const;
    // Bytes of the request body sent so far, of its total (the whole form).
    using UploadProgress = std::function<void(qint64 sent, qint64 total)>;

    // The file is streamed from `filePath`; its part carries the path's own
    // file name, while the field "fileName" carries `fileName`. `abort` stops
    // the upload, which then fails.
    QCoro::Task<RestResult<MessageSendResponse>> sendGroupFile(QString filePath, QString fileName, QString fileType,
        QString groupId, UploadProgress onProgress = {}, std::shared_ptr<RequestAbort> abort = {}) const;
    QCoro::Task<RestResult<MessageSendResponse>> sendPrivateFile(QString filePath, QString fileName, QString fileType,
        QString deviceId, UploadProgress onProgress = {}, std::shared_ptr<RequestAbort> abort = {}) const;
    QCoro::Task<RestResult<MessageListResponse>> getGroupMessages(
        QString groupId, int limit, std::optional<QString> before = std::nullopt) const;
    QCoro::Task<RestResult<MessageListResponse>> getPrivateMessages(
        int limit, QString deviceId, std::optional<QString> before = std::nullopt) const;

private:
    struct Target
    {
        QString path; // below the API base, already encoded
        FailureText refused; // about the reply body when the status is refused
        QString logPrefix; // before the error in the failure log line
    };

    QCoro::Task<RestResult<MessageSendResponse>> sendText(QString content, QString targetId, Target target) const;
    QCoro::Task<RestResult<MessageSendResponse>> sendFile(QString filePath, QString fileName, QString fileType,
        QString targetId, Target target, UploadProgress onProgress, std::shared_ptr<RequestAbort> abort) const;
    QCoro::Task<RestResult<MessageListResponse>> getHistory(
        QString encodedPath, int limit, std::optional<QString> before, FailureText refused) const;

    // A POST to the target with the credential headers, or the refusal.
    RestResult<HttpRequest> sendRequest(const QString &targetId, const Target &target) const;
    // The result of a send's reply: 200 or 201 with a JSON object.
    static RestResult<MessageSendResponse> sendAnswer(
        const HttpResponse &response, const QString &body, const Target &target);
    // The token and device headers of every call; none without a token.
    std::optional<QList<std::pair<QByteArray, QByteArray>>> credentialHeaders() const;
    QUrl endpoint(const QString &encodedPath) const;

    QUrl m_apiBase;
    PreferencesStore &m_preferences;
    HttpClient m_http;
};
