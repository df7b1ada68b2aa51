/*
 * Turns Socket.IO text packets into Packet values and back, and merges binary attachments into the
 * JSON that refers to them. decode() reads the header fields from left to right with one cursor,
 * then checks that the payload suits the type. A binary packet it returns still holds
 * placeholders: it goes to start(), then takeIfComplete() covers the case of no attachments, and
 * add() takes the attachments in order until it returns the packet. That packet has the plain
 * Event or Ack type.
 */
#include "net/socket_io_packet.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace SocketIo {

namespace {
// Deeper JSON than Qt's own parser accepts cannot reach the resolver anyway.
constexpr int kMaxDepth = 1024;
// Fifteen digits stay below 2^53 and far below the qint64 limit, so the sum in decode() cannot
// overflow.
constexpr qsizetype kMaxAckDigits = 15;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The text must not be empty, since front() is read at once; decode() calls this only while
// characters remain.
std::optional<QJsonValue> parseJson(QByteArrayView text)
{
    // Lists and objects parse directly; a scalar is wrapped so Qt accepts it.
    const bool container = text.front() == '[' || text.front() == '{';
    QByteArray document;
    if (container) {
        document = text.toByteArray();
    } else {
        document.reserve(text.size() + 2);
        document.append('[').append(text.data(), text.size()).append(']');
    }
    QJsonParseError error {};
    const QJsonDocument parsed = QJsonDocument::fromJson(document, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    if (!container) {
        const QJsonArray wrapped = parsed.array();
        // The wrapper must hold exactly one value: 1,2 becomes [1,2] and is refused, and so is
        // blank text, which becomes an empty list.
        if (wrapped.size() != 1)
            return std::nullopt;
        return wrapped.first();
    }
    if (parsed.isArray())
        return QJsonValue(parsed.array());
    return QJsonValue(parsed.object());
}

// Undefined means no JSON at all, while the text null gives a Null value, so a Disconnect followed
// by null is refused.
bool isPayloadValid(const Packet &packet)
{
    const QJsonValue &data = packet.data;
    switch (packet.type) {
    case PacketType::Connect:
        return data.isUndefined() || data.isObject();
    case PacketType::Disconnect:
        return data.isUndefined();
    case PacketType::ConnectError:
        return data.isObject() || data.isString();
    case PacketType::Event:
    case PacketType::BinaryEvent: {
        if (!data.isArray())
            return false;
        const QJsonArray array = data.toArray();
        return !array.isEmpty() && array.first().isString();
    }
    case PacketType::Ack:
    case PacketType::BinaryAck:
        return data.isArray() && packet.ackId.has_value();
    }
    return false;
}

bool isBinary(PacketType type)
{
    return type == PacketType::BinaryEvent || type == PacketType::BinaryAck;
}
} // namespace

// For example, 51-/chat,12["file",{"_placeholder":true,"num":0}] gives a BinaryEvent with 1
// attachment, namespace /chat, ack id 12 and the list as data.
std::optional<Packet> decode(QByteArrayView text)
{
    if (text.isEmpty() || !isDigit(text.front()) || text.front() > '6')
        return std::nullopt;
    Packet packet;
    packet.type = PacketType(text.front() - '0');
    qsizetype at = 1;

    if (isBinary(packet.type)) {
        const qsizetype dash = text.indexOf('-', at);
        // At most two digits keep the count at 99 or less. The search may also hit a dash inside
        // the JSON: in 5["a-b"] it lies three characters on and is refused here.
        if (dash < 0 || dash == at || dash - at > 2)
            return std::nullopt;
        int count = 0;
        for (qsizetype i = at; i < dash; ++i) {
            if (!isDigit(text[i]))
                return std::nullopt;
            count = count * 10 + (text[i] - '0');
        }
        if (count > kMaxAttachments)
            return std::nullopt;
        packet.attachments = count;
        at = dash + 1;
    }

    if (at < text.size() && text[at] == '/') {
        const qsizetype comma = text.indexOf(',', at);
        // Without a comma the namespace runs to the end, so 0/chat is a Connect to /chat with no
        // payload.
        const qsizetype end = comma < 0 ? text.size() : comma;
        packet.nsp = QString::fromUtf8(text.sliced(at, end - at));
        at = comma < 0 ? text.size() : comma + 1;
    }

    if (at < text.size() && isDigit(text[at])) {
        qint64 id = 0;
        qsizetype digits = 0;
        while (at < text.size() && isDigit(text[at])) {
            if (++digits > kMaxAckDigits)
                return std::nullopt;
            id = id * 10 + (text[at] - '0');
            ++at;
        }
        packet.ackId = id;
    }

    if (at < text.size()) {
        auto data = parseJson(text.sliced(at));
        if (!data)
            return std::nullopt;
        packet.data = std::move(*data);
    }
    if (!isPayloadValid(packet))
        return std::nullopt;
    return packet;
}

QByteArray encode(const Packet &packet)
{
    QByteArray text;
    text.append(char('0' + int(packet.type)));
    if (isBinary(packet.type))
        text.append(QByteArray::number(packet.attachments)).append('-');
    // The default namespace is left out, as decode() assumes it: an Event for /chat with ack id 7
    // and ["hi"] becomes 2/chat,7["hi"].
    if (packet.nsp != QLatin1String("/"))
        text.append(packet.nsp.toUtf8()).append(',');
    if (packet.ackId)
        text.append(QByteArray::number(*packet.ackId));
    if (packet.data.isArray())
        text.append(QJsonDocument(packet.data.toArray()).toJson(QJsonDocument::Compact));
    else if (packet.data.isObject())
        text.append(QJsonDocument(packet.data.toObject()).toJson(QJsonDocument::Compact));
    else if (!packet.data.isUndefined()) {
        // QJsonDocument holds only a list or an object, so a scalar is written as a one-item list
        // and loses the outer brackets.
        const QByteArray wrapped = QJsonDocument(QJsonArray { packet.data }).toJson(QJsonDocument::Compact);
        text.append(wrapped.mid(1, wrapped.size() - 2));
    }
    return text;
}

// Writes to the default namespace without an ack id: join with the arguments "room" and 3 becomes
// 2["join","room",3].
QByteArray encodeEvent(const QString &event, const QJsonArray &arguments)
{
    QJsonArray items { event };
    for (const QJsonValue &argument : arguments)
        items.append(argument);
    QByteArray text("2");
    text.append(QJsonDocument(items).toJson(QJsonDocument::Compact));
    return text;
}

// A packet still being collected is dropped along with its buffers.
void BinaryReassembler::start(Packet packet)
{
    m_buffers.clear();
    m_packet = std::move(packet);
}

std::optional<Packet> BinaryReassembler::add(const QByteArray &attachment)
{
    if (!m_packet)
        return std::nullopt;
    m_buffers.append(attachment);
    if (m_buffers.size() < m_packet->attachments)
        return std::nullopt;
    return finish();
}

// Meant to follow start() directly: with 0 attachments the test 0 < 0 fails and the packet is
// finished without waiting for add().
std::optional<Packet> BinaryReassembler::takeIfComplete()
{
    if (!m_packet || m_buffers.size() < m_packet->attachments)
        return std::nullopt;
    return finish();
}

void BinaryReassembler::reset()
{
    m_packet.reset();
    m_buffers.clear();
}

std::optional<Packet> BinaryReassembler::finish()
{
    // Both callers have checked that m_packet holds a value. The placeholders must be resolved
    // before reset(), which clears the buffers.
    Packet packet = std::move(*m_packet);
    packet.data = resolvePlaceholders(packet.data, m_buffers);
    packet.type = packet.type == PacketType::BinaryEvent ? PacketType::Event : PacketType::Ack;
    reset();
    return packet;
}

QJsonValue resolvePlaceholders(const QJsonValue &value, const QList<QByteArray> &attachments, int depth)
{
    if (depth > kMaxDepth)
        return QJsonValue::Null;
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i)
            array[i] = resolvePlaceholders(array.at(i), attachments, depth + 1);
        return array;
    }
    if (!value.isObject())
        return value;
    QJsonObject object = value.toObject();
    if (object.value(QLatin1String("_placeholder")).toBool() && object.value(QLatin1String("num")).isDouble()) {
        const double num = object.value(QLatin1String("num")).toDouble();
        // The range is checked before the cast, because converting a double that does not fit is
        // undefined. With two attachments, 1 is accepted, while 2, -1 and 1.5 give null.
        if (num >= 0 && num < double(attachments.size()) && num == double(qsizetype(num)))
            return QString::fromLatin1(attachments.at(qsizetype(num)).toBase64());
        return QJsonValue::Null;
    }
    for (auto it = object.begin(); it != object.end(); ++it)
        it.value() = resolvePlaceholders(it.value(), attachments, depth + 1);
    return object;
}

} // namespace SocketIo
