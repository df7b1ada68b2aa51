#pragma once

#include "net/engine_io_packet.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWebSocketProtocol>

#include <optional>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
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
    // reason is "transport close", "transport error" or "parse error"; description carries no query.
    void failed(const QString &reason, const QString &description);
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
    void fail(const QString &reason, const QString &description);
    void release();

    QWebSocket *m_socket = nullptr;
    QUrl m_requestUrl;
    QTimer m_backlogCheck;
    std::optional<std::pair<QWebSocketProtocol::CloseCode, QString>> m_closeCode;
    bool m_done = false;
};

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
    QNetworkRequest request() const;
    // Bounds the reply: refused redirects, a declared or received body over
    // the limit and a status other than 2xx fail the transport.
    void watch(QNetworkReply *reply, QByteArray *body);
    void poll();
    void onPollFinished();
    void flush();
    void onPostFinished();
    // Takes a finished reply out of its slot; nullptr once the transport is
    // done or when the request failed (which fails the transport).
    QNetworkReply *takeFinished(QPointer<QNetworkReply> &slot);
    void fail(const QString &reason, const QString &description);
    QString replyError(QNetworkReply *reply) const;

    QNetworkAccessManager *m_network = nullptr;
    QUrl m_url;
    QString m_sid;
    qint64 m_maxPayload = 1000000;
    QPointer<QNetworkReply> m_pollReply;
    QPointer<QNetworkReply> m_postReply;
    QByteArray m_pollBody;
    QList<EngineIo::Packet> m_writeQueue;
    bool m_done = false;
};
