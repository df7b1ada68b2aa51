/*
 * Runs the service and the status refresher against a live backend process. init() builds a fresh
 * fixture and funnels the service's three streams into one list, in arrival order. A test then
 * works in one of two directions: it posts to the backend so that an event comes down the socket
 * and checks what was published, or it calls the service and reads back the events the backend
 * recorded. Throttle windows follow the fixture's clock, which tests advance by hand, while
 * connections and busy timers run in real, shortened time.
 */
#include "config/delay_scale.h"
#include "support/channel_fixture.h"
#include "support/console_capture.h"
#include "support/event_order.h"
#include "support/scaled_backend.h"
#include "support/socket_marker.h"

#include <QtTest>

#include <memory>

using namespace std::chrono_literals;

// The event bridge and the status refresher on a real connection to dev-backend.
class TestWebSocketService : public QObject
{
    Q_OBJECT

    // 20 times faster; the connect limits (8 s and 13 s) stay roomy on a loaded machine.
    ScaledBackend m_backend { 0.05 };
    // Rebuilt for every test. It owns the service whose streams m_subscriptions listen to, so the
    // subscriptions have to be dropped before it.
    std::unique_ptr<ChannelFixture> m_channel;
    // One list for all three streams, so a test sees the order across them and notices an item
    // that was published on more than one.
    QList<std::pair<QString, QJsonObject>> m_items; // stream name, item
    std::vector<BroadcastStream<QJsonObject>::Subscription> m_subscriptions;
    // Lives from the end of init() to the start of cleanup(), so lines written while the device
    // registers are not in it.
    std::unique_ptr<ConsoleCapture> m_console;

    // Asks the backend to send the event down this device's socket. The device is addressed by its
    // server id, so registerDevice() must have succeeded. Each element of args is one event
    // argument; an empty array sends an event with no data at all.
    void emitToDevice(const QString &event, const QJsonArray &args)
    {
        m_backend.post("/socket/emit",
            QJsonObject { { "event", event }, { "args", args }, { "deviceId", m_channel->serverDeviceId() } });
    }

    // Blocks until the connect task ends and reduces it to success or failure. A test that needs
    // the error text awaits the task itself.
    bool connectChannel() { return awaitTask(m_channel->service.connect()).ok(); }

private slots:
    // One backend serves the whole run; init() resets it between tests instead of starting it
    // again.
    void initTestCase() { QVERIFY(m_backend.start()); }

    void init()
    {
        // Comes first so that the handshake count and the recorded socket events belong to the
        // coming test alone; tests compare them with exact numbers.
        m_backend.reset();
        m_channel = std::make_unique<ChannelFixture>(m_backend);
        // On failure QVERIFY leaves init() here, and Qt Test does not run the test function.
        QVERIFY(m_channel->registerDevice());
        m_items.clear();
        m_subscriptions.clear();
        WebSocketService &service = m_channel->service;
        // These names are what the "stream" column of routes_data() is compared with, so both must
        // change together.
        const std::pair<QString, BroadcastStream<QJsonObject> *> streams[] = {
            { "chat", &service.onChatMessage() },
            { "status", &service.onDeviceStatusChange() },
            { "general", &service.onGeneralMessage() },
        };
        for (const auto &[name, stream] : streams) {
            // The name is captured by value because the array it comes from is gone when init()
            // returns, long before an item arrives.
            m_subscriptions.push_back(stream->listen(this, [this, name](const QJsonObject &item) {
                m_items.append({ name, item });
            }));
        }
        m_console = std::make_unique<ConsoleCapture>();
    }

    void cleanup()
    {
        // Undoes init() in reverse: first the capture, then the listeners, and last the channel
        // that owns the streams they listen to.
        m_console.reset();
        m_subscriptions.clear();
        m_channel.reset();
    }

    // Tells two failures apart by their messages: without a stored token connect() gives up by
    // itself, and with one it tries the backend and is refused.
    void connectNeedsStoredCredentials()
    {
        m_channel->preferences.remove("auth_token");
        const auto result = awaitTask(m_channel->service.connect());
        QVERIFY(!result.ok());
        QCOMPARE(result.errorMessage(), "未登录，无法连接WebSocket");
        QVERIFY(m_console->lines.contains("[ERROR] WebSocketService连接失败: Exception: 未登录，无法连接WebSocket"));
        // No handshake was made, so the token check runs before the network is touched.
        QCOMPARE(m_backend.handshakeCount(), 0);

        // Here it only matters that a token is present, since the backend is about to refuse every
        // attempt.
        m_channel->preferences.setString("auth_token", "t");
        m_backend.post("/socket/refuse", QJsonObject { { "always", true } });
        const auto refused = awaitTask(m_channel->service.connect());
        QCOMPARE(refused.errorMessage(), "WebSocketManager连接失败");
        // The backend outlives this test, so the refusal is lifted for the ones that follow.
        m_backend.post("/socket/refuse", QJsonObject { { "always", false } });
    }

    // Each row sends one event and names the stream and type it must come out with. "Dedicated"
    // rows use an event name of their own, "flat" rows send the event "message" with the kind in
    // its "type" field, and "renamed" rows are published under another type: "new_message" goes in
    // and "new_private_message" comes out on "chat".
    void routes_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QJsonArray>("args");
        QTest::addColumn<QString>("stream"); // empty: nothing is published
        QTest::addColumn<QString>("type");
        // The exact console line to look for. Empty means the console is not checked, not that it
        // must be silent.
        QTest::addColumn<QString>("errorLine");

        // routes() looks for the id "m1" in every published type that starts with "new_", and for
        // a device list of length 1, so these two values and those checks belong together.
        const QJsonObject message { { "id", "m1" }, { "content", "hi" } };
        const QJsonArray devices { QJsonObject { { "id", "d1" }, { "is_online", true } } };
        QTest::newRow("dedicated new group message")
            << "new_group_message" << QJsonArray { QJsonObject { { "message", message }, { "groupId", "g" } } }
            << "chat"
            << "new_group_message"
            << "";
        QTest::newRow("renamed private message")
            << "new_message" << QJsonArray { QJsonObject { { "message", message } } } << "chat"
            << "new_private_message"
            << "";
        // This row and the next have different error lines: here a payload arrives without a
        // "message" in it, there the event has no payload at all.
        QTest::newRow("new message without message")
            << "new_group_message" << QJsonArray { QJsonObject { { "groupId", "g" } } } << ""
            << ""
            << "[ERROR] 消息对象为空，无法转发";
        QTest::newRow("new message without data") << "new_group_message" << QJsonArray {} << ""
                                                  << ""
                                                  << "[ERROR] 消息数据为空，无法转发";
        // The file-message rows carry the message one level down, under "data". The inner type
        // decides the result: "file_message_received" becomes a private message,
        // "group_file_message" a group message.
        QTest::newRow("flat file message") << "message"
                                           << QJsonArray { QJsonObject { { "type", "file_message_received" },
                                                  { "data", QJsonObject { { "message", message } } } } }
                                           << "chat"
                                           << "new_private_message"
                                           << "";
        QTest::newRow("flat group file message") << "message"
                                                 << QJsonArray { QJsonObject { { "type", "group_file_message" },
                                                        { "data", QJsonObject { { "message", message } } } } }
                                                 << "chat"
                                                 << "new_group_message"
                                                 << "";
        // Expects no particular console line, unlike the dedicated event without a message; the
        // row only requires that nothing is published.
        QTest::newRow("flat file message without message")
            << "message" << QJsonArray { QJsonObject { { "type", "group_file_message" } } } << ""
            << ""
            << "";
        QTest::newRow("dedicated group devices")
            << "group_devices_status" << QJsonArray { QJsonObject { { "groupId", "g" }, { "devices", devices } } }
            << "status"
            << "group_devices_status"
            << "";
        QTest::newRow("flat group devices") << "message"
                                            << QJsonArray { QJsonObject { { "type", "group_devices_status" },
                                                   { "groupId", "g" }, { "devices", devices } } }
                                            << "status"
                                            << "group_devices_status"
                                            << "";
        QTest::newRow("dedicated online devices")
            << "online_devices" << QJsonArray { QJsonObject { { "devices", devices } } } << "status"
            << "online_devices"
            << "";
        QTest::newRow("dedicated status update")
            << "device_status_update" << QJsonArray { QJsonObject { { "device_statuses", devices } } } << "status"
            << "device_status_update"
            << "";
        // The list is empty on purpose: an empty result is still passed on to listeners.
        QTest::newRow("message list") << "recent_messages"
                                      << QJsonArray { QJsonObject { { "messages", QJsonArray {} } } } << "chat"
                                      << "recent_messages"
                                      << "";
        QTest::newRow("renamed confirmation")
            << "message_sent" << QJsonArray { QJsonObject { { "messageId", "m" } } } << "chat"
            << "message_sent_confirmation"
            << "";
        QTest::newRow("flat history refresh")
            << "message" << QJsonArray { QJsonObject { { "type", "force_refresh_history" } } } << "chat"
            << "force_refresh_history"
            << "";
        QTest::newRow("device joined") << "device_joined_group" << QJsonArray { QJsonObject { { "groupId", "g" } } }
                                       << "general"
                                       << "device_joined_group"
                                       << "";
        QTest::newRow("flat sync response")
            << "message" << QJsonArray { QJsonObject { { "type", "sync_group_messages_response" } } } << "general"
            << "sync_group_messages_response"
            << "";
    }

    void routes()
    {
        QFETCH(QString, event);
        QFETCH(QJsonArray, args);
        QFETCH(QString, stream);
        QFETCH(QString, type);
        QFETCH(QString, errorLine);
        QVERIFY(connectChannel());
        // Whatever was published while connecting must not count towards the single item expected
        // below.
        m_items.clear();

        emitToDevice(event, args);
        // A marker sent after the event: once it arrives, the event has been handled.
        emitToDevice("device_left_group", { QJsonObject { { "marker", true } } });
        // This relies on the backend sending both events over one connection in order. The
        // marker's own payload is found under "data" of the published item.
        QTRY_VERIFY(!m_items.isEmpty() && m_items.last().second.value("data").toObject().value("marker").toBool());
        m_items.removeLast();

        if (!errorLine.isEmpty())
            QVERIFY2(m_console->lines.contains(errorLine), qPrintable(m_console->lines.join('\n')));
        // The marker is already removed, so an empty list proves the event was handled and
        // published nothing. Without the marker, an empty list could just mean that it had not
        // arrived yet.
        if (stream.isEmpty()) {
            QVERIFY(m_items.isEmpty());
            return;
        }
        QCOMPARE(m_items.size(), 1);
        const auto &[name, item] = m_items.first();
        QCOMPARE(name, stream);
        QCOMPARE(item.value("type").toString(), type);
        // A chat message must be reachable in both places, directly on the item and inside its
        // "data".
        if (type.startsWith("new_")) {
            QCOMPARE(item.value("message").toObject().value("id").toString(), "m1");
            QVERIFY(item.value("data").toObject().contains("message"));
        }
        if (type == "group_devices_status") {
            // Both shapes carry the group and its devices, flat or under data.
            QCOMPARE(item.value("groupId").toString(), "g");
            QCOMPARE(item.value("devices").toArray().size(), 1);
        }
        if (type == "online_devices")
            QCOMPARE(item.value("devices").toArray().size(), 1);
        // This payload sits two levels down: the item's "data" holds an object whose own "data"
        // holds the statuses.
        if (type == "device_status_update")
            QCOMPARE(
                item.value("data").toObject().value("data").toObject().value("device_statuses").toArray().size(), 1);
    }

    // "T1" is not a valid time, so finding it again shows that the value is passed through as it
    // is, neither parsed nor replaced by the current time.
    void flatItemKeepsItsOwnTimestamp()
    {
        QVERIFY(connectChannel());
        emitToDevice("message",
            { QJsonObject { { "type", "online_devices" }, { "devices", QJsonArray {} }, { "timestamp", "T1" } } });
        QTRY_COMPARE(m_items.size(), 1);
        QCOMPARE(m_items.first().second.value("timestamp").toString(), "T1");
    }

    void deviceStatusRefreshIsThrottled()
    {
        WebSocketService &service = m_channel->service;
        // While not connected nothing is sent, and the window does not start.
        service.refreshDeviceStatus();
        QVERIFY(connectChannel());
        const QStringList refresh { "refresh_device_status" };

        service.refreshDeviceStatus();
        QTRY_COMPARE(m_backend.socketEventNames(refresh).size(), 1);
        // The busy flag runs on a real timer and the throttle window on the fixture's clock.
        // Without this wait the next call could be dropped by the flag, and the test would say
        // nothing about the window.
        EventOrder::waitPastTimers(DelayScale::scaled(3s)); // the 3 s busy flag has cleared
        m_channel->advanceClock(10000);
        service.refreshDeviceStatus();
        // 10000 + 50001 puts this call 60001 ms after the first one that was sent, so it passes,
        // while the call at 10000 ms was dropped.
        m_channel->advanceClock(50001);
        service.refreshDeviceStatus();
        QTRY_COMPARE(m_backend.socketEventNames(refresh).size(), 2);
        // Reaching 2 does not rule out a third event still on its way. Once everything sent so far
        // has arrived, the count is compared again.
        QVERIFY(socketEventsArrived(m_channel->manager, m_backend));
        QCOMPARE(m_backend.socketEventNames(refresh).size(), 2);
    }

    void activityReportThenStatusSync()
    {
        QVERIFY(connectChannel());
        m_channel->service.notifyDeviceActivityChange();
        // Serves as both the filter and the expected order. Events with other names are ignored; a
        // repeated or swapped one makes the comparison fail.
        const QStringList wanted { "device_activity_update", "force_status_sync", "request_device_status",
            "request_group_devices_status", "get_online_devices" };
        QTRY_COMPARE(m_backend.socketEventNames(wanted), wanted);
        // Falls back to an empty object when no report is found, which then fails the comparison
        // of keys.
        const QJsonObject report = [&] {
            for (const QJsonValue &entry : m_backend.get("/socket/events").toArray()) {
                if (entry.toObject().value("event") == "device_activity_update")
                    return entry.toObject().value("args").toArray().first().toObject();
            }
            return QJsonObject();
        }();
        // QJsonObject returns its keys sorted, so the expected names are in alphabetical order.
        QCOMPARE(report.keys(), (QStringList { "last_active", "status", "timestamp" }));
        QCOMPARE(report.value("status").toString(), "active");
    }

    void messageAcknowledgement()
    {
        m_channel->service.sendMessageReceived("early"); // not connected: dropped
        QVERIFY(connectChannel());
        m_channel->service.sendMessageReceived("m7");
        // Exactly one event means the early acknowledgement was not queued and sent later; the id
        // "m7" below confirms which one went out.
        QTRY_COMPARE(m_backend.socketEventNames({ "message" }).size(), 1);
        // The connection's own syncs send other events around it; pick the acknowledgement by name.
        QJsonArray ackArgs;
        for (const QJsonValue &entry : m_backend.get("/socket/events").toArray()) {
            if (entry.toObject().value("event") == "message")
                ackArgs = entry.toObject().value("args").toArray();
        }
        QCOMPARE(ackArgs.size(), 1);
        QCOMPARE(ackArgs.at(0).toObject(), (QJsonObject { { "type", "message_received" }, { "messageId", "m7" } }));
    }

    // --- the status refresher ---

    void refresherDropsTriggersBeforeItsPerformer()
    {
        StatusRefreshManager &refresher = m_channel->refresher;
        QVERIFY(connectChannel());
        int published = 0;
        // The listener writes to the local counter by reference. The subscription is declared
        // after the counter, so it is destroyed first.
        auto counter = refresher.onRefreshTriggered().listen(this, [&](const StatusRefreshTrigger &) { ++published; });
        refresher.onAppStart();
        // A trigger reaches every listener in the turn it reaches this one.
        QTRY_COMPARE(published, 1);
        QVERIFY(!refresher.lastRefreshTime()); // nobody performed it, so nothing is throttled

        refresher.initialize();
        refresher.initialize(); // still a single performer
        refresher.onAppResume();
        refresher.onGroupChanged(std::nullopt); // same turn: passes the throttle too
        // One request for each of the two triggers. If the second initialize() had added another
        // performer, there would be 4.
        QTRY_COMPARE(m_backend.socketEventNames({ "get_group_devices_status" }).size(), 2);
        QVERIFY(refresher.lastRefreshTime());

        m_channel->advanceClock(5000);
        refresher.onAppResume(); // within 10 s: dropped
        refresher.manualRefresh("test"); // manual always runs
        QTRY_COMPARE(m_backend.socketEventNames({ "get_group_devices_status" }).size(), 3);
        // The clock now stands 15 s after the first refreshes and 10 s after the manual one, so
        // the resume passes whichever of them the throttle counts from.
        m_channel->advanceClock(10000);
        refresher.onAppResume();
        QTRY_COMPARE(m_backend.socketEventNames({ "get_group_devices_status" }).size(), 4);
        QVERIFY(socketEventsArrived(m_channel->manager, m_backend));
        QCOMPARE(m_backend.socketEventNames({ "get_group_devices_status" }).size(), 4);
        // One for the app start, two for resume and group change, one manual, and one for the last
        // resume.
        QCOMPARE(published, 5); // the dropped trigger was never published
    }

    // The same closed connection is triggered twice, first without and then with a token, so the
    // token is what makes the difference.
    void refresherReconnectsOnlyWithAStoredToken()
    {
        StatusRefreshManager &refresher = m_channel->refresher;
        refresher.initialize();
        QVERIFY(connectChannel());
        m_channel->service.disconnect();
        // The disconnect must be complete before the handshakes are counted, since that number is
        // the baseline for "no reconnect".
        QTRY_VERIFY(!m_channel->service.isConnected());
        const int handshakes = m_backend.handshakeCount();

        const QString token = m_channel->preferences.getString("auth_token").value_or("");
        m_channel->preferences.remove("auth_token");
        refresher.onLogout();
        // A reconnect would start at once and its handshake follow soon; nothing
        // follows a trigger that is let go, so the window is the subject.
        QTest::qWait(300);
        QCOMPARE(m_backend.handshakeCount(), handshakes);

        // With the token back, a refresh brings the connection up again.
        m_channel->preferences.setString("auth_token", token);
        refresher.manualRefresh("again");
        QTRY_VERIFY(m_channel->service.isConnected());
        QTRY_VERIFY(!m_backend.socketEventNames({ "get_group_devices_status" }).isEmpty());
    }

    void triggerText()
    {
        // The date is in local time, which ISO text shows without a zone suffix, so the expected
        // string holds on every machine. A null group id must stay visible as null instead of
        // disappearing.
        const StatusRefreshTrigger trigger { "group_changed", "群组切换", QJsonObject { { "groupId", QJsonValue() } },
            QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5)) };
        QCOMPARE(trigger.toString(),
            "StatusRefreshTrigger(trigger: group_changed, reason: 群组切换, data: "
            "{\"groupId\":null}, timestamp: 2024-01-02T03:04:05.000)");
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its moc output has to be included here,
// after the class is complete.
QTEST_MAIN(TestWebSocketService)
#include "tst_websocket_service.moc"
