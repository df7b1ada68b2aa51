/*
 * Converts Engine.IO packets to and from their wire form without keeping any state. Websocket text
 * frames go through decodeText() and encodeText(); polling bodies are split or joined at the
 * record separator, and their text segments use the same two functions. Malformed input yields
 * nullopt, and one bad segment rejects the whole body. parseOpen() reads the data of an open
 * packet, after its type digit has been taken off.
 */
#include "net/engine_io_packet.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace EngineIo {

namespace {
bool isKnownType(char type)
{
    // The type digits run from '0' to '6' without a gap, so a range test is enough; it also keeps
    // the cast in decodeText() within the enumerators.
    return type >= char(PacketType::Open) && type <= char(PacketType::Noop);
}

std::optional<Packet> decodePayloadSegment(QByteArrayView segment)
{
    if (segment.startsWith('b')) {
        // By default Qt skips characters that are not base64 and would return altered bytes;
        // aborting turns them into a malformed packet. A lone "b" is a valid empty message.
        auto decoded
            = QByteArray::fromBase64Encoding(segment.sliced(1).toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        return Packet::binaryMessage(std::move(*decoded));
    }
    return decodeText(segment);
}
} // namespace

QString reasonText(CloseReason reason)
{
    switch (reason) {
    case CloseReason::TransportClose:
        return QStringLiteral("transport close");
    case CloseReason::TransportError:
        return QStringLiteral("transport error");
    case CloseReason::PingTimeout:
        return QStringLiteral("ping timeout");
    case CloseReason::ParseError:
        return QStringLiteral("parse error");
    }
    return {};
}

std::optional<Packet> decodeText(QByteArrayView frame)
{
    if (frame.isEmpty() || !isKnownType(frame.front()))
        return std::nullopt;
    return Packet::text(PacketType(frame.front()), frame.sliced(1).toByteArray());
}

QByteArray encodeText(const Packet &packet)
{
    QByteArray encoded;
    encoded.reserve(packet.data.size() + 1);
    encoded.append(char(packet.type));
    encoded.append(packet.data);
    return encoded;
}

std::optional<QList<Packet>> decodePayload(QByteArrayView body)
{
    QList<Packet> packets;
    qsizetype start = 0;
    // With <=, an empty body or a trailing separator still yields one empty segment, which
    // decodeText() refuses. After the last packet, `start` is size + 1 and the loop ends.
    while (start <= body.size()) {
        qsizetype end = body.indexOf(kRecordSeparator, start);
        if (end < 0)
            end = body.size();
        auto packet = decodePayloadSegment(body.sliced(start, end - start));
        if (!packet)
            return std::nullopt;
        packets.append(std::move(*packet));
        start = end + 1;
    }
    return packets;
}

qsizetype encodedPayloadSize(const Packet &packet)
{
    // Base64 writes 4 characters for every 3 bytes begun, padding included: 5 bytes give (5 + 2) /
    // 3 * 4 = 8, plus 1 for the "b".
    if (packet.binary)
        return 1 + (packet.data.size() + 2) / 3 * 4;
    return 1 + packet.data.size();
}

QByteArray encodePayload(const QList<Packet> &packets)
{
    QByteArray body;
    qsizetype size = 0;
    for (const Packet &packet : packets)
        size += encodedPayloadSize(packet) + 1;
    body.reserve(size);
    for (const Packet &packet : packets) {
        // Every packet writes at least its type digit or "b", so the body is empty only before the
        // first one and no separator leads or trails.
        if (!body.isEmpty())
            body.append(kRecordSeparator);
        if (packet.binary)
            body.append('b').append(packet.data.toBase64());
        else
            body.append(encodeText(packet));
    }
    return body;
}

std::optional<OpenInfo> parseOpen(QByteArrayView data)
{
    const QJsonDocument document = QJsonDocument::fromJson(data.toByteArray());
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    OpenInfo info;
    info.sid = object.value(QLatin1String("sid")).toString();
    const double interval = object.value(QLatin1String("pingInterval")).toDouble(-1);
    const double timeout = object.value(QLatin1String("pingTimeout")).toDouble(-1);
    // Heartbeats beyond a day are nonsense and would overflow the timers.
    constexpr double kDayMs = 24.0 * 3600 * 1000;
    // A missing or non-numeric heartbeat value reads as -1 and fails here. The upper bound of
    // 86,400,000 ms keeps both casts, and even their sum, within int.
    if (info.sid.isEmpty() || !(interval > 0 && interval <= kDayMs) || !(timeout > 0 && timeout <= kDayMs))
        return std::nullopt;
    info.pingIntervalMs = int(interval);
    info.pingTimeoutMs = int(timeout);
    // Unlike the heartbeat values, this one is optional: when it is absent or out of range,
    // OpenInfo's default of 1000000 stays.
    const double maxPayload = object.value(QLatin1String("maxPayload")).toDouble(0);
    if (maxPayload >= 1 && maxPayload <= 1e12)
        info.maxPayload = qint64(maxPayload);
    for (const QJsonValue &upgrade : object.value(QLatin1String("upgrades")).toArray()) {
        if (upgrade.isString())
            info.upgrades.append(upgrade.toString());
    }
    return info;
}

} // namespace EngineIo
