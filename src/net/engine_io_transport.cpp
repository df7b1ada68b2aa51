#include "net/engine_io_transport.h"

#include "net/http_client.h"
#include "utils/app_lifetime.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebSocket>

#include <memory>
#include <utility>

namespace {
constexpr int kTransportCloseGraceMs = 5000;
constexpr int kBacklogCheckMs = 50;
constexpr qint64 kMaxFrameHeaderBytes = 14;

// The end of a polling session, which outlives its transport: the leave and
// close packets are posted first (after a POST still in flight, as the server
// takes one at a time), and only then does polling stop. A server ends a
// session whose pending GET is aborted, and would then refuse the farewell as
// an unknown session. It owns the transport's network access, so every
// request still running ends with it.
class PollingFarewell : public QObject
{
public:
    PollingFarewell(
        QNetworkAccessManager *network, QNetworkReply *pendingPost, QNetworkRequest request, QByteArray payload)
        : m_network(network)
        , m_request(std::move(request))
        , m_payload(std::move(payload))
    {
        AppLifetime::adopt(this);
        m_network->setParent(this);
        QTimer::singleShot(kTransportCloseGraceMs, this, &QObject::deleteLater);
        if (pendingPost && pendingPost->isRunning())
            connect(pendingPost, &QNetworkReply::finished, this, &PollingFarewell::post);
        else
            post();
    }

private:
    void post()
    {
        QNetworkReply *reply = m_network->post(m_request, m_payload);
        connect(reply, &QNetworkReply::finished, this, &QObject::deleteLater);
    }

    QNetworkAccessManager *m_network;
    QNetworkRequest m_request;
    QByteArray m_payload;
};

QUrl withTransport(QUrl url, const QString &transport, const QString &sid = {})
{
    QString query = url.query(QUrl::FullyEncoded);
    query += QStringLiteral("&transport=") + transport;
    if (!sid.isEmpty())
        query += QStringLiteral("&sid=") + QString::fromLatin1(QUrl::toPercentEncoding(sid));
    url.setQuery(query, QUrl::StrictMode);
    return url;
}

// Error texts of Qt's network classes may quote the whole address, and the
// query carries the bearer token: replace every form of it by the bare address.
QString redacted(QString text, const QUrl &url)
{
    const QString bare = HttpClient::redactedUrl(url);
    for (const QString &form : { url.toString(QUrl::FullyEncoded), url.toString(), url.toDisplayString() })
        text.replace(form, bare);
    const QString encodedQuery = url.query(QUrl::FullyEncoded);
    const QString query = url.query(QUrl::FullyDecoded);
    if (!encodedQuery.isEmpty())
        text.replace(encodedQuery, QStringLiteral("…"));
    if (!query.isEmpty())
        text.replace(query, QStringLiteral("…"));
    return text;
}
} // namespace

// --- WebSocketTransport ---

WebSocketTransport::WebSocketTransport(QObject *parent)
    : EngineTransport(parent)
{
    m_backlogCheck.setInterval(kBacklogCheckMs);
    connect(&m_backlogCheck, &QTimer::timeout, this, &WebSocketTransport::checkWriteBacklog);
}

WebSocketTransport::~WebSocketTransport()
{
    m_done = true;
    release();
}

void WebSocketTransport::open(const QUrl &url)
{
    m_requestUrl = withTransport(url, name());
    m_requestUrl.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    // No origin header: this is not a browser. Qt follows no redirect, so the
    // query (the token) goes to the server's own address only.
    m_socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_socket->setMaxAllowedIncomingMessageSize(quint64(EngineIo::kMaxIncomingBytes));
    m_socket->setMaxAllowedIncomingFrameSize(quint64(EngineIo::kMaxIncomingBytes));
    // Qt reads a frame only once it is whole in the socket's buffer, so the
    // buffer holds the largest frame taken and its header, and no more.
    m_socket->setReadBufferSize(EngineIo::kMaxIncomingBytes + kMaxFrameHeaderBytes);
    connect(m_socket, &QWebSocket::textMessageReceived, this, [this](const QString &message) {
        if (m_done)
            return;
        auto packet = EngineIo::decodeText(message.toUtf8());
        if (packet)
            emit packetReceived(*packet);
        else
            fail(QStringLiteral("parse error"), QStringLiteral("malformed packet"));
    });
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &message) {
        if (!m_done)
            emit packetReceived(EngineIo::Packet::binaryMessage(message));
    });
    connect(m_socket, &QWebSocket::connected, &m_backlogCheck, qOverload<>(&QTimer::start));
    // The code of the closing handshake as it starts: the server's, or Qt's
    // own for a broken rule; an answer to it may carry another.
    connect(m_socket, &QWebSocket::aboutToClose, this, [this] {
        if (!m_closeCode)
            m_closeCode = { m_socket->closeCode(), m_socket->closeReason() };
    });
    connect(m_socket, &QWebSocket::disconnected, this, &WebSocketTransport::onDisconnected);
    // Qt 6.4 knows only error(); it may come before or after disconnected,
    // and the first of them ends the transport.
    connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
        [this](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::RemoteHostClosedError)
                onDisconnected();
            else
                fail(QStringLiteral("transport error"),
                    QStringLiteral("websocket error: ") + redacted(m_socket->errorString(), m_requestUrl));
        });
    m_socket->open(m_requestUrl);
}

void WebSocketTransport::onDisconnected()
{
    // Qt ends a connection that breaks the protocol with a close frame of
    // its own code; a server's orderly end has code 1000 or 1001.
    const auto [code, reason] = m_closeCode.value_or(std::pair { m_socket->closeCode(), m_socket->closeReason() });
    switch (code) {
    case QWebSocketProtocol::CloseCodeNormal:
    case QWebSocketProtocol::CloseCodeGoingAway:
        fail(QStringLiteral("transport close"), QStringLiteral("websocket connection closed"));
        break;
    case QWebSocketProtocol::CloseCodeTooMuchData:
        fail(QStringLiteral("transport error"),
            QStringLiteral("websocket error: message over %1 bytes").arg(EngineIo::kMaxIncomingBytes));
        break;
    default:
        fail(QStringLiteral("transport error"),
            QStringLiteral("websocket error: closed with code %1 (%2)")
                .arg(int(code))
                .arg(redacted(reason, m_requestUrl)));
    }
}

void WebSocketTransport::send(const QList<EngineIo::Packet> &packets)
{
    if (m_done || !m_socket)
        return;
    for (const EngineIo::Packet &packet : packets) {
        if (packet.binary)
            m_socket->sendBinaryMessage(packet.data);
        else
            m_socket->sendTextMessage(QString::fromUtf8(EngineIo::encodeText(packet)));
    }
    checkWriteBacklog();
}

void WebSocketTransport::checkWriteBacklog()
{
    if (m_done || !m_socket || m_socket->bytesToWrite() <= kMaxQueuedWriteBytes)
        return;
    fail(QStringLiteral("transport error"),
        QStringLiteral("websocket error: over %1 bytes waiting to be written").arg(kMaxQueuedWriteBytes));
}

void WebSocketTransport::close()
{
    m_done = true;
    release();
}

void WebSocketTransport::fail(const QString &reason, const QString &description)
{
    if (m_done)
        return;
    m_done = true;
    m_backlogCheck.stop();
    emit failed(reason, description);
}

void WebSocketTransport::release()
{
    m_backlogCheck.stop();
    if (!m_socket)
        return;
    QWebSocket *socket = m_socket;
    m_socket = nullptr;
    socket->disconnect(this);
    // A socket that is not open, or that the server does not read, has nothing worth waiting for.
    if (socket->state() != QAbstractSocket::ConnectedState || socket->bytesToWrite() > kMaxQueuedWriteBytes) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // The closing handshake outlives the transport, so what was written last
    // (a disconnect packet) still reaches the server; the socket goes once the
    // server has answered, or after a grace period.
    socket->setParent(nullptr);
    AppLifetime::adopt(socket);
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kTransportCloseGraceMs, socket, &QObject::deleteLater);
    socket->close();
}

// --- PollingTransport ---

PollingTransport::PollingTransport(QObject *parent)
    : EngineTransport(parent)
    // Every session polls over its own connections; nothing is shared or cached.
    , m_network(new QNetworkAccessManager(this))
{ }

PollingTransport::~PollingTransport()
{
    m_done = true;
    if (m_pollReply)
        m_pollReply->abort();
}

void PollingTransport::open(const QUrl &url)
{
    m_url = url;
    poll();
}

QNetworkRequest PollingTransport::request() const
{
    QNetworkRequest request(withTransport(m_url, name(), m_sid));
    // The query carries the token: it never goes to another origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    return request;
}

void PollingTransport::watch(QNetworkReply *reply, QByteArray *body)
{
    HttpClient::boundReadBuffer(reply);
    const auto tooLarge = [this, reply] {
        fail(QStringLiteral("transport error"),
            QStringLiteral("xhr poll error: payload over %1 bytes").arg(EngineIo::kMaxIncomingBytes));
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, tooLarge] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > EngineIo::kMaxIncomingBytes)
            tooLarge();
    });
    // A POST's answer is only read to be bounded; a GET's is the payload.
    auto received = std::make_shared<qint64>(0);
    connect(reply, &QNetworkReply::readyRead, this, [reply, body, received, tooLarge] {
        const QByteArray chunk = reply->readAll();
        *received += chunk.size();
        if (body)
            body->append(chunk);
        if (*received > EngineIo::kMaxIncomingBytes)
            tooLarge();
    });
}

void PollingTransport::poll()
{
    if (m_done || m_pollReply)
        return;
    m_pollBody.clear();
    m_pollReply = m_network->get(request());
    watch(m_pollReply, &m_pollBody);
    connect(m_pollReply, &QNetworkReply::finished, this, &PollingTransport::onPollFinished);
}

QNetworkReply *PollingTransport::takeFinished(QPointer<QNetworkReply> &slot)
{
    QNetworkReply *reply = slot;
    slot = nullptr;
    if (!reply)
        return nullptr;
    reply->deleteLater();
    if (m_done)
        return nullptr;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
        fail(QStringLiteral("transport error"), replyError(reply));
        return nullptr;
    }
    return reply;
}

void PollingTransport::onPollFinished()
{
    QNetworkReply *reply = takeFinished(m_pollReply);
    if (!reply)
        return;
    m_pollBody += reply->readAll();
    const auto packets = EngineIo::decodePayload(std::exchange(m_pollBody, {}));
    if (!packets) {
        fail(QStringLiteral("parse error"), QStringLiteral("malformed payload"));
        return;
    }
    QPointer<PollingTransport> self(this);
    for (const EngineIo::Packet &packet : *packets) {
        emit packetReceived(packet);
        if (!self || m_done)
            return;
    }
    poll();
}

void PollingTransport::send(const QList<EngineIo::Packet> &packets)
{
    if (m_done)
        return;
    m_writeQueue.append(packets);
    flush();
}

void PollingTransport::flush()
{
    if (m_done || m_postReply || m_writeQueue.isEmpty())
        return;
    // One POST at a time, as large as the server accepts (a single larger
    // packet still goes alone; the server then decides).
    QList<EngineIo::Packet> batch;
    qsizetype size = 0;
    while (!m_writeQueue.isEmpty()) {
        const qsizetype next = EngineIo::encodedPayloadSize(m_writeQueue.first()) + 1;
        if (!batch.isEmpty() && size + next > m_maxPayload)
            break;
        size += next;
        batch.append(m_writeQueue.takeFirst());
    }
    QNetworkRequest post = request();
    post.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/plain;charset=UTF-8"));
    m_postReply = m_network->post(post, EngineIo::encodePayload(batch));
    watch(m_postReply, nullptr);
    connect(m_postReply, &QNetworkReply::finished, this, &PollingTransport::onPostFinished);
}

void PollingTransport::onPostFinished()
{
    if (takeFinished(m_postReply))
        flush();
}

void PollingTransport::close()
{
    if (m_done)
        return;
    m_done = true;
    if (m_pollReply)
        m_pollReply->disconnect(this);
    if (m_postReply)
        m_postReply->disconnect(this);
    if (m_sid.isEmpty()) {
        if (m_pollReply)
            m_pollReply->abort();
        return;
    }
    // Tell the server the session is over, with whatever was still waiting to
    // go out; the reply is not waited for.
    m_writeQueue.append(EngineIo::Packet::text(EngineIo::PacketType::Close));
    QNetworkRequest farewell = request();
    farewell.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/plain;charset=UTF-8"));
    new PollingFarewell(m_network, m_postReply, std::move(farewell), EngineIo::encodePayload(m_writeQueue));
    m_writeQueue.clear();
    m_network = nullptr;
    m_pollReply = nullptr;
    m_postReply = nullptr;
}

void PollingTransport::fail(const QString &reason, const QString &description)
{
    if (m_done)
        return;
    m_done = true;
    emit failed(reason, description);
}

QString PollingTransport::replyError(QNetworkReply *reply) const
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString text = QStringLiteral("xhr poll error");
    if (status)
        text += QStringLiteral(" (HTTP %1)").arg(status);
    return text + QStringLiteral(": ") + redacted(reply->errorString(), reply->url());
}
