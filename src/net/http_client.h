#pragma once

#include "net/http_error_kind.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

class QHttpMultiPart;
class RequestAbort;
class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

struct HttpRequest
{
    QByteArray method = "GET";
    QUrl url;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // A streamed body instead of `body`; the caller keeps it alive until the reply.
    QIODevice *bodyDevice = nullptr;
    QHttpMultiPart *multiPart = nullptr;
    // For the whole request, from sending to the last byte; zero means none.
    // Scaled by DelayScale like every other delay.
    std::chrono::milliseconds timeout { 0 };
    // Instead of `timeout`, for long uploads: the limit until the answer's
    // status arrives, and after that for each pause in the answer's body.
    std::chrono::milliseconds statusTimeout { 0 };
    std::chrono::milliseconds bodyIdleTimeout { 0 };
    // A 2xx answer whose body is not JSON becomes BadBody.
    bool expectJson = false;
    // The largest body taken; a longer one is cut off and becomes TooLarge.
    qint64 maxReplyBytes = kJsonReplyLimit;
    static constexpr qint64 kJsonReplyLimit = 4 * 1024 * 1024;
    // A page of messages may carry up to a few hundred long texts.
    static constexpr qint64 kMessageListReplyLimit = 32 * 1024 * 1024;
    // Ends the request when the caller asks; the answer is then a Transport error.
    std::shared_ptr<RequestAbort> abort;
    std::function<void(qint64 received, qint64 total)> onDownloadProgress;
    std::function<void(qint64 sent, qint64 total)> onUploadProgress;
};

struct HttpResponse
{
    HttpErrorKind error = HttpErrorKind::None;
    // 0 when no whole answer arrived: also after a time-out, a body cut off
    // for its size or a redirect not followed.
    int status = 0;
    QByteArray body;
    QJsonDocument json; // filled when the body is JSON
    QList<std::pair<QByteArray, QByteArray>> headers;
    // Method, address without query or credentials, and the reason.
    QString errorText;

    bool ok() const { return error == HttpErrorKind::None; }
    bool isSuccessStatus() const { return status >= 200 && status < 300; }
    QByteArray header(const QByteArray &name) const;
};

// JSON/HTTP requests over a QNetworkAccessManager. Redirects are followed only
// within the request's own origin, so its headers (the bearer token) and body
// never reach another host. The client is a small value:
// copies share the manager, which by default is one per thread for the life of
// the application, so a request in flight never outlives its manager.
class HttpClient
{
public:
    explicit HttpClient(QNetworkAccessManager *manager = nullptr);

    QCoro::Task<HttpResponse> send(HttpRequest request) const;

    // The URL as it may appear in a log line or an error text.
    static QString redactedUrl(const QUrl &url);
    // Bounds what Qt's HTTP thread buffers of the reply's body before this
    // thread reads it; call right after the request is made. Qt's thread
    // also reads the socket in pieces of at most this size; larger ones were
    // slower here.
    static constexpr qint64 kReadBufferBytes = 256 * 1024;
    static void boundReadBuffer(QNetworkReply *reply);

private:
    QPointer<QNetworkAccessManager> m_manager;
};
