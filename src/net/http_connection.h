#pragma once

#include "net/http_response_reader.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

class QTcpSocket;

// One HTTP/1.1 connection to an origin, carrying one request at a time and
// kept open between them while the server keeps it. Its answers are read on
// this thread through the socket's own small buffer, one turn of the event
// loop at a time, so abort() or deleting it closes the connection at once,
// whatever and however fast the server sends.
//
// Over https the socket is a QSslSocket with Qt's default TLS configuration,
// the one the REST calls take: the peer is verified, its name checked, and a
// TLS error fails the request; none is ignored. The socket takes Qt's
// application proxy, as the websocket and the REST calls do; an HTTP proxy is
// passed through with CONNECT. No redirect is followed and no cookie is kept:
// the answer's status goes to the caller as it is.
class HttpConnection : public QObject
{
    Q_OBJECT

public:
    // How much of the answer waits in the socket's buffer before it is read.
    static constexpr qint64 kReadChunkBytes = 64 * 1024;

    HttpConnection(const QUrl &origin, qint64 maxBodyBytes, QObject *parent = nullptr);
    ~HttpConnection() override;

    // Sends a request for target (path and query, encoded) with a body of
    // contentType when one is given; finished() or failed() follows, once.
    void send(const QByteArray &method, const QByteArray &target, const QByteArray &body = {},
        const QByteArray &contentType = {});
    bool isBusy() const { return m_reader.has_value(); }
    // Closes the connection now and forgets the request in flight.
    void abort();

signals:
    void finished(int status, const QByteArray &reasonPhrase, const QByteArray &body);
    // description is the socket's or the reader's, which quote no address.
    void failed(const QString &description);

private:
    void connectSocket();
    void writeRequest();
    void onReadyRead();
    void onClosed();
    void onSocketError();
    // A request on a kept connection that the server closed before answering
    // it goes once more on a new connection; true when it went.
    bool retryOnNewConnection();
    void finish(bool keepConnection);
    void dropSocket();

    QUrl m_origin;
    qint64 m_maxBodyBytes;
    QTcpSocket *m_socket = nullptr;
    QByteArray m_request;
    std::optional<HttpResponseReader> m_reader;
    bool m_onKeptConnection = false;
};
