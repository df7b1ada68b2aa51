#pragma once

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>

// A second loopback listener standing in for another host: it answers nothing
// and keeps whatever reaches it.
class RecordingListener : public QTcpServer
{
public:
    RecordingListener()
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                ++connections;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { received += socket->readAll(); });
            }
        });
    }

    // An address on this listener, for a redirect's Location.
    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path);
    }

    int connections = 0;
    QByteArray received;
};
