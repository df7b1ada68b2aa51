#include "net/http_connection.h"

#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>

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
        + "\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\nConnection: keep-alive\r\n";
    if (!contentType.isEmpty())
        request += "Content-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    m_request = request + "\r\n" + body;
    m_reader.emplace(m_maxBodyBytes);
    m_onKeptConnection = m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
    if (m_onKeptConnection)
        writeRequest();
    else
        connectSocket();
}

void HttpConnection::connectSocket()
{
    dropSocket();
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
        const QByteArray bytes = m_socket->read(kReadChunkBytes);
        const qsizetype used = m_reader->feed(bytes);
        if (m_reader->state() != HttpResponseReader::State::Reading) {
            finish(used == bytes.size() && m_socket->bytesAvailable() == 0);
            return;
        }
    }
}

void HttpConnection::onClosed()
{
    // What came before the close is read first; its receiver may have moved
    // on to another connection, or deleted this.
    const QPointer<QTcpSocket> closing(m_socket);
    const QPointer<HttpConnection> self(this);
    onReadyRead();
    if (!self || !closing || m_socket != closing)
        return;
    if (!m_reader) {
        dropSocket();
        return;
    }
    if (retryOnNewConnection())
        return;
    m_reader->connectionClosed();
    finish(false);
}

void HttpConnection::onSocketError()
{
    if (!m_socket)
        return;
    if (m_socket->error() == QAbstractSocket::RemoteHostClosedError) {
        onClosed();
        return;
    }
    const QString description = m_socket->errorString();
    dropSocket();
    if (!m_reader || retryOnNewConnection())
        return;
    m_reader.reset();
    emit failed(description);
}

bool HttpConnection::retryOnNewConnection()
{
    if (!m_onKeptConnection || m_reader->started())
        return false;
    m_onKeptConnection = false;
    connectSocket();
    return true;
}

void HttpConnection::finish(bool keepConnection)
{
    HttpResponseReader reader = std::move(*m_reader);
    m_reader.reset();
    if (!keepConnection || !reader.keepsConnection())
        dropSocket();
    // The last thing done: a receiver may send the next request, or delete this.
    if (reader.state() == HttpResponseReader::State::Complete)
        emit finished(reader.status(), reader.reasonPhrase(), reader.takeBody());
    else
        emit failed(reader.error());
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
