#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

// A loopback HTTP/1.1 listener whose answers a test writes by hand, for
// servers that misbehave in ways no real backend can be scripted to. It
// records every request it reads, and can stream endless bytes as fast as
// the socket takes them, or trickle them.
class RawHttpListener
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query as sent
        QByteArray headers; // the header lines as sent
        QByteArray body;
    };
    // Answers one request on its connection; a connection carries as many as the client sends.
    using Responder = std::function<void(const Request &request, QTcpSocket *connection)>;

    RawHttpListener()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++connections;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { readFrom(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    m_pending.remove(socket);
                    socket->deleteLater();
                });
            }
        });
    }

    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    QUrl root() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort())); }

    static void answer(QTcpSocket *connection, int status, const QByteArray &body, const QByteArray &headers = {})
    {
        connection->write("HTTP/1.1 " + QByteArray::number(status)
            + " X\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + headers + "\r\n" + body);
    }

    // Sends the head and then body bytes, 64 KiB at a time, whenever the
    // socket has written the last chunk, until the client goes away.
    void torrent(QTcpSocket *connection, const QByteArray &head)
    {
        auto chunk = std::make_shared<QByteArray>(64 * 1024, 'x');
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
    QList<Request> requests;
    int connections = 0;
    qint64 streamedBytes = 0;
    int streamsClosed = 0;

private:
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
            if (respond)
                respond(request, socket);
            if (!alive)
                return;
        }
    }

    QHash<QTcpSocket *, QByteArray> m_pending;
    // Last, so its connections go first, while what they touch is still there.
    QTcpServer m_server;
};
