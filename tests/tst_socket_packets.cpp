/*
 * Checks the text formats of a Socket.IO connection by comparing literal strings with decoded
 * packets, and the reverse, with no server involved. The tests go up layer by layer: Engine.IO
 * packets and polling payloads, the Socket.IO packets carried inside Engine.IO messages, the
 * connection URL, and finally the JSON envelope built from a received event. Malformed input is
 * expected to give an empty result. Slots whose names end in _data fill a table, and QtTest runs
 * the slot of the same name without that ending once per row.
 */
#include "net/engine_io_packet.h"
#include "net/engine_io_session.h"
#include "net/socket_io_packet.h"
#include "realtime/socket_event_envelope.h"

#include <QJsonDocument>
#include <QtTest>

namespace {
// Parses any JSON value, including a bare string such as "no". The text is wrapped in brackets
// because QJsonDocument has traditionally accepted just an object or an array at the top level;
// the single element is then taken out again.
QJsonValue json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().first();
}
} // namespace

class TestSocketPackets : public QObject
{
    Q_OBJECT

private slots:
    void enginePackets()
    {
        using EngineIo::PacketType;
        QCOMPARE(EngineIo::decodeText("2")->type, PacketType::Ping);
        // The leading 4 is the Engine.IO message type and is removed. The remaining 2["a"] is
        // itself a Socket.IO packet, left untouched for the next layer.
        QCOMPARE(EngineIo::decodeText("42[\"a\"]")->data, "2[\"a\"]");
        QCOMPARE(EngineIo::decodeText("6")->type, PacketType::Noop);
        // Rejected are a missing type digit, a digit just past the last type (6, Noop) and a
        // character that is no digit.
        QVERIFY(!EngineIo::decodeText(""));
        QVERIFY(!EngineIo::decodeText("7"));
        QVERIFY(!EngineIo::decodeText("x"));
        QCOMPARE(EngineIo::encodeText(EngineIo::Packet::text(PacketType::Pong)), "3");
    }

    void pollingPayloads()
    {
        using EngineIo::Packet;
        using EngineIo::PacketType;
        const QList<Packet> packets { Packet::text(PacketType::Message, "2[\"x\",{\"a\":\"\\u001e\"}]"),
            Packet::binaryMessage(QByteArray("\x00\x1e\xff", 3)), Packet::text(PacketType::Ping) };
        const QByteArray body = EngineIo::encodePayload(packets);
        // Three packets are joined by two separators. A third 0x1e would mean that content had
        // leaked through raw, and decoding would split a packet there.
        QCOMPARE(body.count('\x1e'), 2); // a separator inside JSON is escaped, inside binary it is base64
        QCOMPARE(*EngineIo::decodePayload(body), packets);
        // The literal is split because a hex escape takes in each hex digit that follows: "\x1e3"
        // would be read as one character.
        QCOMPARE(EngineIo::decodePayload("2\x1e"
                                         "3")
                     ->size(),
            2);
        QVERIFY(!EngineIo::decodePayload(""));
        // A trailing separator leaves an empty last packet, which makes the payload invalid.
        QVERIFY(!EngineIo::decodePayload("2\x1e"));
        QVERIFY(!EngineIo::decodePayload("b!!!"));
        // One bad packet rejects the whole payload, even though the 2 before it is valid.
        QVERIFY(!EngineIo::decodePayload("2\x1e"
                                         "9"));
    }

    void openPacket()
    {
        const auto info = EngineIo::parseOpen(
            R"({"sid":"abc","upgrades":["websocket"],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
        QVERIFY(info);
        QCOMPARE(info->sid, "abc");
        QCOMPARE(info->upgrades, QStringList { "websocket" });
        QCOMPARE(info->pingIntervalMs, 25000);
        QCOMPARE(info->pingTimeoutMs, 20000);
        QVERIFY(!EngineIo::parseOpen(R"({"pingInterval":1,"pingTimeout":1})"));
        QVERIFY(!EngineIo::parseOpen(R"({"sid":"a","pingInterval":-1,"pingTimeout":1})"));
        // 1e300 is a valid JSON number but far outside the range of an int, so the range has to be
        // checked before converting.
        QVERIFY(!EngineIo::parseOpen(R"({"sid":"a","pingInterval":1e300,"pingTimeout":1})"));
        QVERIFY(!EngineIo::parseOpen("[]"));
    }

    void socketPackets_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("nsp");
        QTest::addColumn<qint64>("ackId"); // -1: none
        QTest::addColumn<QJsonValue>("data");
        QTest::addColumn<int>("attachments");

        // Undefined stands for a packet without data, which is distinct from a packet carrying a
        // JSON null.
        const QJsonValue none(QJsonValue::Undefined);
        QTest::newRow("connect") << QByteArray("0") << true << 0 << "/" << -1ll << none << 0;
        QTest::newRow("connect reply") << QByteArray(R"(0{"sid":"s1"})") << true << 0 << "/" << -1ll
                                       << json(R"({"sid":"s1"})") << 0;
        QTest::newRow("disconnect") << QByteArray("1") << true << 1 << "/" << -1ll << none << 0;
        QTest::newRow("event") << QByteArray(R"(2["news",{"a":1}])") << true << 2 << "/" << -1ll
                               << json(R"(["news",{"a":1}])") << 0;
        // Read from the left: type 2, namespace /admin up to the comma, ack id 12 up to the
        // bracket, then the data.
        QTest::newRow("event with namespace and ack")
            << QByteArray(R"(2/admin,12["x"])") << true << 2 << "/admin" << 12ll << json(R"(["x"])") << 0;
        QTest::newRow("ack") << QByteArray(R"(37[1])") << true << 3 << "/" << 7ll << json("[1]") << 0;
        QTest::newRow("connect error object") << QByteArray(R"(4{"message":"no","data":{"r":1}})") << true << 4 << "/"
                                              << -1ll << json(R"({"message":"no","data":{"r":1}})") << 0;
        QTest::newRow("connect error text")
            << QByteArray(R"(4"no")") << true << 4 << "/" << -1ll << json(R"("no")") << 0;
        // In 52- the 5 is the type and the 2 the attachment count. The count comes from this
        // prefix: the data holds just one placeholder, yet 2 is expected.
        QTest::newRow("binary event") << QByteArray(R"(52-["f",{"_placeholder":true,"num":0}])") << true << 5 << "/"
                                      << -1ll << json(R"(["f",{"_placeholder":true,"num":0}])") << 2;
        QTest::newRow("binary ack with namespace")
            << QByteArray(R"(61-/x,3[{"_placeholder":true,"num":0}])") << true << 6 << "/x" << 3ll
            << json(R"([{"_placeholder":true,"num":0}])") << 1;

        // A row must fill each column, so the values after false are fillers; socketPackets()
        // returns before it fetches them.
        const auto invalid = [&](const char *name, const char *text) {
            QTest::newRow(name) << QByteArray(text) << false << 0 << "/" << -1ll << none << 0;
        };
        invalid("empty", "");
        invalid("unknown type", "7");
        invalid("not a digit", "x");
        invalid("event without name", "2[]");
        invalid("event with number name", "2[1]");
        invalid("event object", R"(2{"a":1})");
        invalid("disconnect with data", R"(1{"a":1})");
        invalid("connect with list", "0[1]");
        invalid("broken json", R"(2["a",)");
        invalid("trailing garbage", R"(2["a"]x)");
        invalid("ack without id", "3[1]");
        invalid("binary without count", R"(5["a"])");
        // Type 5 followed by a count of 65, which is above the accepted number of attachments.
        invalid("too many attachments", R"(565-["a"])");
        invalid("huge count", R"(5999999999-["a"])");
        // After the type digit the id is 1234567890123456789. That would still fit a qint64, so
        // the accepted range has to end below that type's maximum.
        invalid("ack id overflow", R"(21234567890123456789["a"])");
    }
    void socketPackets()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        const auto packet = SocketIo::decode(text);
        QCOMPARE(packet.has_value(), valid);
        // An invalid row ends here, because packet is empty and must not be dereferenced below.
        if (!valid)
            return;
        QFETCH(int, type);
        QFETCH(QString, nsp);
        QFETCH(qint64, ackId);
        QFETCH(QJsonValue, data);
        QFETCH(int, attachments);
        QCOMPARE(int(packet->type), type);
        QCOMPARE(packet->nsp, nsp);
        QCOMPARE(packet->ackId.value_or(-1), ackId);
        QCOMPARE(packet->data, data);
        QCOMPARE(packet->attachments, attachments);
        // Encoding gives back what was decoded.
        QCOMPARE(SocketIo::decode(SocketIo::encode(*packet))->data, packet->data);
    }

    void binaryAttachmentsArePutInPlace()
    {
        SocketIo::BinaryReassembler reassembler;
        // The header announces two attachments, so the packet is held back until the second add().
        // Attachments are numbered by arrival: "zero" is 0 and "one" is 1, whatever the order of
        // their placeholders.
        reassembler.start(*SocketIo::decode(
            R"(52-["file",{"a":{"_placeholder":true,"num":1}},{"_placeholder":true,"num":0},{"_placeholder":true,"num":5}])"));
        QVERIFY(!reassembler.takeIfComplete());
        QVERIFY(!reassembler.add("zero"));
        const auto packet = reassembler.add("one");
        QVERIFY(packet);
        QVERIFY(!reassembler.isCollecting());
        // With its attachments filled in, the binary event is handed on as an ordinary Event.
        QCOMPARE(packet->type, SocketIo::PacketType::Event);
        // Placeholder 1 becomes b25l, the base64 of "one", and placeholder 0 becomes emVybw==,
        // that of "zero". Number 5 has no attachment and turns into null.
        QCOMPARE(packet->data, json(R"(["file",{"a":"b25l"},"emVybw==",null])"));
    }

    void outgoingEvents()
    {
        // The root namespace is left out of the encoded text, so no "/" appears after the type
        // digit.
        QCOMPARE(SocketIo::encodeEvent("hi", { QJsonObject { { "k", "v" } } }), R"(2["hi",{"k":"v"}])");
        QCOMPARE(SocketIo::encode(SocketIo::Packet::of(SocketIo::PacketType::Connect)), "0");
    }

    void queryEncoding()
    {
        // A space becomes %20, not a plus sign, and ü is encoded as its two UTF-8 bytes, C3 and
        // BC.
        QCOMPARE(EngineIoSession::encodeQueryValue("a+b/c=d:e&f%g h?!~*'()-_.ü"),
            "a%2Bb%2Fc%3Dd%3Ae%26f%25g%20h%3F!~*'()-_.%C3%BC");
        EngineIoSession::Options options;
        options.serverRoot = QUrl("https://example.invalid:8443");
        options.query = { { "deviceId", "d+1" }, { "token", "t/2" } };
        // FullyEncoded keeps the percent escapes visible, where the default form may decode some.
        // The plus in d+1 must appear as %2B: escaping twice would give %252B, and a bare plus is
        // often read as a space.
        QCOMPARE(EngineIoSession::engineUrl(options).toString(QUrl::FullyEncoded),
            "https://example.invalid:8443/ws/?deviceId=d%2B1&token=t%2F2&EIO=4");
    }

    void envelopeTable_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("type");
        // Pairs of event name and envelope type. Four differ: both private message events share
        // new_private_message, group_file_message joins new_group_message, and message_sent gains
        // a suffix.
        const QList<std::pair<const char *, const char *>> renames {
            { "group_devices_status", "group_devices_status" },
            { "online_devices", "online_devices" },
            { "device_status_update", "device_status_update" },
            { "new_message", "new_private_message" },
            { "new_group_message", "new_group_message" },
            { "file_message_received", "new_private_message" },
            { "group_file_message", "new_group_message" },
            { "device_joined_group", "device_joined_group" },
            { "device_left_group", "device_left_group" },
            { "message_sent", "message_sent_confirmation" },
            { "message_status_updated", "message_status_updated" },
            { "recent_messages", "recent_messages" },
            { "offline_messages", "offline_messages" },
            { "group_messages_synced", "group_messages_synced" },
            { "private_messages_synced", "private_messages_synced" },
        };
        for (const auto &[event, type] : renames)
            QTest::newRow(event) << QString(event) << QString(type);
    }
    void envelopeTable()
    {
        QFETCH(QString, event);
        QFETCH(QString, type);
        const QJsonObject payload { { "messageId", "m" } };
        // Just the first argument becomes the data; "second" is dropped. The parentheses around
        // the expected object keep its commas from splitting the macro's arguments.
        QCOMPARE(*SocketEventEnvelope::fromEvent(event, { payload, "second" }, "T"),
            (QJsonObject { { "type", type }, { "data", payload }, { "timestamp", "T" } }));
        // Without arguments the data key is still present and holds null. A missing key would read
        // as Undefined and fail the comparison.
        QCOMPARE(SocketEventEnvelope::fromEvent(event, {}, "T")->value("data"), QJsonValue(QJsonValue::Null));
    }

    void genericAndUnknownEvents()
    {
        const QJsonObject flat { { "type", "online_devices" }, { "devices", QJsonArray {} } };
        // A "message" event already carries a finished envelope, so its object passes through
        // unchanged and "T" is not added.
        QCOMPARE(*SocketEventEnvelope::fromEvent(u"message", { flat }, "T"), flat);
        QVERIFY(!SocketEventEnvelope::fromEvent(u"message", {}, "T"));
        QVERIFY(!SocketEventEnvelope::fromEvent(u"message", { "text" }, "T"));
        QVERIFY(!SocketEventEnvelope::fromEvent(u"pong", { flat }, "T"));
        QVERIFY(!SocketEventEnvelope::fromEvent(u"something_else", { flat }, "T"));
        // Matches the 15 rows of envelopeTable_data(); a new dedicated event needs a row there and
        // a new number here.
        QCOMPARE(SocketEventEnvelope::dedicatedEvents().size(), 15);
    }
};

// Runs on a QCoreApplication, so no display is needed. The .moc include that follows supplies the
// meta-object code for a Q_OBJECT class defined in a .cpp file.
QTEST_GUILESS_MAIN(TestSocketPackets)
#include "tst_socket_packets.moc"
