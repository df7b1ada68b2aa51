#pragma once

#include "net/engine_io_session.h"
#include "net/socket_io_packet.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringView>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

// A Socket.IO client for the default namespace: one object is one socket and
// one Engine.IO session, and it never reconnects by itself.
//
// Handlers are registered per event name and get the event's arguments. The
// client's own events are "connect" (no arguments), "connect_error" ({message,
// data?}: refused, timed out, or the way to the server failed), and
// "disconnect" ([reason]), which comes once and only after "connect". The
// reasons are "io server disconnect", "io client disconnect", "ping timeout",
// "transport close", "transport error" and "parse error"; the last two follow
// an "error" ({message}) that tells what went wrong. The server may send any
// event but "connect", "connect_error" and "disconnect".
class SocketIoClient : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<void(const QJsonArray &arguments)>;

    struct Options
    {
        QUrl serverRoot;
        QString path = QStringLiteral("/ws");
        // Sent first in the query, in this order.
        QList<std::pair<QString, QString>> query;
        // From the start to the server's CONNECT reply, over every transport tried.
        std::chrono::milliseconds connectTimeout { 8000 };
        QStringList transports { QStringLiteral("websocket"), QStringLiteral("polling") };
    };

    explicit SocketIoClient(Options options, QObject *parent = nullptr);
    ~SocketIoClient() override;

    // Starts connecting; a client connects once.
    void open();

    void on(const QString &event, Handler handler);
    // Removes the handlers of one event, or of all; a removed handler is not
    // called again, not even for an event already being delivered.
    void off(const QString &event);
    void offAll();

    // Sends one event while connected and drops it otherwise (nothing is
    // buffered). Reserved names go only to this client's own handlers.
    void emitEvent(const QString &event, const QJsonArray &arguments = {});
    void emitEvent(const QString &event, const QJsonValue &argument) { emitEvent(event, QJsonArray { argument }); }

    // Leaves the namespace and closes the session; "disconnect" comes with
    // "io client disconnect" when the socket was connected.
    void disconnect();
    // disconnect() without any handler call, and the object goes later; safe
    // inside a handler of this client.
    void dispose();

    bool isConnected() const { return m_state == State::Connected; }
    // The id the server gave this socket in its CONNECT reply; empty before.
    const QString &id() const { return m_id; }
    QString transportName() const { return m_session->transportName(); }

    // Names the client keeps for its own events; they are never sent.
    static bool isReservedEvent(QStringView event);
    // The reserved names that only this client raises, never the server.
    static bool isClientOnlyEvent(QStringView event);

private:
    enum class State { Idle, Opening, Handshaking, Connected, Closed };

    struct HandlerEntry
    {
        Handler handler;
        bool active = true;
    };

    void onSessionOpened();
    void onSessionMessage(const QByteArray &text);
    void onSessionBinary(const QByteArray &data);
    void onSessionClosed(EngineIo::CloseReason reason, const QString &description);
    // A plain event in the default namespace, read from its bytes: the name
    // by a scan, the arguments only when the name has a handler. False when
    // the packet needs the full decoder (an escape in the name, an ack id).
    bool handleEventBytes(QByteArrayView text);
    void handlePacket(SocketIo::Packet packet);
    void failConnect(const QString &message, const QJsonValue &data = QJsonValue(QJsonValue::Undefined));
    // The socket is lost; `error` is what went wrong when it failed rather than closed.
    void lose(const QString &reason, const QString &error = {});
    void dispatch(QByteArrayView event, const QJsonArray &arguments);

    Options m_options;
    EngineIoSession *m_session = nullptr;
    State m_state = State::Idle;
    QString m_id;
    QTimer m_connectTimer;
    SocketIo::BinaryReassembler m_reassembler;
    // Keyed by the UTF-8 bytes of the event name, as names arrive.
    QHash<QByteArray, QList<std::shared_ptr<HandlerEntry>>> m_handlers;
    bool m_disposed = false;
};
