#pragma once

#include "net/engine_io_packet.h"
#include "net/http_failure.h"

#include <QList>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QWebSocketProtocol>

#include <optional>
#include <utility>

class HttpConnection;
class QWebSocket;

// One way of carrying Engine.IO packets. A transport reports each received
// packet and, at most once, its failure; after close() it reports nothing.
class EngineTransport : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual QString name() const = 0;
    // url carries the query of the session without "transport" and "sid".
    virtual void open(const QUrl &url) = 0;
    virtual void send(const QList<EngineIo::Packet> &packets) = 0;
    // Polling needs the session id on every request after the handshake.
    virtual void setSessionId(const QString &sid) { Q_UNUSED(sid) }
    virtual void setMaxPayload(qint64 bytes) { Q_UNUSED(bytes) }
    // Ends the transport quietly; a final close packet is sent where the transport can.
    virtual void close() = 0;

signals:
    void packetReceived(const EngineIo::Packet &packet);
    // reason is TransportClose, TransportError or ParseError; description carries no query.
    void failed(EngineIo::CloseReason reason, const QString &description);
};

// Engine.IO over Qt's websocket client, which checks the protocol (UTF-8
// text, close frames, the upgrade answer) and, like the REST calls, takes
// Qt's TLS checks and proxy settings as they are.
class WebSocketTransport : public EngineTransport
{
    Q_OBJECT

public:
    // What may wait to be written before the server is taken for one that
    // never reads: far above any event this client sends.
    static constexpr qint64 kMaxQueuedWriteBytes = 4 * 1024 * 1024;

    explicit WebSocketTransport(QObject *parent = nullptr);
    ~WebSocketTransport() override;

    QString name() const override { return QStringLiteral("websocket"); }
    void open(const QUrl &url) override;
    void send(const QList<EngineIo::Packet> &packets) override;
    void close() override;

private:
    void onDisconnected();
    // Qt answers pings on its own, so what waits to be written is also looked at by a timer.
    void checkWriteBacklog();
    void fail(EngineIo::CloseReason reason, const QString &description);
    void release();

    QWebSocket *m_socket = nullptr;
    QUrl m_requestUrl;
    QTimer m_backlogCheck;
    std::optional<std::pair<QWebSocketProtocol::CloseCode, QString>> m_closeCode;
    bool m_done = false;
};

// Engine.IO over HTTP long polling: a GET waiting for what the server has to
// say, and POSTs for what this side sends, each over a kept connection of its
// own that closes with the transport.
class PollingTransport : public EngineTransport
{
    Q_OBJECT

public:
    explicit PollingTransport(QObject *parent = nullptr);
    ~PollingTransport() override;

    QString name() const override { return QStringLiteral("polling"); }
    void open(const QUrl &url) override;
    void send(const QList<EngineIo::Packet> &packets) override;
    void setSessionId(const QString &sid) override { m_sid = sid; }
    void setMaxPayload(qint64 bytes) override { m_maxPayload = bytes; }
    void close() override;

private:
    // The path and query of the next request, with the session id once there is one.
    QByteArray target() const;
    void poll();
    void onPollFinished(int status, const QByteArray &reasonPhrase, const QByteArray &body);
    void flush();
    void onPostFinished(int status, const QByteArray &reasonPhrase);
    // A status other than 2xx fails the transport: a redirect too, as the
    // query carries the token. False when it did.
    bool acceptStatus(int status, const QByteArray &reasonPhrase);
    void onRequestFailed(HttpFailure failure, const QString &description);
    void fail(EngineIo::CloseReason reason, const QString &description);

    QUrl m_url;
    QString m_sid;
    qint64 m_maxPayload = 1000000;
    // Both go to the farewell when the transport closes.
    HttpConnection *m_poll = nullptr;
    HttpConnection *m_post = nullptr;
    QList<EngineIo::Packet> m_writeQueue;
    bool m_done = false;
};
