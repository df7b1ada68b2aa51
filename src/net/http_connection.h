#pragma once

#include "net/http_failure.h"
#include "net/http_response_reader.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>
#include <utility>

class QTcpSocket;

// One HTTP/1.1 connection to an origin, carrying one request at a time and
// kept open between them while the server keeps it. Its answers are read on
// this thread through the socket's own small buffer, one turn of the event
// loop at a time, so abort() or deleting it closes the connection at once,
// whatever and however fast the server sends.
//
// No request is ever sent twice: one that meets a closed or broken connection
// fails, whether or not the server took it, as the server may have acted on
// it and even answered it. A connection carries the next request only when
// nothing but its answer came on it: bytes beyond an answer, an answer that
// came before its request was sent whole, or a server's close, end it, and the
// next request opens a new one. The outcome of a request is told a turn of
// the event loop after its answer ends, once the socket has handed over all
// it had (TLS decrypts in pieces, each told on its own), and outside the
// socket's own signals, so a receiver may delete the connection.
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
    void failed(HttpFailure failure, const QString &description);

private:
    // Whether the open connection can carry another request: the server has
    // not closed it, and no byte waits on it, in this process or in the kernel.
    bool canCarryRequest() const;
    void connectSocket();
    void writeRequest();
    void onReadyRead();
    void onClosed();
    void onSocketError();
    // The request failed for its connection, not for its answer.
    void failLater(HttpFailure failure, const QString &description);
    void settleLater();
    // Tells the outcome of the request `exchange` and keeps or drops the connection.
    void settle(quint64 exchange);
    void dropSocket();

    QUrl m_origin;
    qint64 m_maxBodyBytes;
    QTcpSocket *m_socket = nullptr;
    QByteArray m_request;
    // The request in flight, until its outcome is told.
    std::optional<HttpResponseReader> m_reader;
    quint64 m_exchange = 0;
    bool m_settling = false;
    std::optional<std::pair<HttpFailure, QString>> m_connectionFailure;
    // The answer ended where the bytes seen so far ended, after its request went out whole.
    bool m_answerEndedAlone = false;
    // The socket came up (through TLS and any proxy) and took the request.
    bool m_requestWritten = false;
};
