#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The packets of Engine.IO protocol 4, the transport layer under Socket.IO.
// A text packet is its type digit followed by its data; a binary message is
// a websocket binary frame as it is, and "b" + base64 inside a polling payload,
// where packets are joined by the record separator 0x1e.
namespace EngineIo {

enum class PacketType : char {
    Open = '0',
    Close = '1',
    Ping = '2',
    Pong = '3',
    Message = '4',
    Upgrade = '5',
    Noop = '6',
};

struct Packet
{
    PacketType type = PacketType::Message;
    QByteArray data;
    bool binary = false; // only Message packets are binary

    static Packet text(PacketType type, QByteArray data = {}) { return { type, std::move(data), false }; }
    static Packet binaryMessage(QByteArray data) { return { PacketType::Message, std::move(data), true }; }
    friend bool operator==(const Packet &, const Packet &) = default;
};

// Why a session or its transport ended; a disconnect reports it by its text.
enum class CloseReason {
    TransportClose, // the other side ended it
    TransportError, // the way to the server failed
    PingTimeout, // the server's heartbeat stopped
    ParseError, // the server sent what the protocol does not allow
};
// "transport close", "transport error", "ping timeout", "parse error".
QString reasonText(CloseReason reason);

// What the server announces in its open packet.
struct OpenInfo
{
    QString sid;
    QStringList upgrades;
    int pingIntervalMs = 0;
    int pingTimeoutMs = 0;
    qint64 maxPayload = 1000000;
};

inline constexpr char kRecordSeparator = '\x1e';

// The most the client takes in one websocket message or one polling body: a
// message carries one chat text of up to about 10 MB; anything larger ends
// the transport instead of piling up in memory.
inline constexpr qint64 kMaxIncomingBytes = 12 * 1024 * 1024;

// One text packet (a websocket text frame). nullopt for an empty frame or an unknown type.
std::optional<Packet> decodeText(QByteArrayView frame);
// The type digit and the data; binary messages are not text and are not accepted here.
QByteArray encodeText(const Packet &packet);

// A polling body: nullopt when any packet in it is malformed.
std::optional<QList<Packet>> decodePayload(QByteArrayView body);
QByteArray encodePayload(const QList<Packet> &packets);
// Size of one packet inside a polling payload, without its separator.
qsizetype encodedPayloadSize(const Packet &packet);

// The JSON of an open packet; nullopt without a sid or sensible heartbeat values.
std::optional<OpenInfo> parseOpen(QByteArrayView data);

} // namespace EngineIo
