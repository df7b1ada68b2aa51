#include "net/http_connection.h"

#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>

#include <cerrno>
#include <sys/socket.h>

namespace {
// Whether the kernel holds bytes or the peer's close for this socket: a peek
// that takes nothing and never waits.
bool kernelHasInput(qintptr descriptor)
{
    char byte = 0;
    const ssize_t peeked = ::recv(int(descriptor), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// What the socket has not yet handed to the kernel, before and after TLS.
qint64 unsentBytes(const QTcpSocket *socket)
{
    const auto *secure = qobject_cast<const QSslSocket *>(socket);
    return socket->bytesToWrite() + (secure ? secure->encryptedBytesToWrite() : 0);
}

bool isTlsError(QAbstractSocket::SocketError error)
{
    return error == QAbstractSocket::SslHandshakeFailedError || error == QAbstractSocket::SslInternalError
        || error == QAbstractSocket::SslInvalidUserDataError;
}
} // namespace

HttpConnection::HttpConnection(const QUrl &origin, qint64 maxBodyBytes, QObject *parent)
    : QObject(parent)
    , m_origin(origin)
    , m_maxBodyBytes(maxBodyBytes)
{ }

HttpConnection::~HttpConnection()
{
    abort();
}

void HttpConnection::send(
    const QByteArray &method, const QByteArray &target, const QByteArray &body, const QByteArray &contentType)
{
    // The default port is left out of Host, as browsers do.
    QByteArray request = method + ' ' + target
        + " HTTP/1.1\r\nHost: " + m_origin.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toLatin1()
        + "\r\nAccept: */*\r\nConnection: keep-alive\r\n";
    if (!contentType.isEmpty())
        request += "Content-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    m_request = request + "\r\n" + body;
    m_reader.emplace(m_maxBodyBytes);
    ++m_exchange;
    m_settling = false;
    m_connectionFailure.reset();
    m_answerEndedAlone = false;
    if (canCarryRequest())
        writeRequest();
    else
        connectSocket();
}

bool HttpConnection::canCarryRequest() const
{
    if (!m_socket || !m_requestWritten || m_socket->state() != QAbstractSocket::ConnectedState
        || m_socket->bytesAvailable() > 0)
        return false;
    const auto *secure = qobject_cast<const QSslSocket *>(m_socket);
    return (!secure || secure->encryptedBytesAvailable() == 0) && !kernelHasInput(m_socket->socketDescriptor());
}

void HttpConnection::connectSocket()
{
    dropSocket();
    m_requestWritten = false;
    const bool secure = m_origin.scheme() == QLatin1String("https");
    const auto port = quint16(m_origin.port(secure ? 443 : 80));
    if (secure) {
        auto *socket = new QSslSocket(this);
        socket->setPeerVerifyMode(QSslSocket::VerifyPeer);
        connect(socket, &QSslSocket::encrypted, this, &HttpConnection::writeRequest);
        m_socket = socket;
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QTcpSocket::connected, this, &HttpConnection::writeRequest);
    }
    // Qt reads no more from the network than this until it is taken.
    m_socket->setReadBufferSize(kReadChunkBytes);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpConnection::onClosed);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &HttpConnection::onSocketError);
    if (secure)
        static_cast<QSslSocket *>(m_socket)->connectToHostEncrypted(m_origin.host(), port);
    else
        m_socket->connectToHost(m_origin.host(), port);
}

void HttpConnection::writeRequest()
{
    m_requestWritten = true;
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_socket->write(m_request);
}

void HttpConnection::onReadyRead()
{
    // One buffer's worth at a time: what the server sends meanwhile waits in
    // the network until the event loop comes back here.
    while (m_socket && m_socket->bytesAvailable() > 0) {
        if (!m_reader) {
            // Bytes that answer nothing: the connection cannot be trusted with another request.
            dropSocket();
            return;
        }
        // Bytes beyond the answer are left for settle() to see.
        if (m_reader->state() != HttpResponseReader::State::Reading)
            return;
        const QByteArray bytes = m_socket->read(kReadChunkBytes);
        const qsizetype used = m_reader->feed(bytes);
        if (m_reader->state() != HttpResponseReader::State::Reading) {
            // Behind a full buffer more may wait out of sight (in a proxy
            // socket's own buffer); an answer that came before its request
            // went out whole leaves the rest of the request in the way.
            m_answerEndedAlone = used == bytes.size() && bytes.size() < kReadChunkBytes && unsentBytes(m_socket) == 0;
            settleLater();
            return;
        }
    }
}

void HttpConnection::onClosed()
{
    // What came before the close is read first.
    const QPointer<QTcpSocket> closing(m_socket);
    onReadyRead();
    if (!closing || m_socket != closing)
        return;
    const bool requestWritten = m_requestWritten;
    dropSocket();
    if (!m_reader || m_settling)
        return;
    if (!requestWritten) {
        // Only TLS has a handshake in which the server can close.
        failLater(HttpFailure::TlsFailed, QStringLiteral("connection closed before the request was sent"));
        return;
    }
    m_reader->connectionClosed();
    settleLater();
}

void HttpConnection::onSocketError()
{
    if (!m_socket)
        return;
    const QAbstractSocket::SocketError error = m_socket->error();
    if (error == QAbstractSocket::RemoteHostClosedError) {
        onClosed();
        return;
    }
    const QString description = m_socket->errorString();
    const bool requestWritten = m_requestWritten;
    dropSocket();
    // A kept connection that broke between requests only gives way to a new
    // one; an answer already whole is still told.
    if (!m_reader || m_settling)
        return;
    failLater(isTlsError(error) ? HttpFailure::TlsFailed
            : requestWritten    ? HttpFailure::Closed
                                : HttpFailure::ConnectFailed,
        description);
}

void HttpConnection::failLater(HttpFailure failure, const QString &description)
{
    m_connectionFailure = { failure, description };
    settleLater();
}

void HttpConnection::settleLater()
{
    if (m_settling)
        return;
    m_settling = true;
    QMetaObject::invokeMethod(
        this, [this, exchange = m_exchange] { settle(exchange); }, Qt::QueuedConnection);
}

void HttpConnection::settle(quint64 exchange)
{
    if (!m_reader || exchange != m_exchange)
        return;
    HttpResponseReader reader = std::move(*m_reader);
    m_reader.reset();
    const auto connectionFailure = std::exchange(m_connectionFailure, std::nullopt);
    const bool keep = m_socket && m_answerEndedAlone && m_socket->bytesAvailable() == 0 && reader.keepsConnection();
    if (!keep)
        dropSocket();
    // The last thing done: a receiver may send the next request, or delete this.
    if (connectionFailure)
        emit failed(connectionFailure->first, connectionFailure->second);
    else if (reader.state() == HttpResponseReader::State::Complete)
        emit finished(reader.status(), reader.reasonPhrase(), reader.takeBody());
    else
        emit failed(reader.failure(), reader.error());
}

void HttpConnection::abort()
{
    m_reader.reset();
    dropSocket();
}

void HttpConnection::dropSocket()
{
    if (!m_socket)
        return;
    QTcpSocket *socket = std::exchange(m_socket, nullptr);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}
