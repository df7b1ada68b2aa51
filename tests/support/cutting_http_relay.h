#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <functional>
#include <memory>
#include <utility>

// A loopback relay in front of a server's plain HTTP/1.1 port that carries
// every request as it comes and every answer once it is whole, and cuts the
// answers a test picks: the server has sent such an answer, and the client's
// connection closes without a byte of it, as when the network fails after the
// server acted; or holds them: the client waits on, without an answer, as on
// a link that has stalled. It reads answers framed by Content-Length, as
// Engine.IO servers send them, and carries a connection upgraded to a
// WebSocket as it is.
class CuttingHttpRelay
{
public:
    struct Exchange
    {
        QByteArray method;
        QByteArray requestBody;
        QByteArray answerBody;
    };
    // Whether to cut the answer of this exchange.
    using Cutter = std::function<bool(const Exchange &exchange)>;

    explicit CuttingHttpRelay(quint16 serverPort)
        : m_serverPort(serverPort)
    {
        QObject::connect(&m_listener, &QTcpServer::pendingConnectionAvailable, &m_listener, [this] {
            while (QTcpSocket *client = m_listener.nextPendingConnection())
                relay(client);
        });
    }

    bool listen() { return m_listener.listen(QHostAddress::LocalHost); }
    QUrl root() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_listener.serverPort())); }

    Cutter cut;
    int cuts = 0;
    // Whether to hold this exchange's answer, and every later one of its connection.
    Cutter hold;
    int holds = 0;

private:
    // One client connection and the server connection that carries it.
    struct Pair
    {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> server;
        QByteArray requestBytes; // read past the last whole request head and body
        QList<Exchange> awaiting; // requests whose answers are still to come
        QByteArray answerBytes;
        bool upgraded = false; // bytes go on as they come
        bool holding = false; // answers stay here
    };

    // The end of the head and the length of the body of the message at the
    // start of `bytes`; false until the message is whole.
    static bool wholeMessage(const QByteArray &bytes, qsizetype *headEnd, qsizetype *length)
    {
        *headEnd = bytes.indexOf("\r\n\r\n");
        if (*headEnd < 0)
            return false;
        *length = 0;
        for (const QByteArray &line : bytes.left(*headEnd).split('\n')) {
            if (line.trimmed().toLower().startsWith("content-length:"))
                *length = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
        return bytes.size() >= *headEnd + 4 + *length;
    }

    void relay(QTcpSocket *client)
    {
        auto pair = std::make_shared<Pair>();
        pair->client = client;
        pair->server = new QTcpSocket(client);
        QObject::connect(client, &QTcpSocket::readyRead, client, [pair] {
            const QByteArray bytes = pair->client->readAll();
            pair->server->write(bytes);
            if (pair->upgraded)
                return;
            pair->requestBytes += bytes;
            qsizetype headEnd = 0;
            qsizetype length = 0;
            while (wholeMessage(pair->requestBytes, &headEnd, &length)) {
                const QByteArray head = pair->requestBytes.left(headEnd);
                pair->awaiting.append(
                    { head.left(head.indexOf(' ')), pair->requestBytes.mid(headEnd + 4, length), {} });
                pair->requestBytes.remove(0, headEnd + 4 + length);
            }
        });
        QObject::connect(pair->server, &QTcpSocket::readyRead, client, [this, pair] {
            pair->answerBytes += pair->server->readAll();
            if (pair->upgraded && pair->client)
                pair->client->write(std::exchange(pair->answerBytes, {}));
            qsizetype headEnd = 0;
            qsizetype length = 0;
            while (pair->client && !pair->holding && !pair->upgraded
                && wholeMessage(pair->answerBytes, &headEnd, &length)) {
                const qsizetype size = headEnd + 4 + length;
                Exchange exchange = pair->awaiting.isEmpty() ? Exchange {} : pair->awaiting.takeFirst();
                exchange.answerBody = pair->answerBytes.mid(headEnd + 4, length);
                if (cut && cut(exchange)) {
                    ++cuts;
                    pair->client->abort();
                    return;
                }
                if (hold && hold(exchange)) {
                    ++holds;
                    pair->holding = true;
                    return;
                }
                pair->upgraded = pair->answerBytes.startsWith("HTTP/1.1 101");
                pair->client->write(pair->answerBytes.left(size));
                pair->answerBytes.remove(0, size);
                if (pair->upgraded)
                    pair->client->write(std::exchange(pair->answerBytes, {}));
            }
        });
        QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        QObject::connect(pair->server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        pair->server->connectToHost(QHostAddress::LocalHost, m_serverPort);
    }

    quint16 m_serverPort;
    QTcpServer m_listener;
};
