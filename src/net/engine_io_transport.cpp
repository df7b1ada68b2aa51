#include "net/engine_io_transport.h"

#include "net/http_client.h"
#include "net/http_connection.h"
#include "utils/app_lifetime.h"
#include "utils/lifetime_guard.h"

#include <QTimer>
#include <QWebSocket>

#include <memory>
#include <utility>

namespace {
constexpr int kTransportCloseGraceMs = 5000;
constexpr int kBacklogCheckMs = 50;
constexpr qint64 kMaxFrameHeaderBytes = 14;

const QByteArray kPayloadContentType = QByteArrayLiteral("text/plain;charset=UTF-8");

// The end of a polling session, which outlives its transport: the leave and
// close packets are posted first (after a POST still in flight, as the server
// takes one at a time), and only then does polling stop. A server ends a
// session whose pending GET is aborted, and would then refuse the farewell as
// an unknown session. It owns the transport's connections, so every request
// still running ends with it.
class PollingFarewell : public QObject
{
public:
    PollingFarewell(HttpConnection *poll, HttpConnection *post, QByteArray target, QByteArray payload)
        : m_post(post)
        , m_target(std::move(target))
        , m_payload(std::move(payload))
    {
        AppLifetime::adopt(this);
        poll->setParent(this);
        post->setParent(this);
        QTimer::singleShot(kTransportCloseGraceMs, this, &QObject::deleteLater);
        if (m_post->isBusy()) {
            connect(m_post, &HttpConnection::finished, this, &PollingFarewell::sendFarewell);
            connect(m_post, &HttpConnection::failed, this, &PollingFarewell::sendFarewell);
        } else {
            sendFarewell();
        }
    }

private:
    void sendFarewell()
    {
        m_post->disconnect(this);
        connect(m_post, &HttpConnection::finished, this, &QObject::deleteLater);
        connect(m_post, &HttpConnection::failed, this, &QObject::deleteLater);
        m_post->send("POST", m_target, m_payload, kPayloadContentType);
    }

    HttpConnection *m_post;
    QByteArray m_target;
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
            fail(EngineIo::CloseReason::ParseError, QStringLiteral("malformed packet"));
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
                fail(EngineIo::CloseReason::TransportError,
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
        fail(EngineIo::CloseReason::TransportClose, QStringLiteral("websocket connection closed"));
        break;
    case QWebSocketProtocol::CloseCodeTooMuchData:
        fail(EngineIo::CloseReason::TransportError,
            QStringLiteral("websocket error: message over %1 bytes").arg(EngineIo::kMaxIncomingBytes));
        break;
    default:
        fail(EngineIo::CloseReason::TransportError,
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
    fail(EngineIo::CloseReason::TransportError,
        QStringLiteral("websocket error: over %1 bytes waiting to be written").arg(kMaxQueuedWriteBytes));
}

void WebSocketTransport::close()
{
    m_done = true;
    release();
}

void WebSocketTransport::fail(EngineIo::CloseReason reason, const QString &description)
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
{ }

// The connections are children: they close with the transport.
PollingTransport::~PollingTransport() = default;

void PollingTransport::open(const QUrl &url)
{
    m_url = url;
    // Every session polls over its own connections; nothing is shared or cached.
    const QUrl origin = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    m_poll = new HttpConnection(origin, EngineIo::kMaxIncomingBytes, this);
    m_post = new HttpConnection(origin, EngineIo::kMaxIncomingBytes, this);
    connect(m_poll, &HttpConnection::finished, this, &PollingTransport::onPollFinished);
    connect(m_poll, &HttpConnection::failed, this, &PollingTransport::onRequestFailed);
    connect(m_post, &HttpConnection::finished, this, &PollingTransport::onPostFinished);
    connect(m_post, &HttpConnection::failed, this, &PollingTransport::onRequestFailed);
    poll();
}

QByteArray PollingTransport::target() const
{
    const QUrl url = withTransport(m_url, name(), m_sid);
    return url.path(QUrl::FullyEncoded).toLatin1() + '?' + url.query(QUrl::FullyEncoded).toLatin1();
}

void PollingTransport::poll()
{
    if (m_done || m_poll->isBusy())
        return;
    m_poll->send("GET", target());
}

bool PollingTransport::acceptStatus(int status, const QByteArray &reasonPhrase)
{
    if (status >= 200 && status < 300)
        return true;
    // The reason is the server's own text: a short, clean piece of it.
    const QString why = status >= 300 && status < 400
        ? QStringLiteral("redirect not followed")
        : QStringLiteral("server replied: ") + redacted(QString::fromLatin1(reasonPhrase.left(80)), m_url);
    fail(EngineIo::CloseReason::TransportError, QStringLiteral("xhr poll error (HTTP %1): %2").arg(status).arg(why));
    return false;
}

void PollingTransport::onPollFinished(int status, const QByteArray &reasonPhrase, const QByteArray &body)
{
    if (m_done || !acceptStatus(status, reasonPhrase))
        return;
    const auto packets = EngineIo::decodePayload(body);
    if (!packets) {
        fail(EngineIo::CloseReason::ParseError, QStringLiteral("malformed payload"));
        return;
    }
    const LifetimeGuard self(this);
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
    if (m_done || m_post->isBusy() || m_writeQueue.isEmpty())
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
    m_post->send("POST", target(), EngineIo::encodePayload(batch), kPayloadContentType);
}

void PollingTransport::onPostFinished(int status, const QByteArray &reasonPhrase)
{
    if (!m_done && acceptStatus(status, reasonPhrase))
        flush();
}

void PollingTransport::onRequestFailed(HttpFailure, const QString &description)
{
    // Every failure of a request ends the transport, as the reference client's
    // "xhr poll error" does: the request is never sent again, since the server
    // may have taken it, and what its answer carried is fetched again by the
    // sync that follows the reconnection.
    fail(EngineIo::CloseReason::TransportError, QStringLiteral("xhr poll error: ") + redacted(description, m_url));
}

void PollingTransport::close()
{
    if (m_done)
        return;
    m_done = true;
    if (!m_poll)
        return;
    m_poll->disconnect(this);
    m_post->disconnect(this);
    if (m_sid.isEmpty()) {
        m_poll->abort();
        m_post->abort();
        return;
    }
    // Tell the server the session is over, with whatever was still waiting to
    // go out; the answer is not waited for.
    m_writeQueue.append(EngineIo::Packet::text(EngineIo::PacketType::Close));
    new PollingFarewell(std::exchange(m_poll, nullptr), std::exchange(m_post, nullptr), target(),
        EngineIo::encodePayload(m_writeQueue));
    m_writeQueue.clear();
}

void PollingTransport::fail(EngineIo::CloseReason reason, const QString &description)
{
    if (m_done)
        return;
    m_done = true;
    emit failed(reason, description);
}
