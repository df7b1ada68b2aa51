/*
 * Runs a Socket.IO client over real connections and checks what its handlers receive and what the
 * server saw of it. The usual path is to build a client, attach a Recorder before opening it, let
 * the event loop run until an awaited event is recorded, and then compare the exact sequence of
 * events with the records the backend gives out under its /socket paths. One backend is shared by
 * the tests and reset before each of them, so a connection that ends late can show up in the next
 * test's records. Tests that need special settings or a misbehaving peer start a server of their
 * own.
 */
#include "config/delay_scale.h"
#include "net/socket_io_client.h"
#include "support/dev_backend.h"
#include "support/raw_http_listener.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;

namespace {
// Records what a client's handlers receive, in order.
struct Recorder
{
    // One list for all names, not one per name, so that a test can compare the order between
    // different events, such as "error" before "disconnect".
    QList<std::pair<QString, QJsonArray>> calls;

    // Attach before opening the client, or early events are missed. Names that are not listed
    // leave no trace, so events() proves the absence of an event only if its name was attached.
    // The handlers keep a pointer to this recorder, which must therefore stay where it is while
    // the client can call them.
    void attach(SocketIoClient &client, const QStringList &events)
    {
        for (const QString &event : events)
            client.on(event, [this, event](const QJsonArray &arguments) { calls.append({ event, arguments }); });
    }
    QStringList events() const
    {
        QStringList names;
        for (const auto &call : calls)
            names.append(call.first);
        return names;
    }
    // Also 0 for a name that was never attached.
    int count(const QString &event) const { return int(events().count(event)); }
    // Searches from the newest call backwards. The result for an event that has not come is an
    // empty array, the same as for an event without arguments, so tests wait on count() before
    // they look here.
    QJsonArray last(const QString &event) const
    {
        for (auto it = calls.crbegin(); it != calls.crend(); ++it) {
            if (it->first == event)
                return it->second;
        }
        return {};
    }
};

// What the client raises about its own connection. connectAndWait depends on the first two being
// attached.
const QStringList kOwnEvents { "connect", "connect_error", "disconnect" };
} // namespace

// The slots run in the order of their declaration and share m_backend. A slot whose name ends in
// _data supplies the rows for the test of the same name, which then runs once per row.
class TestSocketIoClient : public QObject
{
    Q_OBJECT

    DevBackend m_backend;

    // An empty query stands for the default deviceId and token, so a caller that only wants to
    // choose transports passes {}. With the default transports websocket is tried first and
    // polling is the fallback.
    std::unique_ptr<SocketIoClient> makeClient(const DevBackend &backend, QList<std::pair<QString, QString>> query = {},
        QStringList transports = { "websocket", "polling" })
    {
        SocketIoClient::Options options;
        options.serverRoot = backend.serverRoot();
        options.query = query.isEmpty()
            ? QList<std::pair<QString, QString>> { { "deviceId", "dev-1" }, { "token", "t" } }
            : std::move(query);
        // Shorter than the 20 s that connectAndWait allows, so an attempt that hangs is reported
        // as a connect_error before the wait runs out.
        options.connectTimeout = 15s;
        options.transports = std::move(transports);
        return std::make_unique<SocketIoClient>(std::move(options));
    }

    // Waits for either outcome, so a refused connection returns false at once instead of using up
    // the 20 s. The recorder must already be attached to "connect" and "connect_error"; otherwise
    // the wait runs its full length and the result is false even when the client connected.
    static bool connectAndWait(SocketIoClient &client, Recorder &recorder)
    {
        client.open();
        return QTest::qWaitFor([&] { return recorder.count("connect") + recorder.count("connect_error") > 0; }, 20000)
            && client.isConnected();
    }

    // Fetches the list anew on each call, so it can be polled with QTRY_VERIFY until the server
    // has noticed the end. It asks the shared backend only and is no use for a test with its own.
    bool serverSawTheEndOf(const QString &socketId) const
    {
        const QJsonArray disconnects = m_backend.get("/socket/disconnects").toArray();
        return std::any_of(disconnects.begin(), disconnects.end(), [&socketId](const QJsonValue &record) {
            return record.toObject().value("socketId").toString() == socketId;
        });
    }

    // Keeps the order in which the backend lists the events; the burst test relies on that to
    // check the order of sending.
    QJsonArray socketEvents(const DevBackend &backend, const QString &event) const
    {
        QJsonArray matching;
        for (const QJsonValue &entry : backend.get("/socket/events").toArray()) {
            if (entry.toObject().value("event").toString() == event)
                matching.append(entry);
        }
        return matching;
    }

    // A websocket server that opens a session and, once the client has joined
    // the namespace, sends the given messages.
    static void scriptWebSocketServer(QWebSocketServer &server, QStringList messages)
    {
        // No port is given, so the system picks a free one, and clientOf reads it back from the
        // server.
        QVERIFY(server.listen(QHostAddress::LocalHost));
        // The messages are captured by copy because this function returns long before a client
        // connects. The server is captured by reference and has to outlive its connections.
        connect(&server, &QWebSocketServer::newConnection, &server, [&server, messages] {
            QWebSocket *socket = server.nextPendingConnection();
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QWebSocket::textMessageReceived, socket, [socket, messages](const QString &message) {
                // In "40" the 4 marks an Engine.IO message and the 0 a Socket.IO connect packet.
                // Everything else the client sends, such as its goodbye, goes unanswered.
                if (message != "40")
                    return;
                // The answer to the join must go out before the script, so that the client counts
                // as connected when the first scripted message arrives.
                socket->sendTextMessage(R"(40{"sid":"socket-1"})");
                for (const QString &scripted : messages)
                    socket->sendTextMessage(scripted);
            });
            // The leading 0 marks the open packet, which a server sends unasked as soon as the
            // connection stands. The empty upgrades list offers no other transport. This server
            // sends no pings afterwards, so a script has to reach its end within pingInterval plus
            // pingTimeout, 25 + 20 = 45 s.
            socket->sendTextMessage(
                R"(0{"sid":"s1","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
        });
    }
    // The server must be listening already, because its port is read here. With websocket as the
    // only transport, a failure cannot be hidden by a fallback to polling.
    static std::unique_ptr<SocketIoClient> clientOf(const QWebSocketServer &server)
    {
        SocketIoClient::Options options;
        options.serverRoot = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()));
        options.query = { { "deviceId", "d" }, { "token", "t" } };
        options.transports = { "websocket" };
        options.connectTimeout = 60s; // what is under test comes after the connection
        return std::make_unique<SocketIoClient>(options);
    }

    // A client of a hand-written server, over one transport, with a token to look for.
    static SocketIoClient::Options rawServerOptions(const RawHttpListener &server, const QString &transport)
    {
        SocketIoClient::Options options;
        options.serverRoot = server.root();
        options.query = { { "deviceId", "d" }, { "token", "secret-token-value" } };
        // A single transport keeps the outcome clear: no second attempt over the other one adds
        // requests or replaces the error message.
        options.transports = { transport };
        return options;
    }

private slots:
    // The factor is set before anything starts, so delays run at their real length unless a test
    // changes it, as endlessPollingAnswerEndsWithTheConnectAttempt does.
    void initTestCase()
    {
        DelayScale::setFactorForTesting(1.0);
        QVERIFY(m_backend.start());
    }
    // Qt Test calls this before each test function and again before each data row, so a row does
    // not see the records of the row before it.
    void init() { m_backend.reset(); }

    void handshakeCarriesPathQueryAndConnectsFirst()
    {
        // Holds the characters that a query gives a meaning of their own, a space and letters
        // outside ASCII. A "+" sent unescaped could be read back as a space, and a bare "&" would
        // cut the value short at "a+b/c=d:e".
        const QString awkward = QStringLiteral("a+b/c=d:e&f%g h?ü中");
        auto client = makeClient(m_backend, { { "deviceId", awkward }, { "token", "tok+en/==" } });
        Recorder recorder;
        recorder.attach(*client, kOwnEvents);
        QVERIFY(connectAndWait(*client, recorder));
        QVERIFY(!client->id().isEmpty());
        QCOMPARE(client->transportName(), "websocket");

        const QJsonObject handshake = m_backend.get("/socket/handshakes").toArray().first().toObject();
        const QString url = handshake.value("url").toString();
        QVERIFY2(url.startsWith("/ws/?deviceId="), qPrintable(url));
        // Taken fully encoded, so that an escaped "&" or "=" inside the deviceId does not split it
        // into further pairs. Only the names are read from this form; the values are compared
        // below as the server decoded them.
        const QUrlQuery query(QUrl(url).query(QUrl::FullyEncoded));
        const QStringList order { "deviceId", "token", "EIO", "transport" };
        QStringList names;
        for (const auto &item : query.queryItems())
            names.append(item.first);
        // The caller's pairs come first, in the order given, followed by the two that the client
        // adds itself.
        QCOMPARE(names, order);
        QCOMPARE(handshake.value("query").toObject().value("deviceId").toString(), awkward);
        QCOMPARE(handshake.value("query").toObject().value("token").toString(), "tok+en/==");
        QCOMPARE(handshake.value("query").toObject().value("EIO").toString(), "4");

        // Ties the packets to this handshake, so that those of another connection cannot pass for
        // the first one.
        const QString connectionId = handshake.value("connectionId").toString();
        QJsonArray packets;
        for (const QJsonValue &packet : m_backend.get("/socket/packets").toArray()) {
            if (packet.toObject().value("connectionId").toString() == connectionId)
                packets.append(packet);
        }
        QVERIFY(!packets.isEmpty());
        // The client has to join the namespace before it sends anything else. The backend lists
        // the packet with its type apart from its data, so the "40" on the wire appears here as
        // type "message" with data "0".
        QCOMPARE(packets.first().toObject().value("type").toString(), "message");
        QCOMPARE(packets.first().toObject().value("data").toString(), "0");
        // Other tests find the end of a connection in the backend's records by this id, so both
        // sides must agree on it.
        QCOMPARE(
            client->id(), m_backend.get("/socket/clients").toArray().first().toObject().value("socketId").toString());
    }

    void eventsTravelBothWays()
    {
        auto client = makeClient(m_backend);
        Recorder recorder;
        recorder.attach(*client, kOwnEvents + QStringList { "greeting", "bare", "many" });
        QVERIFY(connectAndWait(*client, recorder));

        client->emitEvent("hello_server", QJsonObject { { "n", 1 }, { "text", "grüße" } });
        QTRY_COMPARE(socketEvents(m_backend, "hello_server").size(), 1);
        // The payload arrives as the single element of an argument array, not as the array itself,
        // and the umlaut and sharp s survive the trip.
        QCOMPARE(socketEvents(m_backend, "hello_server").first().toObject().value("args").toArray(),
            (QJsonArray { QJsonObject { { "n", 1 }, { "text", "grüße" } } }));

        // Three shapes of arguments: one object, none at all, and several of mixed type with a
        // nested array, which must not be flattened.
        m_backend.post("/socket/emit",
            QJsonObject { { "event", "greeting" }, { "args", QJsonArray { QJsonObject { { "a", 1 } } } } });
        m_backend.post("/socket/emit", QJsonObject { { "event", "bare" }, { "args", QJsonArray {} } });
        m_backend.post(
            "/socket/emit", QJsonObject { { "event", "many" }, { "args", QJsonArray { 1, "two", QJsonArray { 3 } } } });
        // Waiting for the last event posted is enough: events arrive in order, so the two before
        // it have been recorded by then.
        QTRY_COMPARE(recorder.count("many"), 1);
        QCOMPARE(recorder.last("greeting"), (QJsonArray { QJsonObject { { "a", 1 } } }));
        QCOMPARE(recorder.last("bare"), QJsonArray());
        QCOMPARE(recorder.last("many"), (QJsonArray { 1, "two", QJsonArray { 3 } }));
    }

    void reservedNamesStayLocalAndNothingIsBuffered()
    {
        auto client = makeClient(m_backend);
        Recorder recorder;
        recorder.attach(*client, kOwnEvents + QStringList { "ping", "pong" });
        // Sent before open(), so there is no connection to carry it. It must be dropped, not kept
        // and sent after the connect, as the count of one event further down shows.
        client->emitEvent("before_connect", QJsonObject { { "x", 1 } });
        QVERIFY(connectAndWait(*client, recorder));

        client->emitEvent("pong", QJsonObject { { "timestamp", "t" } });
        client->emitEvent("ping", QJsonObject { { "test", true } });
        // Compared without waiting: a reserved name is handed to the client's own handlers within
        // the emitEvent call.
        QCOMPARE(recorder.last("pong"), (QJsonArray { QJsonObject { { "timestamp", "t" } } }));
        QCOMPARE(recorder.count("ping"), 1);
        // Gives the absence of the others something to be measured by. The marker is sent last, so
        // once the server has it, anything sent earlier over the same connection would be there
        // too.
        client->emitEvent("marker", QJsonObject());
        QTRY_COMPARE(socketEvents(m_backend, "marker").size(), 1);
        const QJsonArray events = m_backend.get("/socket/events").toArray();
        QCOMPARE(events.size(), 1); // neither the early event nor the reserved ones went out

        // The server cannot raise the client's own events.
        int markersBack = 0;
        client->on("marker_back", [&](const QJsonArray &) { ++markersBack; });
        m_backend.post("/socket/emit", QJsonObject { { "event", "marker_back" } });
        QTRY_COMPARE(markersBack, 1);
        QCOMPARE(recorder.count("disconnect"), 0);
    }

    // Only the connection's own events stay the client's; a server's "pong"
    // or "error" reaches its handlers.
    void serverPongAndErrorReachTheirHandlers()
    {
        auto client = makeClient(m_backend);
        Recorder recorder;
        recorder.attach(*client, kOwnEvents + QStringList { "pong", "error" });
        QVERIFY(connectAndWait(*client, recorder));
        m_backend.post(
            "/socket/emit", QJsonObject { { "event", "pong" }, { "args", QJsonArray { QJsonObject { { "t", 1 } } } } });
        m_backend.post("/socket/emit", QJsonObject { { "event", "error" }, { "args", QJsonArray { "refused" } } });
        // "error" was posted second, so "pong" must have arrived by the time it is counted.
        QTRY_COMPARE(recorder.count("error"), 1);
        QCOMPARE(recorder.count("pong"), 1);
        QCOMPARE(recorder.last("pong"), (QJsonArray { QJsonObject { { "t", 1 } } }));
        QCOMPARE(recorder.last("error"), QJsonArray { "refused" });
        // An "error" event sent by the server is ordinary data for the handlers and does not end
        // the session, unlike the "error" that the client raises itself for a malformed packet.
        QVERIFY(client->isConnected());
        const QString id = client->id();
        // The server has seen the end before the next test resets its records.
        client->disconnect();
        QTRY_VERIFY(serverSawTheEndOf(id));
    }

    // Crosses two ways of ending with two transports. The reason follows from how the server ends
    // the session and is the same over either transport: a kick is told to the client, a drop is
    // just a lost connection.
    void serverSideEndsGiveTheirReasons_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QStringList>("transports");
        QTest::newRow("kick over websocket") << "/socket/kick"
                                             << "io server disconnect" << QStringList { "websocket" };
        QTest::newRow("drop over websocket") << "/socket/drop"
                                             << "transport close" << QStringList { "websocket" };
        QTest::newRow("kick over polling") << "/socket/kick"
                                           << "io server disconnect" << QStringList { "polling" };
        QTest::newRow("drop over polling") << "/socket/drop"
                                           << "transport close" << QStringList { "polling" };
    }
    void serverSideEndsGiveTheirReasons()
    {
        QFETCH(QString, control);
        QFETCH(QString, reason);
        QFETCH(QStringList, transports);
        auto client = makeClient(m_backend, {}, transports);
        Recorder recorder;
        recorder.attach(*client, kOwnEvents);
        QVERIFY(connectAndWait(*client, recorder));
        // The row offers one transport, so this confirms that the row tests what its name says.
        QCOMPARE(client->transportName(), transports.first());

        m_backend.post(control);
        QTRY_COMPARE(recorder.count("disconnect"), 1);
        QCOMPARE(recorder.last("disconnect"), QJsonArray { reason });
        QVERIFY(!client->isConnected());
        // Nothing may follow the end; the client does not connect again by
        // itself, so no later event exists to wait for and the window is the subject.
        QTest::qWait(50);
        QCOMPARE(recorder.events(), (QStringList { "connect", "disconnect" }));
    }

    void aMalformedPacketIsReportedAsAnErrorBeforeTheDisconnect()
    {
        auto client = makeClient(m_backend);
        Recorder recorder;
        recorder.attach(*client, kOwnEvents + QStringList { "error" });
        QVERIFY(connectAndWait(*client, recorder));
        m_backend.post("/socket/garble");
        QTRY_COMPARE(recorder.count("disconnect"), 1);
        // The order matters to handlers: the cause comes first, as "error", and the end follows
        // with the general reason "parse error".
        QCOMPARE(recorder.events(), (QStringList { "connect", "error", "disconnect" }));
        QCOMPARE(recorder.last("error"), (QJsonArray { QJsonObject { { "message", "malformed packet" } } }));
        QCOMPARE(recorder.last("disconnect"), QJsonArray { "parse error" });
        // Read after the disconnect: the client keeps the id of the ended connection, and the
        // lookup in the server's records needs it.
        const QString id = client->id();
        // The server has seen the end before the next test resets its records.
        QTRY_VERIFY(serverSawTheEndOf(id));
    }

    void clientDisconnectReportsOnceAndReachesTheServer_data()
    {
        QTest::addColumn<QStringList>("transports");
        QTest::newRow("websocket") << QStringList { "websocket" };
        QTest::newRow("polling") << QStringList { "polling" };
    }
    void clientDisconnectReportsOnceAndReachesTheServer()
    {
        QFETCH(QStringList, transports);
        auto client = makeClient(m_backend, {}, transports);
        Recorder recorder;
        recorder.attach(*client, kOwnEvents);
        QVERIFY(connectAndWait(*client, recorder));
        QCOMPARE(client->transportName(), transports.first());
        const QString id = client->id();
        client->disconnect();
        // The second call must do nothing, so that the list below holds one "disconnect" and not
        // two.
        client->disconnect();
        // Checked without waiting, since disconnect() calls the handlers before it returns. The
        // server's record has to travel first and is waited for.
        QCOMPARE(recorder.events(), (QStringList { "connect", "disconnect" }));
        QCOMPARE(recorder.last("disconnect"), QJsonArray { "io client disconnect" });
        QTRY_COMPARE(m_backend.get("/socket/disconnects").toArray().size(), 1);
        const QJsonObject record = m_backend.get("/socket/disconnects").toArray().first().toObject();
        QCOMPARE(record.value("socketId").toString(), id);
        // This reason means that the client's goodbye packet arrived. Had the connection merely
        // been closed, the server would give a transport reason instead.
        QCOMPARE(record.value("reason").toString(), "client namespace disconnect");
    }

    void refusedHandshakeIsAConnectError()
    {
        m_backend.post("/socket/refuse", QJsonObject { { "count", 1 }, { "message", "go away" } });
        auto client = makeClient(m_backend);
        Recorder recorder;
        recorder.attach(*client, kOwnEvents);
        QVERIFY(!connectAndWait(*client, recorder));
        // A refusal is final: one connect_error and no connect, although makeClient offers a
        // second transport.
        QCOMPARE(recorder.events(), QStringList { "connect_error" });
        const QJsonObject error = recorder.last("connect_error").first().toObject();
        QCOMPARE(error.value("message").toString(), "go away");
        // The refusal carries more than its message; the extra data must reach the handler as an
        // object too.
        QCOMPARE(error.value("data").toObject().value("reason").toString(), "go away");
        // The engine session is closed with it.
        QTRY_COMPARE(m_backend.get("/socket/clients").toArray().size(), 0);
    }

    void missingServerIsAConnectErrorWithoutTheToken()
    {
        // Listening and closing again yields a port number that was free a moment ago and has no
        // listener behind it, so a connection to it is refused.
        QTcpServer placeholder;
        QVERIFY(placeholder.listen(QHostAddress::LocalHost));
        const quint16 port = placeholder.serverPort();
        placeholder.close();

        SocketIoClient::Options options;
        options.serverRoot = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
        options.query = { { "deviceId", "d" }, { "token", "secret-token-value" } };
        SocketIoClient client(options);
        Recorder recorder;
        recorder.attach(client, kOwnEvents);
        client.open();
        QTRY_COMPARE(recorder.count("connect_error"), 1);
        QCOMPARE(recorder.events(), QStringList { "connect_error" });
        const QString message = recorder.last("connect_error").first().toObject().value("message").toString();
        // Such messages end up in logs and on screens, and a network error may quote the whole URL
        // with its query. The check for a non-empty message keeps an empty one from passing.
        QVERIFY2(!message.contains("secret-token-value"), qPrintable(message));
        QVERIFY(!message.isEmpty());
    }

    void connectTimeoutCoversTheWholeWay()
    {
        // A server that accepts and never answers: neither transport gets an open packet.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        // Holds the accepted sockets open without reading or answering them. Were they closed, the
        // client would see a lost connection instead of silence.
        QList<QTcpSocket *> accepted;
        connect(&silent, &QTcpServer::newConnection, this, [&] { accepted.append(silent.nextPendingConnection()); });

        SocketIoClient::Options options;
        options.serverRoot = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
        // One limit for the whole attempt, fallback included, which is why a single "timeout" is
        // expected and not an error per transport.
        options.connectTimeout = 300ms;
        SocketIoClient client(options);
        Recorder recorder;
        recorder.attach(client, kOwnEvents);
        QElapsedTimer elapsed;
        elapsed.start();
        client.open();
        QTRY_COMPARE(recorder.count("connect_error"), 1);
        // Leaves 50 ms of slack below the limit, as Qt's coarse timers may fire up to 5 percent
        // early, which would be 285 ms here.
        QVERIFY(elapsed.elapsed() >= 250);
        QCOMPARE(recorder.last("connect_error").first().toObject().value("message").toString(), "timeout");
        // Nothing may follow the failure; no later event exists to wait for, so the window is the subject.
        QTest::qWait(50);
        QCOMPARE(recorder.events(), QStringList { "connect_error" });
        qDeleteAll(accepted);
    }

    void pollingOnlyServerIsReachedByFallback()
    {
        // A second backend, because its transports are fixed when it starts and the shared one has
        // to keep both.
        DevBackend polling({ "--transports", "polling" });
        QVERIFY(polling.start());
        auto client = makeClient(polling);
        Recorder recorder;
        recorder.attach(*client, kOwnEvents + QStringList { "echo" });
        QVERIFY(connectAndWait(*client, recorder));
        // The client was offered websocket first, so arriving at polling shows that the fallback
        // happened within the same open().
        QCOMPARE(client->transportName(), "polling");
        QCOMPARE(
            polling.get("/socket/handshakes").toArray().first().toObject().value("transport").toString(), "polling");

        // Several sends at once: one POST in flight, the rest batched behind it.
        for (int i = 0; i < 20; ++i)
            client->emitEvent("burst", QJsonObject { { "i", i } });
        QTRY_COMPARE(socketEvents(polling, "burst").size(), 20);
        // Twenty events are not enough by themselves; the loop below also wants them in the order
        // sent, so the entry at index 2 must carry i = 2.
        const QJsonArray burst = socketEvents(polling, "burst");
        for (int i = 0; i < 20; ++i)
            QCOMPARE(burst.at(i).toObject().value("args").toArray().first().toObject().value("i").toInt(), i);

        polling.post("/socket/emit", QJsonObject { { "event", "echo" }, { "args", QJsonArray { "x" } } });
        QTRY_COMPARE(recorder.count("echo"), 1);
    }

    // Neither transport follows a redirect to another origin: the other
    // listener hears nothing, so the token in the query stays at the server.
    void tokenNeverFollowsARedirectToAnotherOrigin_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::newRow("websocket") << "websocket";
        QTest::newRow("polling") << "polling";
    }
    void tokenNeverFollowsARedirectToAnotherOrigin()
    {
        QFETCH(QString, transport);
        RawHttpListener other;
        RawHttpListener server;
        QVERIFY(other.listen() && server.listen());
        // Redirects to the same path and query at the other listener, so a client that followed it
        // would deliver the token there.
        server.respond = [&other](const RawHttpListener::Request &request, QTcpSocket *connection) {
            RawHttpListener::answer(
                connection, 302, {}, "Location: " + other.root().toEncoded() + request.target + "\r\n");
        };
        SocketIoClient client(rawServerOptions(server, transport));
        Recorder recorder;
        recorder.attach(client, kOwnEvents);
        client.open();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count("connect_error"), 1, 30000);
        QCOMPARE(recorder.events(), QStringList { "connect_error" });
        // One request only: the client neither follows the redirect nor tries the same server
        // again.
        QCOMPARE(server.requests.size(), 1);
        // Confirms that the token was in the request at all; without that, its absence at the
        // other listener would prove nothing.
        QVERIFY(server.requests.first().target.contains("token=secret-token-value"));
        const QString message = recorder.last("connect_error").first().toObject().value("message").toString();
        QVERIFY2(!message.contains("secret-token-value"), qPrintable(message));
        QTest::qWait(100); // a connection that was going to come has come by now
        QCOMPARE(other.connections, 0);
    }

    // A polling reply far larger than a message ends the session, whether it
    // declares its length or streams as fast as the socket takes it; the
    // connection is closed soon after the limit.
    void oversizedPollingReplyEndsTheSession_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<bool>("declared");
        QTest::newRow("poll, 16 MiB declared") << QByteArray("GET") << true;
        QTest::newRow("poll, endless torrent") << QByteArray("GET") << false;
        QTest::newRow("post answer, 16 MiB declared") << QByteArray("POST") << true;
        QTest::newRow("post answer, endless torrent") << QByteArray("POST") << false;
    }
    void oversizedPollingReplyEndsTheSession()
    {
        QFETCH(QByteArray, method);
        QFETCH(bool, declared);
        RawHttpListener server;
        QVERIFY(server.listen());
        int polls = 0;
        QList<QPointer<QTcpSocket>> held;
        server.respond = [&](const RawHttpListener::Request &request, QTcpSocket *connection) {
            // The handshake is a GET as well but has no sid yet, since the session id comes with
            // its answer.
            const bool isPoll = request.method == "GET" && request.target.contains("sid=");
            polls += isPoll;
            // Picks the one request that gets the oversized answer. For GET it is the second poll,
            // because the first brings the namespace answer that makes the client connected. For
            // POST it is the first that is neither the join, "40", nor a close packet, which
            // starts with "1"; that leaves the "hello" event.
            const bool hostile = method == "GET"
                ? isPoll && polls == 2
                : request.method == "POST" && request.body != "40" && !request.body.startsWith("1");
            if (hostile) {
                // 16 MiB with its length stated up front, against a limit of 12582912 bytes, which
                // is 12 MiB, so the client can refuse it from the header alone.
                if (declared)
                    RawHttpListener::answer(connection, 200, QByteArray(16 * 1024 * 1024, 'x'));
                else
                    server.torrent(connection,
                        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");
            } else if (request.method == "POST") {
                RawHttpListener::answer(connection, 200, "ok");
            } else if (!request.target.contains("sid=")) {
                RawHttpListener::answer(connection, 200,
                    R"(0{"sid":"s1","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
            } else if (polls == 1) {
                // Completes the connection, so that what follows is an "error" and a "disconnect",
                // not a connect_error.
                RawHttpListener::answer(connection, 200, R"(40{"sid":"socket-1"})");
            } else {
                held.append(connection); // a long poll with nothing to say
            }
        };
        SocketIoClient::Options options;
        options.serverRoot = server.root();
        options.query = { { "deviceId", "d" }, { "token", "t" } };
        options.transports = { "polling" };
        options.connectTimeout = 60s; // what is under test comes after the connection
        SocketIoClient socket(options);
        Recorder recorder;
        recorder.attach(socket, kOwnEvents + QStringList { "error" });
        // Connected, the client is told of the end at once, maybe before a
        // wait for the connection would look.
        if (method == "POST")
            socket.on("connect", [&socket](const QJsonArray &) {
                // Causes the POST whose answer is oversized; its body starts with "42", an event,
                // and so gets past the exceptions for "40" and "1".
                socket.emitEvent("hello", QJsonObject { { "n", 1 } });
            });
        socket.open();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count("disconnect"), 1, 30000);
        QCOMPARE(recorder.events(), (QStringList { "connect", "error", "disconnect" }));
        QCOMPARE(recorder.last("disconnect"), QJsonArray { "transport error" });
        const QString error = recorder.last("error").first().toObject().value("message").toString();
        QVERIFY2(error.contains("payload over"), qPrintable(error));
        // Only the endless answers have a stream to watch. The server must see it closed, and the
        // 64 MiB bound leaves room above the 12 MiB limit for data already in buffers when the
        // client gives up.
        if (!declared) {
            QTRY_COMPARE_WITH_TIMEOUT(server.streamsClosed, 1, 10000);
            QVERIFY2(server.streamedBytes < 64 * 1024 * 1024,
                qPrintable(QString::number(server.streamedBytes / 1e6) + " MB streamed"));
        }
    }

    // An answer to the polling handshake that never ends, however fast it
    // comes, ends with the connect attempt: by the reader's bounds, or by the
    // attempt's time-out; either way the server sees its connection closed.
    void endlessPollingAnswerEndsWithTheConnectAttempt_data()
    {
        // The first two rows come as fast as the socket takes them and run into a size bound:
        // 65536 bytes for the header, 12582912 for the body. The third is too slow to reach a
        // bound, so only the time-out ends it.
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("trickled"); // or as fast as the socket takes it
        QTest::addColumn<QString>("error");
        QTest::newRow("endless header") << QByteArray("HTTP/1.1 200 OK\r\nX-Endless: ") << false
                                        << "xhr poll error: header over 65536 bytes";
        QTest::newRow("endless body") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") << false
                                      << "xhr poll error: payload over 12582912 bytes";
        QTest::newRow("trickled header") << QByteArray("HTTP/1.1 200 OK\r\nX-Slow: ") << true << "timeout";
    }
    void endlessPollingAnswerEndsWithTheConnectAttempt()
    {
        QFETCH(QByteArray, head);
        QFETCH(bool, trickled);
        QFETCH(QString, error);
        RawHttpListener server;
        QVERIFY(server.listen());
        server.respond = [&](const RawHttpListener::Request &, QTcpSocket *connection) {
            if (trickled)
                server.trickle(connection, head, 20ms);
            else
                server.torrent(connection, head);
        };
        // The time-out, 8 s, is what ends the trickle: it runs at a twentieth.
        // The bounds end the others long before it.
        DelayScale::setFactorForTesting(trickled ? 0.05 : 1.0);
        // A failing check returns from the test at once. The guard still puts the factor back, so
        // that later tests do not run with delays cut to a twentieth. For the trickle the scaled
        // time-out is 8 s × 0.05 = 0.4 s.
        const auto restoreScale = qScopeGuard([] { DelayScale::setFactorForTesting(1.0); });
        SocketIoClient client(rawServerOptions(server, "polling"));
        Recorder recorder;
        recorder.attach(client, kOwnEvents);
        client.open();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count("connect_error"), 1, 30000);
        QCOMPARE(recorder.events(), QStringList { "connect_error" });
        QCOMPARE(recorder.last("connect_error").first().toObject().value("message").toString(), error);
        QTRY_COMPARE_WITH_TIMEOUT(server.streamsClosed, 1, 10000);
        QVERIFY2(server.streamedBytes < 64 * 1024 * 1024,
            qPrintable(QString::number(server.streamedBytes / 1e6) + " MB streamed"));
    }

    // Events are read from their bytes: an event without a handler is passed
    // over unread, a name with an escape still finds its handler, and broken
    // arguments of a handled event are a parse error.
    void eventsAreReadOnlyForTheirHandlers()
    {
        QWebSocketServer server(QStringLiteral("events"), QWebSocketServer::NonSecureMode);
        // In order: broken arguments for a name without a handler, skipped; a name with escaped
        // quotes, which must match the unescaped one; "news" without arguments; "news" with an
        // object and a null; a "connect" from the server, which must not reach the handler; and
        // broken arguments for "news", which end the session.
        scriptWebSocketServer(server,
            { R"(42["nobody",{broken)", "42[\"say \\\"hi\\\"\",1,\"zwei\"]", R"(42["news"])",
                R"(42["news",{"a":[1,2]},null])", R"(42["connect"])", R"(42["news",{broken)" });
        auto client = clientOf(server);
        Recorder recorder;
        recorder.attach(*client, kOwnEvents + QStringList { "error", "news", "say \"hi\"" });
        client->open();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count("disconnect"), 1, 30000);
        // A single "connect" in the list shows that the server's event of that name was held back.
        // The positions matter below, where calls are taken by index: 1 is the escaped name, 2 and
        // 3 are the two "news".
        QCOMPARE(recorder.events(), (QStringList { "connect", "say \"hi\"", "news", "news", "error", "disconnect" }));
        QCOMPARE(recorder.calls.at(1).second, (QJsonArray { 1, "zwei" }));
        QCOMPARE(recorder.calls.at(2).second, QJsonArray());
        // A JSON null stays in the list as a null value, so the handler still gets two arguments.
        QCOMPARE(
            recorder.calls.at(3).second, (QJsonArray { QJsonObject { { "a", QJsonArray { 1, 2 } } }, QJsonValue() }));
        QCOMPARE(recorder.last("error"), (QJsonArray { QJsonObject { { "message", "malformed packet" } } }));
        QCOMPARE(recorder.last("disconnect"), QJsonArray { "parse error" });
    }

    // A websocket message over the limit ends the session as its frames
    // arrive, before it is whole.
    void oversizedWebSocketMessageEndsTheSession()
    {
        QWebSocketServer server(QStringLiteral("oversized"), QWebSocketServer::NonSecureMode);
        // The text is well-formed and has a handler, so its size is the only reason left to end
        // the session.
        scriptWebSocketServer(server, { "42[\"big\",\"" + QString(16 * 1024 * 1024, 'x') + "\"]" });
        auto client = clientOf(server);
        Recorder recorder;
        recorder.attach(*client, kOwnEvents + QStringList { "error", "big" });
        client->open();
        // Stops on either outcome, so that a failed connection is reported at once with the events
        // so far, instead of after 90 s. The long limit allows for moving 16 MiB on a slow
        // machine.
        QTRY_VERIFY2_WITH_TIMEOUT(recorder.count("disconnect") + recorder.count("connect_error") > 0,
            qPrintable(recorder.events().join(',')), 90000);
        QCOMPARE(recorder.events(), (QStringList { "connect", "error", "disconnect" }));
        QCOMPARE(recorder.last("disconnect"), QJsonArray { "transport error" });
        const QString error = recorder.last("error").first().toObject().value("message").toString();
        QVERIFY2(error.contains("message over"), qPrintable(error));
    }

    void silentServerMeansPingTimeout()
    {
        // Pings every 300 ms; the client gives up 2.3 s after the last one,
        // roomy for a loaded machine and still quick.
        DevBackend quick({ "--ping-interval", "300", "--ping-timeout", "2000" });
        QVERIFY(quick.start());
        auto client = makeClient(quick);
        Recorder recorder;
        recorder.attach(*client, kOwnEvents);
        QVERIFY(connectAndWait(*client, recorder));

        // While pings come, they are answered and the connection holds.
        const auto pongs = [&quick] {
            int count = 0;
            for (const QJsonValue &packet : quick.get("/socket/packets").toArray())
                count += packet.toObject().value("type").toString() == "pong";
            return count;
        };
        QTRY_VERIFY_WITH_TIMEOUT(pongs() >= 2, 20000);
        QCOMPARE(recorder.count("disconnect"), 0);

        // Stops the pings but leaves the connection open, so silence is the only sign the client
        // gets. From the last ping it waits interval plus timeout, 300 + 2000 ms.
        quick.post("/socket/pings", QJsonObject { { "enabled", false } });
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count("disconnect"), 1, 20000);
        QCOMPARE(recorder.last("disconnect"), QJsonArray { "ping timeout" });
    }

    void disposeInsideAHandlerStopsEverything()
    {
        auto owner = makeClient(m_backend);
        // The client deletes itself after dispose(), so the unique_ptr has to give it up first or
        // it would be deleted twice. The QPointer turns null when the object is gone, which is
        // what the wait below looks for.
        QPointer<SocketIoClient> client = owner.release();
        int later = 0;
        client->on("connect", [&](const QJsonArray &) { client->dispose(); });
        // Registered after the disposing handler for the same event, so it would be next in turn.
        // It must not run, and neither may the disconnect handler, even though dispose() ends a
        // live connection.
        client->on("connect", [&](const QJsonArray &) { ++later; });
        client->on("disconnect", [&](const QJsonArray &) { ++later; });
        client->open();
        QTRY_VERIFY(client.isNull());
        QCOMPARE(later, 0);
        QTRY_COMPARE(m_backend.get("/socket/clients").toArray().size(), 0);
    }

    void removedHandlersAreNotCalled()
    {
        auto client = makeClient(m_backend);
        Recorder recorder;
        recorder.attach(*client, kOwnEvents);
        int first = 0;
        int second = 0;
        client->on("news", [&](const QJsonArray &) {
            ++first;
            // Removes both "news" handlers while the event is being delivered. The second must be
            // skipped in this same round, and the client must cope with its list of handlers
            // changing under the loop.
            client->off("news");
        });
        client->on("news", [&](const QJsonArray &) { ++second; });
        QVERIFY(connectAndWait(*client, recorder));
        m_backend.post("/socket/emit", QJsonObject { { "event", "news" } });
        m_backend.post("/socket/emit", QJsonObject { { "event", "news" } });
        QTRY_COMPARE(first, 1);
        // An event sent after the second news arrives after it.
        int later = 0;
        client->on("later", [&](const QJsonArray &) { ++later; });
        m_backend.post("/socket/emit", QJsonObject { { "event", "later" } });
        QTRY_COMPARE(later, 1);
        QCOMPARE(first, 1);
        QCOMPARE(second, 0);

        // Takes away the recorder's handlers too, so the kick that follows must leave no
        // "disconnect" in it.
        client->offAll();
        m_backend.post("/socket/kick");
        QTRY_VERIFY(!client->isConnected()); // the disconnect has been handled, without a handler
        QCOMPARE(recorder.count("disconnect"), 0);
    }
};

// Runs the tests under a QCoreApplication, which gives the sockets and timers their event loop
// without needing a display. The moc file is included after it because the Q_OBJECT class is
// defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestSocketIoClient)
#include "tst_socket_io_client.moc"
