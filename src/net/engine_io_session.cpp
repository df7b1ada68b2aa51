/*
 * Runs the session as a one-way state machine: once Closed, it cannot be opened again. open()
 * tries the transports in turn until one delivers a valid open packet; from then on onPacket()
 * answers pings, restarts the heartbeat timer and passes messages on as signals. Heartbeat expiry,
 * protocol errors and transport failures with no fallback left all meet in finish(), which drops
 * the transport before it emits closed().
 */
#include "net/engine_io_session.h"

#include "net/engine_io_transport.h"

EngineIoSession::EngineIoSession(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_url(engineUrl(m_options))
{
    m_pingTimeout.setSingleShot(true);
    connect(&m_pingTimeout, &QTimer::timeout, this,
        [this] { finish(EngineIo::CloseReason::PingTimeout, QStringLiteral("no ping from the server")); });
}

EngineIoSession::~EngineIoSession()
{
    // Done while the members still exist and without emitting closed(); the QObject base would
    // delete the child transport only after they are gone.
    dropTransport();
}

QByteArray EngineIoSession::encodeQueryValue(const QString &value)
{
    // A value cannot split the query: "a b&c" becomes "a%20b%26c".
    return QUrl::toPercentEncoding(value, QByteArrayLiteral("!~*'()"));
}

QUrl EngineIoSession::engineUrl(const Options &options)
{
    QUrl url = options.serverRoot;
    QString path = options.serverRoot.path();
    // Avoids a double slash: root path "/app/" and "/ws" give "/app/ws/".
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    path += options.path;
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path);
    QByteArray query;
    for (const auto &[name, value] : options.query)
        query += encodeQueryValue(name) + '=' + encodeQueryValue(value) + '&';
    query += "EIO=4";
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    url.setFragment({});
    return url;
}

QString EngineIoSession::transportName() const
{
    return m_transport ? m_transport->name() : QString();
}

void EngineIoSession::open()
{
    if (m_state != State::Idle)
        return;
    m_state = State::Opening;
    startTransport();
}

void EngineIoSession::startTransport()
{
    dropTransport();
    while (m_nextTransport < m_options.transports.size()) {
        // The index moves on before the name is checked, so a failed or unknown name is never
        // tried twice.
        const QString name = m_options.transports.at(m_nextTransport++);
        if (name == QLatin1String("websocket"))
            m_transport = new WebSocketTransport(this);
        else if (name == QLatin1String("polling"))
            m_transport = new PollingTransport(this);
        else
            continue;
        break;
    }
    if (!m_transport) {
        finish(EngineIo::CloseReason::TransportError, QStringLiteral("no transport could be opened"));
        return;
    }
    // Connected before open(), so nothing reported while opening is missed.
    connect(m_transport, &EngineTransport::packetReceived, this, &EngineIoSession::onPacket);
    connect(m_transport, &EngineTransport::failed, this, &EngineIoSession::onTransportFailed);
    m_transport->open(m_url);
}

void EngineIoSession::sendMessage(QByteArray text)
{
    // Outside Open the message is dropped, not queued.
    if (m_state == State::Open && m_transport)
        m_transport->send({ EngineIo::Packet::text(EngineIo::PacketType::Message, std::move(text)) });
}

void EngineIoSession::close()
{
    if (m_state == State::Closed)
        return;
    m_state = State::Closed;
    m_pingTimeout.stop();
    dropTransport();
}

void EngineIoSession::onPacket(const EngineIo::Packet &packet)
{
    if (m_state == State::Opening) {
        if (packet.type != EngineIo::PacketType::Open) {
            finish(EngineIo::CloseReason::ParseError, QStringLiteral("the session did not begin with an open packet"));
            return;
        }
        auto info = EngineIo::parseOpen(packet.data);
        if (!info) {
            finish(EngineIo::CloseReason::ParseError, QStringLiteral("malformed open packet"));
            return;
        }
        m_openInfo = std::move(*info);
        // Both are set before opened() is emitted, because a slot may send at once and polling
        // puts the sid into its next request.
        m_transport->setSessionId(m_openInfo.sid);
        m_transport->setMaxPayload(m_openInfo.maxPayload);
        m_state = State::Open;
        // The longest silence allowed is the sum: an interval of 25000 and a timeout of 20000 give
        // 45000 ms.
        m_pingTimeout.start(m_openInfo.pingIntervalMs + m_openInfo.pingTimeoutMs);
        emit opened();
        return;
    }
    if (m_state != State::Open)
        return;

    switch (packet.type) {
    case EngineIo::PacketType::Ping:
        // The heartbeat values are the server's, so they are not scaled.
        m_pingTimeout.start(m_openInfo.pingIntervalMs + m_openInfo.pingTimeoutMs);
        // Sending can fail at once and, through finish(), clear m_transport, so nothing after this
        // may use it.
        m_transport->send({ EngineIo::Packet::text(EngineIo::PacketType::Pong) });
        break;
    case EngineIo::PacketType::Message:
        if (packet.binary)
            emit binaryReceived(packet.data);
        else
            emit messageReceived(packet.data);
        break;
    case EngineIo::PacketType::Close:
        finish(EngineIo::CloseReason::TransportClose, QStringLiteral("the server closed the session"));
        break;
    case EngineIo::PacketType::Open:
        finish(EngineIo::CloseReason::ParseError, QStringLiteral("a second open packet"));
        break;
    case EngineIo::PacketType::Pong:
    case EngineIo::PacketType::Upgrade:
    case EngineIo::PacketType::Noop:
        break;
    }
}

void EngineIoSession::onTransportFailed(EngineIo::CloseReason reason, const QString &description)
{
    // Before the handshake another transport may still get through.
    if (m_state == State::Opening && m_nextTransport < m_options.transports.size()) {
        // If only unknown names remain, startTransport() finishes the session with its own text
        // and this failure's description is lost.
        startTransport();
        return;
    }
    finish(reason, description);
}

void EngineIoSession::finish(EngineIo::CloseReason reason, const QString &description)
{
    if (m_state == State::Closed)
        return;
    // Set first, so a call that comes back in while the transport is dropped, or from a slot of
    // closed(), returns early.
    m_state = State::Closed;
    m_pingTimeout.stop();
    dropTransport();
    emit closed(reason, description);
}

void EngineIoSession::dropTransport()
{
    if (!m_transport)
        return;
    EngineTransport *transport = m_transport;
    // Cleared before close(), so a nested call finds nothing to drop. Disconnecting next keeps
    // close() from reporting back, and deletion is deferred because this often runs inside a
    // signal of that same transport.
    m_transport = nullptr;
    transport->disconnect(this);
    transport->close();
    transport->deleteLater();
}
