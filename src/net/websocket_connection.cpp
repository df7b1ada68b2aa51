/*
 * Runs the client side of a websocket on one Qt socket, from the HTTP upgrade to the closing
 * frame. Once connected, onConnected() sends the request; onReadyRead() then gathers bytes in
 * m_buffer, where readHandshake() consumes the answer and readFrames() the frames behind it.
 * Messages leave through deliver(), and outgoing frames go through writeFrame(). m_done marks the
 * end, whether by fail(), close() or destruction. Since a signal handler may close or delete the
 * object, the reading methods return false when it must not be touched further.
 */
#include "net/websocket_connection.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <cstring>
#include <utility>

namespace {
constexpr int kCloseGraceMs = 5000;
// An upgrade answer is a status line and a few headers.
constexpr qsizetype kMaxHandshakeBytes = 16 * 1024;
constexpr QByteArrayView kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr quint16 kNormalClosure = 1000;

// Splits at the first colon only, so a value may contain colons itself, and trimming removes the
// carriage return left by the split. The first matching line wins; a missing header gives an empty
// value.
QByteArray headerValue(QByteArrayView head, QByteArrayView name)
{
    for (const QByteArray &line : head.toByteArray().split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.first(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.sliced(colon + 1).trimmed();
    }
    return {};
}
} // namespace

WebSocketConnection::WebSocketConnection(qint64 maxMessageBytes, QObject *parent)
    : QObject(parent)
    , m_maxMessageBytes(maxMessageBytes)
    , m_masks(QRandomGenerator::securelySeeded())
{ }

// No closing frame is sent from here; close() has to be called first for that.
WebSocketConnection::~WebSocketConnection()
{
    m_done = true;
    release();
}

// Serves one connection per object, as nothing here resets m_upgraded, m_done or the buffers.
void WebSocketConnection::open(const QUrl &url)
{
    m_url = url;
    const bool secure = url.scheme() == QLatin1String("wss");
    if (secure) {
        auto *socket = new QSslSocket(this);
        // For TLS the request waits for encrypted rather than connected, otherwise it would be
        // written before the TLS handshake is finished.
        connect(socket, &QSslSocket::encrypted, this, &WebSocketConnection::onConnected);
        m_socket = socket;
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QTcpSocket::connected, this, &WebSocketConnection::onConnected);
    }
    connect(m_socket, &QTcpSocket::readyRead, this, &WebSocketConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this,
        [this] { fail(true, QStringLiteral("websocket connection closed")); });
    // A closing server can trigger both this signal and disconnected; m_done lets only the first
    // one reach the failed signal.
    connect(m_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            fail(true, QStringLiteral("websocket connection closed"));
        else
            fail(false, QStringLiteral("websocket error: ") + m_socket->errorString());
    });
    const quint16 port = quint16(url.port(secure ? 443 : 80));
    if (secure)
        static_cast<QSslSocket *>(m_socket)->connectToHostEncrypted(url.host(), port);
    else
        m_socket->connectToHost(url.host(), port);
}

void WebSocketConnection::onConnected()
{
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QByteArray nonce(16, Qt::Uninitialized);
    // Fills the 16 bytes as four 32-bit words, so none stays uninitialized. The key is kept
    // because readHandshake() computes the expected answer from it.
    m_masks.fillRange(reinterpret_cast<quint32 *>(nonce.data()), nonce.size() / 4);
    m_key = nonce.toBase64();
    // Without this, a user name and password in the URL would end up in the Host header through
    // authority().
    const QUrl target = m_url.adjusted(QUrl::RemoveUserInfo);
    QByteArray path = target.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    if (target.hasQuery())
        path += '?' + target.query(QUrl::FullyEncoded).toLatin1();
    m_socket->write("GET " + path + " HTTP/1.1\r\nHost: " + target.authority(QUrl::FullyEncoded).toLatin1()
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + m_key
        + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

void WebSocketConnection::onReadyRead()
{
    // A handler that spins the event loop must not read into the buffer
    // being parsed: what arrives meanwhile is read once the parse is done.
    if (m_done || m_reading)
        return;
    QPointer<WebSocketConnection> self(this);
    m_reading = true;
    do {
        if (m_buffer.isEmpty())
            m_buffer = m_socket->readAll();
        else
            m_buffer += m_socket->readAll();
        if (!m_upgraded && !readHandshake())
            break;
        // This runs in the same pass as the handshake, since the server's first frames may arrive
        // together with its answer.
        if (!readFrames())
            break;
    } while (m_socket->bytesAvailable() > 0);
    // The object may have been deleted by a handler, so the flag is touched only if it still
    // exists.
    if (self)
        m_reading = false;
}

bool WebSocketConnection::readHandshake()
{
    const qsizetype end = m_buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_buffer.size() > kMaxHandshakeBytes)
            fail(false, QStringLiteral("websocket error: oversized upgrade answer"));
        return false;
    }
    const QByteArrayView head = QByteArrayView(m_buffer).first(end);
    const qsizetype lineEnd = head.indexOf('\r');
    // HTTP/1.1 101 Switching Protocols splits so that item 0 is the version and item 1 the status.
    // value() gives an empty array for a missing item, so a garbled line fails the test below.
    const QList<QByteArray> statusLine = head.first(lineEnd < 0 ? head.size() : lineEnd).toByteArray().split(' ');
    const QByteArray status = statusLine.value(1);
    if (!statusLine.value(0).startsWith("HTTP/1.") || status != "101") {
        fail(false,
            QStringLiteral("websocket error: the server answered the upgrade with HTTP %1")
                .arg(QString::fromLatin1(status.left(3))));
        return false;
    }
    // The server proves that it read this very request by returning the Base64 SHA-1 hash of the
    // key joined with the fixed GUID.
    const QByteArray accept
        = QCryptographicHash::hash(m_key + kAcceptGuid.toByteArray(), QCryptographicHash::Sha1).toBase64();
    if (headerValue(head, "Upgrade").compare("websocket", Qt::CaseInsensitive) != 0
        || headerValue(head, "Sec-WebSocket-Accept") != accept) {
        fail(false, QStringLiteral("websocket error: invalid upgrade answer"));
        return false;
    }
    // head is a view into m_buffer and must not be used after this. The flag is set before the
    // signal because writeFrame() drops everything until then, and a handler may want to send at
    // once.
    m_buffer.remove(0, end + 4);
    m_upgraded = true;
    QPointer<WebSocketConnection> self(this);
    emit opened();
    return self && !m_done;
}

// Parses with an offset and trims the buffer once at the end, so the payload views stay in place
// while handlers run. An incomplete frame is left for the next call, which starts again at its
// header.
bool WebSocketConnection::readFrames()
{
    QPointer<WebSocketConnection> self(this);
    const auto *bytes = reinterpret_cast<const uchar *>(m_buffer.constData());
    const qsizetype size = m_buffer.size();
    qsizetype at = 0;
    while (size - at >= 2) {
        const uchar first = bytes[at];
        const uchar second = bytes[at + 1];
        const bool fin = first & 0x80;
        const auto opcode = Opcode(first & 0x0f);
        // Opcodes 8 to 15 have this bit set. Such control frames may arrive between the fragments
        // of a message and leave the collected part alone.
        const bool control = (first & 0x08) != 0;
        qint64 length = second & 0x7f;
        qsizetype head = 2;
        if (length == 126) {
            if (size - at < 4)
                break;
            length = qFromBigEndian<quint16>(bytes + at + 2);
            head = 4;
        } else if (length == 127) {
            if (size - at < 10)
                break;
            const quint64 wide = qFromBigEndian<quint64>(bytes + at + 2);
            // A length above the limit is cut to the limit plus one, so it cannot turn negative as
            // qint64 and still fails the size check below.
            length = wide > quint64(m_maxMessageBytes) ? m_maxMessageBytes + 1 : qint64(wide);
            head = 10;
        }
        // Servers never mask, and no extension is agreed, so no reserved bit is set.
        if ((second & 0x80) || (first & 0x70) || (control && (!fin || length > 125))) {
            fail(false, QStringLiteral("websocket error: malformed frame"));
            return false;
        }
        // Checked before waiting for the payload, so an oversized message fails on its announced
        // length. With a limit of 1000 and 900 bytes collected, a fragment of 101 is refused.
        if (length + m_fragments.size() > m_maxMessageBytes) {
            fail(false, QStringLiteral("websocket error: message over %1 bytes").arg(m_maxMessageBytes));
            return false;
        }
        if (size - at - head < length)
            break;
        const QByteArrayView payload(m_buffer.constData() + at + head, length);
        at += head + length;

        switch (opcode) {
        case Opcode::Text:
        case Opcode::Binary:
        case Opcode::Continuation: {
            const bool continuation = opcode == Opcode::Continuation;
            // Continuation in m_fragmentsOpcode means that no message is open. A continuation
            // frame needs an open message, and a text or binary frame needs none.
            if (continuation != (m_fragmentsOpcode != Opcode::Continuation)) {
                fail(false, QStringLiteral("websocket error: malformed fragments"));
                return false;
            }
            if (!fin) {
                if (!continuation)
                    m_fragmentsOpcode = opcode;
                m_fragments.append(payload);
                break;
            }
            if (!continuation) {
                if (!deliver(opcode, payload))
                    return false;
                break;
            }
            // Text "Hel" without the final bit, then a final continuation "lo", is delivered as
            // the text "Hello". Both fields are cleared before the handler runs.
            QByteArray message = std::exchange(m_fragments, {});
            message.append(payload);
            const Opcode kind = std::exchange(m_fragmentsOpcode, Opcode::Continuation);
            if (!deliver(kind, message))
                return false;
            break;
        }
        case Opcode::Ping:
            writeFrame(Opcode::Pong, payload);
            break;
        case Opcode::Pong:
            break;
        case Opcode::Close: {
            // Answered with the server's own code before the connection ends.
            writeFrame(Opcode::Close, payload.first(qMin<qsizetype>(2, payload.size())));
            fail(true, QStringLiteral("websocket connection closed"));
            return false;
        }
        default:
            fail(false, QStringLiteral("websocket error: unknown frame"));
            return false;
        }
        if (!self || m_done)
            return false;
    }
    if (at == size)
        m_buffer.resize(0);
    else if (at > 0)
        m_buffer.remove(0, at);
    return true;
}

// Answers whether parsing may go on: false when the handler deleted the object or ended the
// connection.
bool WebSocketConnection::deliver(Opcode opcode, QByteArrayView payload)
{
    QPointer<WebSocketConnection> self(this);
    if (opcode == Opcode::Text)
        emit textReceived(payload);
    else
        emit binaryReceived(payload);
    return self && !m_done;
}

void WebSocketConnection::sendText(QByteArrayView text)
{
    writeFrame(Opcode::Text, text);
}

void WebSocketConnection::sendBinary(QByteArrayView data)
{
    writeFrame(Opcode::Binary, data);
}

// Drops the frame silently before the upgrade and after release().
void WebSocketConnection::writeFrame(Opcode opcode, QByteArrayView payload)
{
    if (!m_socket || !m_upgraded)
        return;
    const qsizetype length = payload.size();
    // The length field grows at fixed steps: 125 bytes need a head of 2, 126 to 65535 a head of 4,
    // and 65536 or more a head of 10. The mask adds 4 bytes, so a 5-byte text makes an 11-byte
    // frame.
    const qsizetype head = length < 126 ? 2 : length < 65536 ? 4 : 10;
    QByteArray frame(head + 4 + length, Qt::Uninitialized);
    auto *out = reinterpret_cast<uchar *>(frame.data());
    out[0] = 0x80 | uchar(opcode);
    if (head == 2) {
        out[1] = 0x80 | uchar(length);
    } else if (head == 4) {
        out[1] = 0x80 | 126;
        qToBigEndian<quint16>(quint16(length), out + 2);
    } else {
        out[1] = 0x80 | 127;
        qToBigEndian<quint64>(quint64(length), out + 2);
    }
    // The protocol requires client frames to be masked with a fresh key each. Byte i is combined
    // with mask byte i modulo 4.
    const quint32 maskWord = m_masks.generate();
    uchar mask[4];
    std::memcpy(mask, &maskWord, 4);
    std::memcpy(out + head, mask, 4);
    uchar *body = out + head + 4;
    const auto *in = reinterpret_cast<const uchar *>(payload.data());
    for (qsizetype i = 0; i < length; ++i)
        body[i] = in[i] ^ mask[i & 3];
    m_socket->write(frame);
}

void WebSocketConnection::close()
{
    if (m_done)
        return;
    // Set first, so nothing that happens during the shutdown is reported as a failure. The frame
    // must be written before release(), which clears m_socket.
    m_done = true;
    if (m_socket && m_upgraded && m_socket->state() == QAbstractSocket::ConnectedState) {
        QByteArray code(2, Qt::Uninitialized);
        qToBigEndian<quint16>(kNormalClosure, code.data());
        writeFrame(Opcode::Close, code);
    }
    release();
}

// Leaves the socket in place: after a failure close() does nothing, and the destructor releases
// it. A handler may delete the object, so nothing follows the signal.
void WebSocketConnection::fail(bool closedByPeer, const QString &description)
{
    if (m_done)
        return;
    m_done = true;
    emit failed(closedByPeer, description);
}

void WebSocketConnection::release()
{
    if (!m_socket)
        return;
    QTcpSocket *socket = m_socket;
    m_socket = nullptr;
    // Must come before abort(), whose disconnected signal would otherwise call back into this
    // object. Deletion is deferred because this may run inside one of the socket's own signals.
    socket->disconnect(this);
    if (socket->state() != QAbstractSocket::ConnectedState || !m_upgraded) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // What was written last (a close frame after a disconnect packet) still
    // goes out; the socket goes once the server has closed, or after a grace period.
    socket->setParent(nullptr);
    // The socket has no parent now and must delete itself. This is connected before
    // disconnectFromHost(), which can emit disconnected at once when nothing is left to write.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kCloseGraceMs, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
}
