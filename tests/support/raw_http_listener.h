#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

// A loopback HTTP/1.1 listener whose answers a test writes by hand, for
// servers that misbehave in ways no real backend can be scripted to, plain or
// over TLS. It records every request it reads, and can stream endless bytes
// as fast as the socket takes them, or trickle them.
class RawHttpListener
{
public:
    // Longer than any wait of a test, so the listener never gives up first.
    static constexpr int kHandshakeTimeoutMs = 120000;

    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query as sent
        QByteArray headers; // the header lines as sent
        QByteArray body;
    };
    // Answers one request on its connection; a connection carries as many as the client sends.
    using Responder = std::function<void(const Request &request, QTcpSocket *connection)>;

    bool listen() { return listenOn(std::make_unique<QTcpServer>()); }
    // Over TLS, with this configuration's certificate and key; the root is then https.
    bool listenEncrypted(const QSslConfiguration &configuration)
    {
        auto server = std::make_unique<QSslServer>();
        server->setSslConfiguration(configuration);
        // Qt drops a connection whose handshake has not ended in 5 s. The
        // handshake ends only when this thread reads the client's last
        // message, which on a loaded machine can come seconds late behind a
        // large upload the client is encrypting; the client would then see a
        // close this listener never meant.
        server->setHandshakeTimeout(kHandshakeTimeoutMs);
        return listenOn(std::move(server));
    }
    QUrl root() const
    {
        const bool encrypted = qobject_cast<QSslServer *>(m_server.get()) != nullptr;
        return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(encrypted ? "https" : "http").arg(m_server->serverPort()));
    }

    static void answer(QTcpSocket *connection, int status, const QByteArray &body, const QByteArray &headers = {})
    {
        connection->write("HTTP/1.1 " + QByteArray::number(status)
            + " X\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + headers + "\r\n" + body);
    }

    // Sends the head and then body bytes, 64 KiB at a time (each framed as a
    // chunk when the head says chunked), whenever the socket has written the
    // last piece, until the client goes away.
    void torrent(QTcpSocket *connection, const QByteArray &head)
    {
        auto chunk = std::make_shared<QByteArray>(64 * 1024, 'x');
        if (head.contains("Transfer-Encoding: chunked"))
            *chunk = "10000\r\n" + *chunk + "\r\n";
        connection->write(head);
        const auto more = [this, connection, chunk] {
            if (connection->bytesToWrite() > 0 || connection->state() != QAbstractSocket::ConnectedState)
                return;
            streamedBytes += connection->write(*chunk);
        };
        QObject::connect(connection, &QTcpSocket::bytesWritten, connection, more);
        QObject::connect(connection, &QTcpSocket::disconnected, connection, [this] { ++streamsClosed; });
        more();
    }

    // Sends the head and then one byte of 'x' at each interval, until the client goes away.
    void trickle(QTcpSocket *connection, const QByteArray &head, std::chrono::milliseconds interval)
    {
        connection->write(head);
        auto *timer = new QTimer(connection);
        QObject::connect(timer, &QTimer::timeout, connection, [this, connection] {
            if (connection->state() == QAbstractSocket::ConnectedState)
                streamedBytes += connection->write("x");
        });
        QObject::connect(connection, &QTcpSocket::disconnected, connection, [this] { ++streamsClosed; });
        timer->start(interval);
    }

    Responder respond;
    // When set, answers each request as soon as its head has come, before
    // its body (the request then has none), in place of respond.
    Responder respondToHead;
    QList<Request> requests;
    int connections = 0;
    qint64 streamedBytes = 0;
    int streamsClosed = 0;

private:
    bool listenOn(std::unique_ptr<QTcpServer> server)
    {
        m_server = std::move(server);
        // A TLS connection is pending once its handshake is done.
        QObject::connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, m_server.get(), [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection()) {
                ++connections;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { readFrom(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    m_pending.remove(socket);
                    socket->deleteLater();
                });
                readFrom(socket);
            }
        });
        return m_server->listen(QHostAddress::LocalHost);
    }

    void readFrom(QTcpSocket *socket)
    {
        QByteArray &buffer = m_pending[socket];
        buffer += socket->readAll();
        while (true) {
            const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QByteArray head = buffer.left(headEnd);
            qsizetype length = 0;
            for (const QByteArray &line : head.split('\n')) {
                if (line.trimmed().toLower().startsWith("content-length:"))
                    length = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
            }
            if (respondToHead)
                length = 0;
            if (buffer.size() < headEnd + 4 + length)
                return;
            Request request;
            const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
            request.method = requestLine.value(0);
            request.target = requestLine.value(1);
            request.headers = head.mid(head.indexOf("\r\n") + 2);
            request.body = buffer.mid(headEnd + 4, length);
            buffer.remove(0, headEnd + 4 + length);
            requests.append(request);
            const QPointer<QTcpSocket> alive(socket);
            if (const Responder &responder = respondToHead ? respondToHead : respond)
                responder(request, socket);
            if (!alive)
                return;
        }
    }

    QHash<QTcpSocket *, QByteArray> m_pending;
    // Last, so its connections go first, while what they touch is still there.
    std::unique_ptr<QTcpServer> m_server;
};
