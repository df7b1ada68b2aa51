#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

// The packets of Socket.IO protocol 5, carried in Engine.IO message packets:
//   <type>[<attachments>-][<namespace>,][<ack id>][<JSON>]
// A binary event or ack announces how many binary attachments follow it as
// separate Engine.IO binary messages; its JSON holds {"_placeholder":true,"num":n}
// where each attachment belongs.
namespace SocketIo {

enum class PacketType : int {
    Connect = 0,
    Disconnect = 1,
    Event = 2,
    Ack = 3,
    ConnectError = 4,
    BinaryEvent = 5,
    BinaryAck = 6,
};

struct Packet
{
    PacketType type = PacketType::Event;
    QString nsp = QStringLiteral("/");
    std::optional<qint64> ackId;
    // Undefined when the packet carries no JSON.
    QJsonValue data = QJsonValue(QJsonValue::Undefined);
    int attachments = 0;

    static Packet of(PacketType type)
    {
        Packet packet;
        packet.type = type;
        return packet;
    }
};

// The most attachments one packet may announce; more is treated as malformed,
// so a hostile header cannot make the client wait for millions of frames.
inline constexpr int kMaxAttachments = 64;

// nullopt for anything the protocol does not allow, including a payload of the
// wrong kind for its type (an event must be a non-empty list led by a name).
std::optional<Packet> decode(QByteArrayView text);
// Text packets only: binary packets are never sent by this client.
QByteArray encode(const Packet &packet);
QByteArray encodeEvent(const QString &event, const QJsonArray &arguments);

// Collects the attachments of one binary packet and puts them in place.
class BinaryReassembler
{
public:
    // Starts collecting for a binary packet; a packet without attachments is done at once.
    void start(Packet packet);
    bool isCollecting() const { return m_packet.has_value(); }
    // Adds the next attachment; answers the finished packet when it was the last one.
    std::optional<Packet> add(const QByteArray &attachment);
    // The finished packet of start() when it needed no attachment.
    std::optional<Packet> takeIfComplete();
    void reset();

private:
    std::optional<Packet> finish();

    std::optional<Packet> m_packet;
    QList<QByteArray> m_buffers;
};

// Replaces each placeholder with the base64 text of its attachment (the
// handlers work on JSON); a placeholder without a matching attachment is null.
QJsonValue resolvePlaceholders(const QJsonValue &value, const QList<QByteArray> &attachments, int depth = 0);

} // namespace SocketIo
