/*
 * Runs the Socket.IO handshake and event delivery over one Engine.IO session, driven by that
 * session's four signals. The state moves from Idle through Opening and Handshaking to Connected
 * and ends in Closed, from which nothing leads back. Incoming text first meets a quick byte scan
 * for plain events; what the scan declines goes through the full decoder and, for binary packets,
 * the reassembler. Both routes end in dispatch, which calls the registered handlers. Code that
 * ends the connection sets Closed before it calls handlers, so they see the final state.
 */
#include "net/socket_io_client.h"

#include "config/delay_scale.h"
#include "utils/lifetime_guard.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <array>

namespace {
constexpr std::array kReservedEvents {
    QStringView(u"connect"),
    QStringView(u"connect_error"),
    QStringView(u"connect_timeout"),
    QStringView(u"connecting"),
    QStringView(u"disconnect"),
    QStringView(u"error"),
    QStringView(u"reconnect"),
    QStringView(u"reconnect_attempt"),
    QStringView(u"reconnect_failed"),
    QStringView(u"reconnect_error"),
    QStringView(u"reconnecting"),
    QStringView(u"ping"),
    QStringView(u"pong"),
};
// handleEventBytes compares against these three names as byte literals, so a change here has to be
// made there too.
constexpr std::array kClientOnlyEvents {
    QStringView(u"connect"),
    QStringView(u"connect_error"),
    QStringView(u"disconnect"),
};
} // namespace

bool SocketIoClient::isReservedEvent(QStringView event)
{
    return std::find(kReservedEvents.begin(), kReservedEvents.end(), event) != kReservedEvents.end();
}

bool SocketIoClient::isClientOnlyEvent(QStringView event)
{
    return std::find(kClientOnlyEvents.begin(), kClientOnlyEvents.end(), event) != kClientOnlyEvents.end();
}

SocketIoClient::SocketIoClient(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    EngineIoSession::Options engine;
    engine.serverRoot = m_options.serverRoot;
    engine.path = m_options.path;
    engine.query = m_options.query;
    engine.transports = m_options.transports;
    // The session is a child object, deleted only after the destructor body has run, so the
    // destructor can still close it.
    m_session = new EngineIoSession(std::move(engine), this);
    QObject::connect(m_session, &EngineIoSession::opened, this, &SocketIoClient::onSessionOpened);
    QObject::connect(m_session, &EngineIoSession::messageReceived, this, &SocketIoClient::onSessionMessage);
    QObject::connect(m_session, &EngineIoSession::binaryReceived, this, &SocketIoClient::onSessionBinary);
    QObject::connect(m_session, &EngineIoSession::closed, this, &SocketIoClient::onSessionClosed);

    m_connectTimer.setSingleShot(true);
    QObject::connect(&m_connectTimer, &QTimer::timeout, this, [this] { failConnect(QStringLiteral("timeout")); });
}

SocketIoClient::~SocketIoClient()
{
    // Set before closing, so that anything the close reports back stops in dispatch and reaches no
    // handler.
    m_disposed = true;
    m_session->close();
}

void SocketIoClient::open()
{
    // Only a fresh client passes: after a failure, a loss or disconnect() the state is Closed, and
    // this call does nothing.
    if (m_state != State::Idle)
        return;
    m_state = State::Opening;
    m_connectTimer.start(DelayScale::scaled(m_options.connectTimeout));
    m_session->open();
}

void SocketIoClient::on(const QString &event, Handler handler)
{
    // Handlers of one event add up and run in the order they were registered. The entry is shared
    // so that a delivery in progress and off() see the same active flag.
    m_handlers[event.toUtf8()].append(std::make_shared<HandlerEntry>(HandlerEntry { std::move(handler), true }));
}

void SocketIoClient::off(const QString &event)
{
    // Taking the list out of the hash is not enough: a running dispatch holds its own copy of it,
    // and only the flag reaches that copy.
    const auto entries = m_handlers.take(event.toUtf8());
    for (const auto &entry : entries)
        entry->active = false;
}

void SocketIoClient::offAll()
{
    for (const auto &entries : std::as_const(m_handlers)) {
        for (const auto &entry : entries)
            entry->active = false;
    }
    m_handlers.clear();
}

void SocketIoClient::emitEvent(const QString &event, const QJsonArray &arguments)
{
    // This comes before the state check, so a reserved name reaches the local handlers even when
    // the client is not connected.
    if (isReservedEvent(event)) {
        dispatch(event.toUtf8(), arguments);
        return;
    }
    if (m_state == State::Connected)
        m_session->sendMessage(SocketIo::encodeEvent(event, arguments));
}

void SocketIoClient::disconnect()
{
    // The earlier state decides what follows: only a connected socket sends the Disconnect packet
    // and raises "disconnect". A client stopped while still connecting closes silently, without
    // "connect_error".
    const State previous = m_state;
    m_state = State::Closed;
    m_connectTimer.stop();
    m_reassembler.reset();
    if (previous == State::Connected)
        m_session->sendMessage(SocketIo::encode(SocketIo::Packet::of(SocketIo::PacketType::Disconnect)));
    m_session->close();
    if (previous == State::Connected)
        dispatch("disconnect", { QStringLiteral("io client disconnect") });
}

void SocketIoClient::dispose()
{
    if (m_disposed)
        return;
    // The flag silences dispatch before disconnect() runs, while the Disconnect packet is still
    // sent if the socket was connected. Deletion is deferred because the caller may be one of this
    // client's handlers.
    m_disposed = true;
    offAll();
    disconnect();
    deleteLater();
}

void SocketIoClient::onSessionOpened()
{
    if (m_state != State::Opening)
        return;
    m_state = State::Handshaking;
    m_session->sendMessage(SocketIo::encode(SocketIo::Packet::of(SocketIo::PacketType::Connect)));
}

void SocketIoClient::onSessionMessage(const QByteArray &text)
{
    // True means the text was consumed, which includes events that were dropped and packets that
    // ended the connection.
    if (!m_reassembler.isCollecting() && handleEventBytes(text))
        return;
    auto packet = SocketIo::decode(text);
    // Text while attachments are awaited is as malformed as an undecodable packet.
    if (!packet || m_reassembler.isCollecting()) {
        m_session->close();
        lose(QStringLiteral("parse error"), QStringLiteral("malformed packet"));
        return;
    }
    if (packet->type == SocketIo::PacketType::BinaryEvent || packet->type == SocketIo::PacketType::BinaryAck) {
        m_reassembler.start(std::move(*packet));
        // A packet that needs no attachments gets no binary message to complete it, so it has to
        // be picked up here.
        if (auto complete = m_reassembler.takeIfComplete())
            handlePacket(std::move(*complete));
        return;
    }
    handlePacket(std::move(*packet));
}

void SocketIoClient::onSessionBinary(const QByteArray &data)
{
    if (!m_reassembler.isCollecting()) {
        m_session->close();
        lose(QStringLiteral("parse error"), QStringLiteral("binary data without a packet awaiting it"));
        return;
    }
    // Until the last awaited attachment has come, this yields nothing and the packet stays in the
    // reassembler.
    if (auto complete = m_reassembler.add(data))
        handlePacket(std::move(*complete));
}

bool SocketIoClient::handleEventBytes(QByteArrayView text)
{
    // 2["name"] or 2["name",arguments...]
    if (!text.startsWith("2[\""))
        return false;
    // In 2["chat",{"a":1}] the name starts at index 3 and its closing quote is at 7. The comma at
    // 8 means that arguments follow, and they start at 9.
    constexpr qsizetype nameStart = 3;
    qsizetype nameEnd = nameStart;
    // Scanning bytes is enough for UTF-8 names, since the bytes of a multi-byte character are all
    // above the ASCII range and cannot look like a quote or a backslash.
    while (nameEnd < text.size() && text[nameEnd] != '"') {
        if (text[nameEnd] == '\\')
            return false;
        ++nameEnd;
    }
    // This also covers a name whose closing quote never came. The full decoder then judges the
    // packet.
    if (nameEnd + 1 >= text.size() || (text[nameEnd + 1] != ',' && text[nameEnd + 1] != ']'))
        return false;
    if (m_state != State::Connected)
        return true;
    // The name is a view into the text, and the handler lookup wraps it without copying, so an
    // event nobody listens to costs neither a copy nor a parse.
    const QByteArrayView name = text.sliced(nameStart, nameEnd - nameStart);
    // A server cannot raise this client's own connection events; its
    // "pong" or "error" reach their handlers like any other event.
    if (name == "connect" || name == "connect_error" || name == "disconnect"
        || !m_handlers.contains(QByteArray::fromRawData(name.data(), name.size())))
        return true;

    QJsonArray arguments;
    if (text[nameEnd + 1] == ',') {
        // The arguments are the list after the name: "[" and the rest.
        const QByteArrayView rest = text.sliced(nameEnd + 2);
        // The opening bracket was passed along with the name, so it is put back: {"a":1}] becomes
        // [{"a":1}], a complete JSON document.
        QByteArray list;
        list.reserve(rest.size() + 1);
        list.append('[').append(rest);
        QJsonParseError error {};
        const QJsonDocument document = QJsonDocument::fromJson(list, &error);
        if (error.error != QJsonParseError::NoError || !document.isArray()) {
            m_session->close();
            lose(QStringLiteral("parse error"), QStringLiteral("malformed packet"));
            return true;
        }
        arguments = document.array();
    } else if (nameEnd + 2 != text.size()) {
        // A packet without arguments has to end at the bracket after the name; further bytes make
        // it malformed.
        m_session->close();
        lose(QStringLiteral("parse error"), QStringLiteral("malformed packet"));
        return true;
    }
    dispatch(name, arguments);
    return true;
}

void SocketIoClient::handlePacket(SocketIo::Packet packet)
{
    if (packet.nsp != QLatin1String("/"))
        return;
    switch (packet.type) {
    case SocketIo::PacketType::Connect: {
        if (m_state != State::Handshaking)
            return;
        // A payload that is not an object reads as an empty one, so it fails the same way as a
        // missing sid.
        const QString sid = packet.data.toObject().value(QLatin1String("sid")).toString();
        if (sid.isEmpty()) {
            m_session->close();
            failConnect(QStringLiteral("parse error"));
            return;
        }
        m_id = sid;
        // The state changes and the timer stops before the handlers run, so a "connect" handler
        // can send events at once.
        m_state = State::Connected;
        m_connectTimer.stop();
        dispatch("connect", {});
        return;
    }
    case SocketIo::PacketType::ConnectError: {
        if (m_state != State::Handshaking)
            return;
        m_session->close();
        // The refusal may be a bare string or an object. A missing "data" reads as undefined,
        // which failConnect leaves out.
        if (packet.data.isString()) {
            failConnect(packet.data.toString());
        } else {
            const QJsonObject error = packet.data.toObject();
            failConnect(error.value(QLatin1String("message")).toString(), error.value(QLatin1String("data")));
        }
        return;
    }
    case SocketIo::PacketType::Disconnect:
        if (m_state != State::Connected)
            return;
        m_session->close();
        lose(QStringLiteral("io server disconnect"));
        return;
    case SocketIo::PacketType::Event:
    case SocketIo::PacketType::BinaryEvent: {
        if (m_state != State::Connected)
            return;
        QJsonArray arguments = packet.data.toArray();
        const QString event = arguments.first().toString();
        if (isClientOnlyEvent(event))
            return;
        // Handlers get the arguments alone, without the event name at the front.
        arguments.removeFirst();
        dispatch(event.toUtf8(), arguments);
        return;
    }
    case SocketIo::PacketType::Ack:
    case SocketIo::PacketType::BinaryAck:
        // This client never asks for acknowledgements.
        return;
    }
}

void SocketIoClient::onSessionClosed(EngineIo::CloseReason reason, const QString &description)
{
    const QString text = EngineIo::reasonText(reason);
    if (m_state == State::Connected) {
        // Only these two reasons raise "error" before "disconnect"; for the others the error text
        // stays empty. In the Closed state neither branch applies, so a late report changes
        // nothing.
        const bool failed
            = reason == EngineIo::CloseReason::TransportError || reason == EngineIo::CloseReason::ParseError;
        lose(text, failed ? (description.isEmpty() ? text : description) : QString());
    } else if (m_state == State::Opening || m_state == State::Handshaking)
        failConnect(description.isEmpty() ? text : description);
}

void SocketIoClient::failConnect(const QString &message, const QJsonValue &data)
{
    // The first failure wins: it sets Closed, so a later timeout or session report returns here
    // and "connect_error" comes once.
    if (m_state != State::Opening && m_state != State::Handshaking)
        return;
    m_state = State::Closed;
    m_connectTimer.stop();
    m_reassembler.reset();
    m_session->close();
    QJsonObject error { { QStringLiteral("message"), message } };
    if (!data.isUndefined())
        error.insert(QStringLiteral("data"), data);
    dispatch("connect_error", { error });
}

void SocketIoClient::lose(const QString &reason, const QString &error)
{
    // Before the connection is made a loss counts as a failed connect: handlers get
    // "connect_error" with the reason, and the error text is not used.
    if (m_state == State::Opening || m_state == State::Handshaking) {
        failConnect(reason);
        return;
    }
    if (m_state != State::Connected)
        return;
    // With Closed set first, a handler that calls disconnect() during the events below does not
    // raise a second "disconnect".
    m_state = State::Closed;
    m_reassembler.reset();
    m_session->close();
    if (!error.isEmpty())
        dispatch("error", { QJsonObject { { QStringLiteral("message"), error } } });
    dispatch("disconnect", { reason });
}

void SocketIoClient::dispatch(QByteArrayView event, const QJsonArray &arguments)
{
    const auto found = m_handlers.constFind(QByteArray::fromRawData(event.data(), event.size()));
    if (found == m_handlers.constEnd() || m_disposed)
        return;
    // A handler may add or remove handlers, or dispose the client.
    const QList<std::shared_ptr<HandlerEntry>> entries = *found;
    const LifetimeGuard self(this);
    for (const auto &entry : entries) {
        // The guard is tested first because m_disposed is itself a member and cannot be read once
        // a handler has deleted the client.
        if (!self || m_disposed)
            return;
        // A handler removed earlier in this delivery is skipped; one added during it is not in the
        // copied list and waits for the next event.
        if (entry->active)
            entry->handler(arguments);
    }
}
