// The websocket transport against a server that writes its answers and frames
// byte by byte, through the whole Socket.IO client: what a client must refuse,
// how it closes, and its bounds in both directions.

#include "net/engine_io_packet.h"
#include "net/engine_io_transport.h"
#include "net/socket_io_client.h"

#include <QCryptographicHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>

using namespace std::chrono_literals;

namespace {
// The values are those of RFC 6455, where 8 and above are control frames. frame() takes a plain
// quint8, so a row can also send an opcode that is not listed here.
enum Opcode : quint8 { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// The defaults describe a frame a server may send; a row names just the field it wants to break.
struct FrameOptions
{
    bool fin = true;
    // Combined into the first byte as it is, so 0x40 sets the highest of the three bits.
    quint8 reserved = 0; // the three RSV bits, already shifted
    bool masked = false;
};

// One frame as a server writes it.
QByteArray frame(quint8 opcode, const QByteArray &payload, FrameOptions options = {})
{
    // Builds what it is told to and checks nothing, as many rows need a frame that breaks the
    // rules. The first byte joins the final bit, the reserved bits and the opcode: a whole text
    // frame starts with 0x81, and with 0x40 reserved it starts with 0xC1.
    QByteArray out;
    out.append(char((options.fin ? 0x80 : 0) | options.reserved | opcode));
    const quint8 mask = options.masked ? 0x80 : 0;
    const qsizetype length = payload.size();
    // The length takes the shortest of three forms. Up to 125 it sits in the second byte; 126 to
    // 65535 puts 126 there and adds two bytes, so a length of 126 is written 126, 0, 126; from
    // 65536 on it is 127 and eight bytes, highest first.
    if (length < 126) {
        out.append(char(mask | length));
    } else if (length < 65536) {
        out.append(char(mask | 126));
        out.append(char(length >> 8)).append(char(length & 0xff));
    } else {
        out.append(char(mask | 127));
        QByteArray wide(8, Qt::Uninitialized);
        qToBigEndian<quint64>(quint64(length), wide.data());
        out.append(wide);
    }
    if (!options.masked)
        return out + payload;
    // The key goes between the length and the payload, and byte i is combined with key byte i
    // modulo 4. Applying the same key again gives the payload back.
    const QByteArray key("\x01\x02\x03\x04", 4);
    out.append(key);
    for (qsizetype i = 0; i < length; ++i)
        out.append(char(payload[i] ^ key[i & 3]));
    return out;
}

// A close payload is the code in two bytes, highest first, then the reason: 1000 is 0x03 0xE8. The
// code is not checked, so 999 can be sent too.
QByteArray closeFrame(quint16 code, const QByteArray &reason = {})
{
    QByteArray payload(2, Qt::Uninitialized);
    qToBigEndian<quint16>(code, payload.data());
    return frame(Close, payload + reason);
}

// The text is an Engine.IO message (4) that holds a Socket.IO event (2): "news" and "after" give
// 42["news","after"]. The argument is put in without escaping, so a row can place invalid bytes
// there. Around a "news" argument stand 13 bytes, which the tests of the size bound count on.
QByteArray eventFrame(const QByteArray &name, const QByteArray &argument)
{
    return frame(Text, "42[\"" + name + "\",\"" + argument + "\"]");
}

// Holds the payload after unmasking. The final bit is not kept, so a fragment would look like a
// whole frame.
struct ClientFrame
{
    quint8 opcode = 0;
    QByteArray payload;
};

// A websocket server on loopback for one client at a time. It answers the
// upgrade with the given head, opens an Engine.IO session, and once the
// client has joined the namespace writes the scripted bytes. It records the
// frames the client sends (unmasked), and answers a close frame by closing.
class ScriptedServer
{
public:
    // Chooses the head of the upgrade answer; the accept key is right in all three, so only the
    // named difference can make the client refuse.
    enum class Upgrade { Valid, WithoutConnectionHeader, WithUnofferedExtension };

    ScriptedServer()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied.
            // m_connection keeps the latest one.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                m_connection = socket;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this] { read(); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    closedByClient = true;
                    // Deleted later because the socket is still emitting this signal. The QPointer
                    // to it then becomes null by itself.
                    socket->deleteLater();
                });
            }
        });
    }

    // No port is given, so the system picks a free one; root() is of use only after this call.
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    QUrl root() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort())); }
    QTcpSocket *connection() const { return m_connection; }

    // Gives the code of the first close frame that has one. A close frame without a code gives
    // nullopt, the same as no close frame.
    std::optional<quint16> clientCloseCode() const
    {
        for (const ClientFrame &sent : clientFrames) {
            if (sent.opcode == Close && sent.payload.size() >= 2)
                return qFromBigEndian<quint16>(sent.payload.constData());
        }
        return std::nullopt;
    }
    QList<QByteArray> clientPayloads(quint8 opcode) const
    {
        QList<QByteArray> payloads;
        for (const ClientFrame &sent : clientFrames) {
            if (sent.opcode == opcode)
                payloads.append(sent.payload);
        }
        return payloads;
    }

    // The settings below have to be in place before the client opens, since read() uses them as
    // the client's bytes arrive.
    Upgrade upgrade = Upgrade::Valid;
    // Written once the client has joined the namespace; a function may write more later.
    QByteArray script;
    // Called from within read(), right after the script has been written.
    std::function<void(QTcpSocket *)> afterJoin;
    QList<ClientFrame> clientFrames;
    // While false, arriving bytes stay in the socket, which is how a test plays a server that
    // stopped reading.
    bool reading = true;
    bool closedByClient = false;

private:
    // Takes the connection through its stages: wait for the complete request head, answer it, then
    // handle client frames one by one. TCP may deliver any part of these at a time, so the bytes
    // gather in m_buffer and whatever is incomplete waits for the next call.
    void read()
    {
        if (!reading)
            return;
        m_buffer += m_connection->readAll();
        if (!m_upgraded) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            answerUpgrade(m_buffer.left(end));
            // Bytes behind the blank line are kept, since they already belong to the first frames.
            m_buffer.remove(0, end + 4);
            m_upgraded = true;
        }
        while (auto sent = takeClientFrame()) {
            clientFrames.append(*sent);
            if (sent->opcode == Close) {
                // Sends back just the two bytes of the code, without the reason.
                // disconnectFromHost() writes out what is still pending before it closes, so the
                // answer is not lost.
                m_connection->write(frame(Close, sent->payload.left(2)));
                m_connection->disconnectFromHost();
                return;
            }
            // "40" is the client's request to join the default namespace: an Engine.IO message (4)
            // with a Socket.IO connect (0). The acceptance is written ahead of the script, so the
            // client is connected before the scripted bytes reach it.
            if (sent->opcode == Text && sent->payload == "40") {
                m_connection->write(frame(Text, R"(40{"sid":"socket-1"})"));
                m_connection->write(script);
                if (afterJoin)
                    afterJoin(m_connection);
            }
        }
    }

    void answerUpgrade(const QByteArray &head)
    {
        QByteArray key;
        // The lines are split at the line feed, so each still ends in a carriage return, which
        // trimmed() removes with the blank after the colon. Header names are compared in lower
        // case, but the key is cut from the original line because its case matters.
        for (const QByteArray &line : head.split('\n')) {
            if (line.toLower().startsWith("sec-websocket-key:"))
                key = line.mid(line.indexOf(':') + 1).trimmed();
        }
        // The proof RFC 6455 asks of a server: the key and the standard's fixed string, hashed
        // with SHA-1 and written in Base64. It has to be right, or the client would refuse every
        // row for this reason.
        const QByteArray accept
            = QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                  .toBase64();
        QByteArray answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
        if (upgrade != Upgrade::WithoutConnectionHeader)
            answer += "Connection: Upgrade\r\n";
        if (upgrade == Upgrade::WithUnofferedExtension)
            answer += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
        answer += "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
        m_connection->write(answer);
        // The Engine.IO open packet (type 0) follows the head at once, without waiting for the
        // client, and is sent for a faulty head as well. It offers no further transports.
        m_connection->write(frame(
            Text, R"(0{"sid":"s1","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})"));
    }

    // Takes one whole frame off the front of m_buffer. If any part is still missing it returns
    // nullopt and leaves the buffer as it was, so the next call starts again from the same first
    // byte.
    std::optional<ClientFrame> takeClientFrame()
    {
        const auto *bytes = reinterpret_cast<const uchar *>(m_buffer.constData());
        if (m_buffer.size() < 2)
            return std::nullopt;
        qsizetype head = 2;
        // The top bit of this byte is the mask flag and is cut off; 126 and 127 announce a longer
        // length field behind it.
        quint64 length = bytes[1] & 0x7f;
        if (length == 126) {
            if (m_buffer.size() < 4)
                return std::nullopt;
            length = qFromBigEndian<quint16>(bytes + 2);
            head = 4;
        } else if (length == 127) {
            if (m_buffer.size() < 10)
                return std::nullopt;
            length = qFromBigEndian<quint64>(bytes + 2);
            head = 10;
        }
        // The 4 is the masking key, which is taken as present without a look at the flag, since
        // clients must mask. The frame for "40" is 2 + 4 + 2 = 8 bytes.
        const qsizetype total = head + 4 + qsizetype(length);
        if (m_buffer.size() < total)
            return std::nullopt;
        ClientFrame sent { quint8(bytes[0] & 0x0f), m_buffer.mid(head + 4, qsizetype(length)) };
        for (qsizetype i = 0; i < sent.payload.size(); ++i)
            sent.payload[i] = char(sent.payload[i] ^ m_buffer[head + (i & 3)]);
        // Comes last because the loop above still reads the key from the buffer.
        m_buffer.remove(0, total);
        return sent;
    }

    QTcpServer m_server;
    QPointer<QTcpSocket> m_connection;
    QByteArray m_buffer;
    bool m_upgraded = false;
};

// What a client's own handlers and the "news" handler received, in order.
struct Outcome
{
    // The order matters: the tests compare the whole list, so an extra, missing or swapped event
    // fails.
    QStringList events;
    QStringList news;
    QString error;
    QString ending; // the connect_error message or the disconnect reason

    // The handlers keep a pointer to this object, so it has to stay where it is while the client
    // can call them.
    void attach(SocketIoClient &client)
    {
        client.on("connect", [this](const QJsonArray &) { events.append("connect"); });
        client.on("news", [this](const QJsonArray &arguments) {
            events.append("news");
            news.append(arguments.first().toString());
        });
        // An error is recorded but does not count as the end; ended() waits for the event that
        // follows it.
        client.on("error", [this](const QJsonArray &arguments) {
            events.append("error");
            error = arguments.first().toObject().value("message").toString();
        });
        client.on("connect_error", [this](const QJsonArray &arguments) {
            events.append("connect_error");
            ending = arguments.first().toObject().value("message").toString();
        });
        // The reason comes as a plain string here, unlike the object with a message that the two
        // error events carry.
        client.on("disconnect", [this](const QJsonArray &arguments) {
            events.append("disconnect");
            ending = arguments.first().toString();
        });
    }
    bool ended() const { return events.contains("disconnect") || events.contains("connect_error"); }
};

// The server must be listening already, as its port goes into the address. With websocket as the
// sole transport, the first bytes the server sees are the upgrade request.
std::unique_ptr<SocketIoClient> clientOf(const ScriptedServer &server)
{
    SocketIoClient::Options options;
    options.serverRoot = server.root();
    options.query = { { "deviceId", "d" }, { "token", "t" } };
    options.transports = { "websocket" };
    options.connectTimeout = 60s; // what is under test comes after the connection
    return std::make_unique<SocketIoClient>(options);
}
} // namespace

// Lets the enum be a column of the test table. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(ScriptedServer::Upgrade)

class TestWebSocketConformance : public QObject
{
    Q_OBJECT

private slots:
    // Each row: the upgrade answer, what the server writes after the join,
    // what the client's handlers see, and the code of the close frame the
    // client sends (0: none).
    void serverBytesGetTheirAnswer_data()
    {
        QTest::addColumn<ScriptedServer::Upgrade>("upgrade");
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("ending");
        QTest::addColumn<int>("closeCode");
        QTest::addColumn<QStringList>("news");
        // Where Qt's websocket client does otherwise than RFC 6455 says: what it does.
        QTest::addColumn<QString>("qtDeviation");
        using Upgrade = ScriptedServer::Upgrade;
        const QStringList connectError { "connect_error" };
        // What a client shows that joined and then refused a frame: the error first, then the
        // disconnect.
        const QStringList dropped { "connect", "error", "disconnect" };
        const QStringList oneNews { "connect", "news", "disconnect" };
        // A correct event and an orderly close, put behind a faulty frame. A client that read on
        // past the fault would report this news and a different ending, so the row would fail.
        const QByteArray after = eventFrame("news", "after") + closeFrame(1000);

        // 0xFF can't occur anywhere in UTF-8.
        QTest::newRow("invalid UTF-8 in one text frame")
            << Upgrade::Valid << eventFrame("news", "\xff") + after << dropped << "transport error" << 1007
            << QStringList() << QString();
        // The first fragment ends after two of a character's three bytes, which alone is only
        // incomplete. The "(" that opens the next one is no continuation byte, so the fault lies
        // across the border.
        QTest::newRow("invalid UTF-8 split across fragments")
            << Upgrade::Valid
            << frame(Text, "42[\"news\",\"\xe2\x82", { .fin = false }) + frame(Continuation, "(\"]") + after << dropped
            << "transport error" << 1007 << QStringList() << QString();
        // The euro sign is the bytes E2 82 AC; the first two end one fragment and the third opens
        // the next, so the message as a whole is valid.
        QTest::newRow("a character split across fragments")
            << Upgrade::Valid
            << frame(Text, "42[\"news\",\"\xe2\x82", { .fin = false }) + frame(Continuation, "\xac\"]")
                + closeFrame(1000)
            << oneNews << "transport close" << 1000 << QStringList { "€" }
            << QString("Qt 6.4 checks UTF-8 frame by frame: a character split across two fragments fails a valid "
                       "message with 1007");
        QTest::newRow("101 without Connection: Upgrade")
            << Upgrade::WithoutConnectionHeader << QByteArray() << connectError << "websocket error" << 0
            << QStringList() << QString();
        QTest::newRow("101 with an extension never offered")
            << Upgrade::WithUnofferedExtension << after << connectError << "websocket error" << 0 << QStringList()
            << QString("Qt 6.4 opens the connection although the answer names an extension the client never offered");

        // A close payload is either empty or at least two bytes long, since the code takes two.
        QTest::newRow("close with a 1-byte payload") << Upgrade::Valid << frame(Close, "\x03") << dropped
                                                     << "transport error" << 1002 << QStringList() << QString();
        // Codes below 1000 are not used, so 999 is the nearest invalid one.
        QTest::newRow("close with code 999")
            << Upgrade::Valid << closeFrame(999) << dropped << "transport error" << 1002 << QStringList() << QString();
        // 0xC3 opens a two-byte character, but 0x28 can't be its second byte. The code is valid
        // here and the reason alone is at fault.
        QTest::newRow("close with a reason in invalid UTF-8")
            << Upgrade::Valid << closeFrame(1000, "bye \xc3\x28") << dropped << "transport error" << 1007
            << QStringList() << QString();
        QTest::newRow("orderly close is answered with its code")
            << Upgrade::Valid << eventFrame("news", "before") + closeFrame(1001, "going") << oneNews
            << "transport close" << 1001 << QStringList { "before" } << QString();
        // Without a code there is nothing to send back, so the client answers 1000; unlike the
        // malformed closes above, this brings no error event.
        QTest::newRow("empty close is answered with 1000")
            << Upgrade::Valid << frame(Close, {}) << QStringList { "connect", "disconnect" } << "transport close"
            << 1000 << QStringList() << QString();

        QTest::newRow("reserved bit") << Upgrade::Valid << frame(Text, "42[\"news\",\"x\"]", { .reserved = 0x40 })
                                      << dropped << "transport error" << 1002 << QStringList() << QString();
        QTest::newRow("reserved opcode") << Upgrade::Valid << frame(3, "x") + after << dropped << "transport error"
                                         << 1002 << QStringList() << QString();
        QTest::newRow("masked server frame")
            << Upgrade::Valid << frame(Text, "42[\"news\",\"x\"]", { .masked = true }) + after << dropped
            << "transport error" << 1002 << QStringList()
            << QString("Qt 6.4 takes a masked frame from the server and delivers its message");
        // Control frames may not be split, so the missing final bit alone makes this one invalid.
        QTest::newRow("fragmented ping") << Upgrade::Valid << frame(Ping, "p", { .fin = false }) + after << dropped
                                         << "transport error" << 1002 << QStringList() << QString();
        // One byte above the 125 that a control frame may carry.
        QTest::newRow("126-byte ping") << Upgrade::Valid << frame(Ping, QByteArray(126, 'p')) + after << dropped
                                       << "transport error" << 1002 << QStringList() << QString();
        QTest::newRow("continuation without a start") << Upgrade::Valid << frame(Continuation, "x") + after << dropped
                                                      << "transport error" << 1002 << QStringList() << QString();
        // The second frame would have to be a continuation, as the first text message is still
        // open.
        QTest::newRow("a new message inside a fragmented one")
            << Upgrade::Valid << frame(Text, "42[\"news\",", { .fin = false }) + frame(Text, "\"x\"]") + after
            << dropped << "transport error" << 1002 << QStringList() << QString();

        // Control frames may come between the fragments of a message. Without them the pieces join
        // to 42["news","abc"], and the pong nobody asked for has no effect.
        QTest::newRow("fragments with pings and a pong between them")
            << Upgrade::Valid
            << frame(Text, "42[\"news\",", { .fin = false }) + frame(Ping, "one")
                + frame(Continuation, "\"ab", { .fin = false }) + frame(Pong, "unasked") + frame(Ping, "two")
                + frame(Continuation, "c\"]") + closeFrame(1000)
            << oneNews << "transport close" << 1000 << QStringList { "abc" } << QString();
        // The argument alone has the size of the bound, and the 13 bytes around it take the
        // message over.
        QTest::newRow("a message over the bound")
            << Upgrade::Valid << eventFrame("news", QByteArray(EngineIo::kMaxIncomingBytes, 'x')) + after << dropped
            << "transport error" << 1009 << QStringList() << QString();
    }
    void serverBytesGetTheirAnswer()
    {
        QFETCH(ScriptedServer::Upgrade, upgrade);
        QFETCH(QByteArray, script);
        QFETCH(QStringList, events);
        QFETCH(QString, ending);
        QFETCH(int, closeCode);
        QFETCH(QStringList, news);
        QFETCH(QString, qtDeviation);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.upgrade = upgrade;
        server.script = script;
        auto client = clientOf(server);
        Outcome outcome;
        outcome.attach(*client);
        client->open();
        QTRY_VERIFY_WITH_TIMEOUT(outcome.ended(), 30000);
        // The expected failure covers the next check only, the one of the events, and Abort ends
        // the row there, so its ending, code and news are not compared. Should that check pass
        // after all, Qt Test reports the unexpected pass as a failure, and the row's note has to
        // go.
        if (!qtDeviation.isEmpty())
            QEXPECT_FAIL("", qPrintable(qtDeviation), Abort);
        QVERIFY2(outcome.events == events, qPrintable(outcome.events.join(',') + ": " + outcome.error));
        // Only the beginning is compared, so the client may add details after it.
        QVERIFY2(outcome.ending.startsWith(ending), qPrintable(outcome.ending + " / " + outcome.error));
        if (closeCode) {
            // The client can report its end before its close frame has reached the server, so the
            // code is waited for.
            QTRY_VERIFY_WITH_TIMEOUT(server.clientCloseCode().has_value(), 10000);
            QCOMPARE(*server.clientCloseCode(), closeCode);
        } else {
            // No frame at all, not even the request to join: the connection was refused at the
            // upgrade.
            QVERIFY(server.clientFrames.isEmpty());
        }
        QCOMPARE(outcome.news, news);
    }

    // A message of exactly the bound, in 64 KiB fragments with a ping in the
    // middle, is whole; the ping is answered on the way.
    void aFragmentedMessageOfTheBoundArrives()
    {
        // The 13 is the text around the argument: 4 bytes of 42[", 4 of the name, 3 of "," and 2
        // of "]. The next line checks the sum.
        const QByteArray message = "42[\"news\",\"" + QByteArray(EngineIo::kMaxIncomingBytes - 13, 'x') + "\"]";
        QCOMPARE(message.size(), EngineIo::kMaxIncomingBytes);
        QByteArray script;
        // 65536 is the smallest length that needs the eight-byte form, so full fragments use it.
        constexpr qsizetype kFragment = 64 * 1024;
        for (qsizetype at = 0; at < message.size(); at += kFragment) {
            const bool first = at == 0;
            // The >= also holds when the message is a whole number of fragments, so exactly one
            // fragment has the final bit.
            const bool last = at + kFragment >= message.size();
            script += frame(first ? Text : Continuation, message.mid(at, kFragment), { .fin = last });
            // Follows the fragment that starts at 96 × 64 KiB = 6 MiB, so the bound has to be
            // above that for the ping to be sent at all.
            if (at == kFragment * 96)
                script += frame(Ping, "between");
        }
        ScriptedServer server;
        QVERIFY(server.listen());
        server.script = script;
        auto client = clientOf(server);
        Outcome outcome;
        outcome.attach(*client);
        client->open();
        QTRY_COMPARE_WITH_TIMEOUT(outcome.news.size(), 1, 60000);
        QCOMPARE(outcome.news.first().size(), EngineIo::kMaxIncomingBytes - 13);
        // The pong must return the ping's payload, and there must be just one. It is waited for,
        // as it may reach the server after the client has the message.
        QTRY_COMPARE(server.clientPayloads(Pong), QList<QByteArray> { "between" });
        // Neither an error nor a disconnect: a message of exactly the bound is still allowed.
        QCOMPARE(outcome.events, QStringList({ "connect", "news" }));
    }

    // A server that sends pings as fast as the connection takes them and
    // never reads: the pongs waiting to be written end the session instead
    // of the client's memory growing.
    void aServerThatNeverReadsEndsTheSession()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        qint64 pingBytes = 0;
        server.afterJoin = [&server, &pingBytes](QTcpSocket *connection) {
            // From here on nothing the client writes is read.
            server.reading = false;
            // With its buffer full at one byte, the socket takes no more from the system. The
            // system's buffers then fill up, and the client's pongs have to queue on its own side.
            // A size of 0 would mean no limit.
            connection->setReadBufferSize(1);
            // The largest payload a ping may have, 125 bytes, makes a frame of 127; 512 of them
            // are 65024 bytes for one write.
            const QByteArray pings = frame(Ping, QByteArray(125, 'p')).repeated(512);
            // Writes another batch only when less than one is waiting, so this side never queues
            // two whole batches while it keeps the connection busy.
            const auto more = [connection, pings, &pingBytes] {
                if (connection->bytesToWrite() < pings.size())
                    pingBytes += connection->write(pings);
            };
            QObject::connect(connection, &QTcpSocket::bytesWritten, connection, more);
            // The first batch is written directly; after that each bytesWritten signal asks for
            // more.
            more();
        };
        auto client = clientOf(server);
        Outcome outcome;
        outcome.attach(*client);
        client->open();
        QTRY_VERIFY_WITH_TIMEOUT(outcome.ended(), 120000);
        QCOMPARE(outcome.events, QStringList({ "connect", "error", "disconnect" }));
        QCOMPARE(outcome.ending, "transport error");
        // Other faults end in "transport error" too, so the text has to show that the full write
        // queue was the cause.
        QVERIFY2(outcome.error.contains("waiting to be written"), qPrintable(outcome.error));
        // The pongs cover about as many bytes as the pings: far more than the bound went out.
        QVERIFY2(pingBytes > WebSocketTransport::kMaxQueuedWriteBytes, qPrintable(QString::number(pingBytes)));
    }
};

QTEST_GUILESS_MAIN(TestWebSocketConformance)
#include "tst_websocket_conformance.moc"
