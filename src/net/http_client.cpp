#include "net/http_client.h"

#include "config/delay_scale.h"
#include "net/request_abort.h"
#include "utils/app_lifetime.h"

#include <QCoreApplication>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QThreadPool>
#include <QThreadStorage>
#include <QTimer>

#include <QCoroNetworkReply>

namespace {
QThreadStorage<QPointer<QNetworkAccessManager>> &threadManagers()
{
    static QThreadStorage<QPointer<QNetworkAccessManager>> managers;
    return managers;
}

QNetworkAccessManager *threadManager()
{
    // One manager per thread, owned by nothing that can die before a reply:
    // on the main thread it belongs to the application object.
    QPointer<QNetworkAccessManager> &manager = threadManagers().localData();
    if (!manager) {
        manager = new QNetworkAccessManager;
        if (QCoreApplication *app = QCoreApplication::instance(); app && app->thread() == QThread::currentThread())
            AppLifetime::adopt(manager.data());
    }
    return manager;
}

// Deleting a manager waits up to 5 s for its network thread to end, and an
// answer that keeps that thread reading (a header that never ends, sent as
// fast as it reads) keeps it from ever ending. So a retired manager goes on a
// thread of the global pool, which the application waits for as it ends; the
// thread that used it never waits.
void deleteOffThisThread(QNetworkAccessManager *manager)
{
    AppLifetime::release(manager);
    manager->moveToThread(nullptr);
    QThreadPool::globalInstance()->start([manager] {
        // An object without a thread is pulled into the one that deletes it.
        manager->moveToThread(QThread::currentThread());
        delete manager;
    });
}

// A cut-off reply may leave Qt's network thread reading its answer, and the
// abort of the cut-off waits behind it, as would every later request of the
// manager. So after a cut-off the thread's manager is replaced, and the old
// one is deleted, closing its connections, once its other replies are done.
void retireThreadManager(QNetworkAccessManager *manager)
{
    QPointer<QNetworkAccessManager> &current = threadManagers().localData();
    if (current != manager)
        return;
    current = nullptr;
    const QPointer<QNetworkAccessManager> retired(manager);
    const auto handedOver = std::make_shared<bool>(false);
    const auto deleteWhenIdle = [retired, handedOver] {
        if (!retired || *handedOver || !retired->findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly).isEmpty())
            return;
        *handedOver = true;
        deleteOffThisThread(retired);
    };
    for (QNetworkReply *reply : manager->findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly))
        QObject::connect(reply, &QObject::destroyed, manager, deleteWhenIdle, Qt::QueuedConnection);
    QMetaObject::invokeMethod(manager, deleteWhenIdle, Qt::QueuedConnection);
}

HttpErrorKind classify(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::UnknownNetworkError:
        return HttpErrorKind::ConnectFailure;
    default:
        return HttpErrorKind::Transport;
    }
}

QString kindText(HttpErrorKind kind)
{
    switch (kind) {
    case HttpErrorKind::None:
        return {};
    case HttpErrorKind::Timeout:
        return QStringLiteral("timed out");
    case HttpErrorKind::ConnectFailure:
        return QStringLiteral("connection failed");
    case HttpErrorKind::HttpStatus:
        return QStringLiteral("HTTP status");
    case HttpErrorKind::BadBody:
        return QStringLiteral("invalid JSON body");
    case HttpErrorKind::Transport:
        return QStringLiteral("transport error");
    case HttpErrorKind::TooLarge:
        return QStringLiteral("reply too large");
    case HttpErrorKind::Redirected:
        return QStringLiteral("redirect to another origin refused");
    }
    return {};
}
} // namespace

QByteArray HttpResponse::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

HttpClient::HttpClient(QNetworkAccessManager *manager)
    : m_manager(manager)
{ }

QString HttpClient::redactedUrl(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment).toString();
}

void HttpClient::boundReadBuffer(QNetworkReply *reply)
{
    // With Qt's own buffer bounded, a fast sender waits for this thread
    // instead of flooding its event queue. Without that bound, Qt's HTTP
    // thread reads a fast endless body from a plain connection in one go and
    // never gets to an abort. The bound only reaches that thread once the
    // request has started there, and a request with an upload device (every
    // one with a body, even an empty one) starts a turn of the event loop
    // later, after Qt has taken the body in: so it is given again then.
    // A redirect followed within the origin is a new request there, started
    // a turn later too, which Qt starts without the bound. A request without
    // a body can still meet a fast answer before the bound gets there: Qt
    // then reads that body without end (the README tells more).
    const auto bound = [reply] { reply->setReadBufferSize(kReadBufferBytes); };
    bound();
    const auto boundAfterStart = [reply, bound] { QMetaObject::invokeMethod(reply, bound, Qt::QueuedConnection); };
    boundAfterStart();
    QObject::connect(reply, &QNetworkReply::redirected, reply, boundAfterStart);
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) const
{
    QNetworkAccessManager *manager = m_manager ? m_manager.data() : threadManager();

    QNetworkRequest networkRequest(request.url);
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);

    QNetworkReply *reply = nullptr;
    if (request.multiPart)
        reply = manager->sendCustomRequest(networkRequest, request.method, request.multiPart);
    else if (request.bodyDevice)
        reply = manager->sendCustomRequest(networkRequest, request.method, request.bodyDevice);
    else
        reply = manager->sendCustomRequest(networkRequest, request.method, request.body);
    // A request dropped before its answer closes its connection.
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> replyGuard(reply, [](QNetworkReply *r) {
        r->abort();
        r->deleteLater();
    });
    // The handlers below refer to this frame; they go with it. (Qt's own
    // connections of the reply must stay: abort() closes the connection through them.)
    QObject frameContext;

    // The body is taken as it arrives, so a reply past its limit is cut off
    // there instead of piling up.
    boundReadBuffer(reply);
    QByteArray body;
    bool tooLarge = false;
    const auto cutOff = [&tooLarge, reply] {
        tooLarge = true;
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &frameContext, [&request, reply, cutOff] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (request.maxReplyBytes > 0 && length.isValid() && length.toLongLong() > request.maxReplyBytes)
            cutOff();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &frameContext, [&body, &request, reply, cutOff] {
        body += reply->readAll();
        if (request.maxReplyBytes > 0 && body.size() > request.maxReplyBytes)
            cutOff();
    });

    if (request.abort) {
        if (request.abort->isRequested())
            reply->abort();
        else // in a turn of its own, so the caller's code does not run again inside its abort()
            QObject::connect(
                request.abort.get(), &RequestAbort::requested, &frameContext, [reply] { reply->abort(); },
                Qt::QueuedConnection);
    }
    if (request.onDownloadProgress)
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, request.onDownloadProgress);
    if (request.onUploadProgress)
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply, request.onUploadProgress);

    bool timedOut = false;
    std::chrono::milliseconds expiredLimit { 0 };
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, [&timedOut, reply] {
        timedOut = true;
        reply->abort();
    });
    if (request.timeout.count() > 0) {
        expiredLimit = request.timeout;
        deadline.start(DelayScale::scaled(request.timeout));
    } else if (request.statusTimeout.count() > 0) {
        expiredLimit = request.statusTimeout;
        deadline.start(DelayScale::scaled(request.statusTimeout));
        // Once the status is there, only a body that stops coming times out.
        const auto idle = request.bodyIdleTimeout;
        const auto restart = [&deadline, &expiredLimit, idle, reply] {
            if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
                return;
            if (idle.count() > 0) {
                expiredLimit = idle;
                deadline.start(DelayScale::scaled(idle));
            } else {
                deadline.stop();
            }
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &frameContext, restart);
        QObject::connect(reply, &QNetworkReply::readyRead, &frameContext, restart);
    }

    if (!reply->isFinished())
        co_await reply;
    deadline.stop();
    if (timedOut || tooLarge)
        retireThreadManager(manager);

    // An aborted reply is closed; there is nothing more to read from it.
    if (reply->isOpen())
        body += reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool redirectRefused = reply->error() == QNetworkReply::InsecureRedirectError
        || reply->error() == QNetworkReply::TooManyRedirectsError || (status >= 300 && status < 400);

    HttpResponse response;
    const bool incomplete = timedOut || tooLarge || redirectRefused;
    if (!incomplete) {
        response.status = status;
        response.body = std::move(body);
        response.headers = reply->rawHeaderPairs();
    }
    if (!response.body.isEmpty()) {
        QJsonParseError parseError {};
        const QJsonDocument document = QJsonDocument::fromJson(response.body, &parseError);
        if (parseError.error == QJsonParseError::NoError)
            response.json = document;
    }

    QString reason;
    if (timedOut) {
        response.error = HttpErrorKind::Timeout;
        reason = QStringLiteral("after %1 ms").arg(DelayScale::scaled(expiredLimit).count());
    } else if (tooLarge) {
        response.error = HttpErrorKind::TooLarge;
        reason = QStringLiteral("over %1 bytes").arg(request.maxReplyBytes);
    } else if (redirectRefused) {
        response.error = HttpErrorKind::Redirected;
        const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (target.isValid())
            reason = redactedUrl(request.url.resolved(target));
    } else if (response.status != 0) {
        if (!response.isSuccessStatus()) {
            response.error = HttpErrorKind::HttpStatus;
            reason = QString::number(response.status) + QLatin1Char(' ')
                + reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        } else if (request.expectJson && response.json.isNull()) {
            response.error = HttpErrorKind::BadBody;
        }
    } else if (reply->error() != QNetworkReply::NoError) {
        response.error = classify(reply->error());
        // Qt's own error strings quote the whole URL, query included.
        reason = reply->errorString()
                     .replace(request.url.toString(), redactedUrl(request.url))
                     .replace(request.url.toString(QUrl::FullyEncoded), redactedUrl(request.url));
    }

    if (response.error != HttpErrorKind::None) {
        response.errorText = QString::fromLatin1(request.method) + QLatin1Char(' ') + redactedUrl(request.url)
            + QStringLiteral(": ") + kindText(response.error);
        if (!reason.trimmed().isEmpty())
            response.errorText += QStringLiteral(" (") + reason.trimmed() + QLatin1Char(')');
    }
    co_return response;
}
