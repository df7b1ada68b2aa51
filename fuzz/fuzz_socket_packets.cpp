// libFuzzer target over everything the client decodes from the network: the
// input is taken as one Engine.IO packet, as an open packet, and as a polling
// payload whose packets run through the Socket.IO decoder, the attachment
// reassembly and the envelope building, as the client does with them.

#include "net/engine_io_packet.h"
#include "net/socket_io_packet.h"
#include "realtime/socket_event_envelope.h"

#include <QJsonArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}

void deliver(const SocketIo::Packet &packet)
{
    if (packet.type != SocketIo::PacketType::Event)
        return;
    QJsonArray arguments = packet.data.toArray();
    const QString event = arguments.first().toString();
    arguments.removeFirst();
    SocketEventEnvelope::fromEvent(event, arguments, QStringLiteral("2024-01-01T00:00:00.000"));
    // Every name is also tried as a dedicated event and as the generic one.
    SocketEventEnvelope::fromEvent(u"message", arguments, QStringLiteral("t"));
    SocketEventEnvelope::fromEvent(u"new_group_message", arguments, QStringLiteral("t"));
}

void decodeSocketPacket(QByteArrayView text, SocketIo::BinaryReassembler &reassembler)
{
    const auto packet = SocketIo::decode(text);
    if (!packet)
        return;
    // What is decoded encodes to something that decodes to the same.
    const auto again = SocketIo::decode(SocketIo::encode(*packet));
    check(again && again->type == packet->type && again->data == packet->data && again->ackId == packet->ackId
        && again->attachments == packet->attachments);
    if (packet->type == SocketIo::PacketType::BinaryEvent || packet->type == SocketIo::PacketType::BinaryAck) {
        check(packet->attachments <= SocketIo::kMaxAttachments);
        reassembler.start(*packet);
        if (auto complete = reassembler.takeIfComplete())
            deliver(*complete);
        return;
    }
    deliver(*packet);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));

    if (const auto packet = EngineIo::decodeText(input))
        check(EngineIo::encodeText(*packet) == input);
    EngineIo::parseOpen(input);

    const auto packets = EngineIo::decodePayload(input);
    if (!packets)
        return 0;
    check(EngineIo::decodePayload(EngineIo::encodePayload(*packets)) == packets);
    SocketIo::BinaryReassembler reassembler;
    for (const EngineIo::Packet &packet : *packets) {
        if (packet.binary) {
            if (auto complete = reassembler.add(packet.data))
                deliver(*complete);
        } else if (packet.type == EngineIo::PacketType::Message) {
            decodeSocketPacket(packet.data, reassembler);
        }
    }
    return 0;
}
