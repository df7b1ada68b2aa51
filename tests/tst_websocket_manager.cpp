/*
 * Drives a WebSocketManager through real connections to a DevBackend and checks each scenario from
 * both ends: what the manager reports through its streams and getConnectionInfo(), and what the
 * backend logged as handshakes, events and disconnects. A test builds its manager with
 * makeManager(), which collects the streams into member lists, then connects and steers the
 * backend with posts such as /socket/drop or /socket/kick. The backend is started once and reset
 * before each test, while the store, resolver and lists are renewed. DelayScale shortens the
 * manager's timers through one shared factor, so where a test changes it matters. Delivery is
 * asynchronous, hence the polling QTRY macros for what must come and a marker or a fixed wait for
 * what must not.
 */
#include "config/delay_scale.h"
#include "net/host_resolver.h"
#include "realtime/socket_event_envelope.h"
#include "realtime/websocket_manager.h"
#include "storage/preferences_store.h"
#include "support/dev_backend.h"
#include "support/event_order.h"
#include "support/fake_host_resolver.h"
#include "support/socket_marker.h"
#include "utils/iso_time.h"

#include <QCoroTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;

namespace {
// Both values hold characters with a meaning of their own in a URL query, such as +, /, =, % and
// &, plus a non-ASCII letter. Comparing them with the query the server decoded shows that the
// handshake carries them unchanged.
const QString kDeviceId = QStringLiteral("device+1/ü");
const QString kToken = QStringLiteral("tok+en/=%&");

// What a socket sends first when it follows a lost connection. Tests compare it as a whole list,
// so a missing, extra or swapped event fails, and a change in the manager's sending order has to
// be made here too.
const QStringList kRestoredSync {
    "request_group_devices_status",
    "get_online_devices",
    "sync_messages",
    "force_sync_group_history",
    "get_recent_messages",
    "get_offline_messages",
    "sync_all_group_messages",
    "sync_all_private_messages",
    "device_activity_update",
};
// What a first connection sends, and what a resume sends again. get_recent_messages is in both
// lists, so tests that must tell the syncs apart look for get_all_offline_messages, found only
// here, or sync_messages, found only in the restored list.
const QStringList kEnhancedSync {
    "get_recent_messages",
    "get_all_offline_messages",
    "sync_all_groups",
    "sync_all_private_chats",
    "get_message_status_updates",
};

// Accepts a date and time with three or six fraction digits, such as 2024-01-02T03:04:05.678, and
// rejects a trailing Z or offset, because the pattern ends with the fraction. Null and missing
// values fail the isString() check first.
bool isLocalTimestamp(const QJsonValue &value)
{
    static const QRegularExpression form(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?$)"));
    return value.isString() && form.match(value.toString()).hasMatch();
}
} // namespace

// Qt Test runs the private slots as tests, with initTestCase() once at the start and init() and
// cleanup() around each test, including each row of a data-driven one.
class TestWebSocketManager : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    // Holds a separate database file for each test. It is declared before m_preferences and so
    // outlives the store that has a file open in it.
    QTemporaryDir m_dir;
    std::unique_ptr<PreferencesStore> m_preferences;
    FakeResolver m_resolver;
    // Tests change the store and the resolver after construction and expect the manager to notice,
    // so it works on the fixture's own objects. Being declared after both, it is destroyed before
    // them.
    std::unique_ptr<WebSocketManager> m_manager;
    // This list and the two below are filled by the listeners in delivery order. An entry may
    // arrive after the call that caused it has returned, so tests poll for the expected content.
    QList<ConnectionState> m_states;
    QList<QJsonObject> m_messages;
    QStringList m_errors;
    std::vector<BroadcastStream<ConnectionState>::Subscription> m_stateSubscriptions;
    std::vector<BroadcastStream<QJsonObject>::Subscription> m_messageSubscriptions;
    std::vector<BroadcastStream<QString>::Subscription> m_errorSubscriptions;

    // Creating a manager opens no connection, as freshManager() shows, so the listeners added here
    // are in place before initialize() and catch the very first connecting state.
    WebSocketManager &makeManager(const DevBackend &backend)
    {
        // The number of probe hosts matters to networkDownWalksTheScheduleToFailed(): while the
        // network is up one lookup settles a check, while it is down all three hosts are tried.
        m_manager = std::make_unique<WebSocketManager>(
            backend.serverRoot(), *m_preferences, m_resolver, QStringList { "probe-a", "probe-b", "probe-c" });
        m_stateSubscriptions.push_back(
            m_manager->onConnectionStateChanged().listen(this, [this](ConnectionState s) { m_states.append(s); }));
        m_messageSubscriptions.push_back(
            m_manager->onMessageReceived().listen(this, [this](const QJsonObject &m) { m_messages.append(m); }));
        m_errorSubscriptions.push_back(
            m_manager->onError().listen(this, [this](const QString &e) { m_errors.append(e); }));
        return *m_manager;
    }

    // waitFor() runs an event loop until the coroutine ends, so socket traffic, timers and stream
    // deliveries go on while the test is blocked here.
    bool initialize(WebSocketManager &manager) { return QCoro::waitFor(manager.initialize(kDeviceId, kToken)); }

    // Connects at the default scale, so the connect time-outs stay roomy, and
    // runs the connection's timers at another.
    bool initializeThenScale(WebSocketManager &manager, double factor)
    {
        // The order of these two lines matters: the call has to start under the old factor. With
        // the factor set first, the connect time-outs would shrink along with the later timers.
        auto connecting = manager.initialize(kDeviceId, kToken);
        DelayScale::setFactorForTesting(factor);
        return QCoro::waitFor(std::move(connecting));
    }

    // The events one socket sent, optionally only those of the given names, in order.
    static QJsonArray sentEvents(const DevBackend &backend, const QString &socketId, const QStringList &names = {})
    {
        QJsonArray events;
        // Each call fetches the log again, which lets the QTRY macros poll this function. An empty
        // socketId matches events of all sockets and an empty name list matches all events; an id
        // read while disconnected is empty too and therefore widens the search.
        for (const QJsonValue &entry : backend.get("/socket/events").toArray()) {
            const QJsonObject event = entry.toObject();
            if ((socketId.isEmpty() || event.value("socketId").toString() == socketId)
                && (names.isEmpty() || names.contains(event.value("event").toString())))
                events.append(event);
        }
        return events;
    }
    static QStringList eventNames(const QJsonArray &events)
    {
        QStringList names;
        for (const QJsonValue &event : events)
            names.append(event.toObject().value("event").toString());
        return names;
    }
    // Takes the first argument of the first event with that name, so when a sync was sent twice
    // the earlier payload is returned. A matching event must have an argument. Without a match the
    // result is an empty object, and the timestamp check that callers make next fails.
    static QJsonObject payloadOf(const QJsonArray &events, const QString &name)
    {
        for (const QJsonValue &event : events) {
            if (event.toObject().value("event").toString() == name)
                return event.toObject().value("args").toArray().first().toObject();
        }
        return {};
    }
    // Counts refused handshakes as well as accepted ones, since the backend was last reset.
    static int handshakes(const DevBackend &backend) { return int(backend.get("/socket/handshakes").toArray().size()); }
    // Empty while there is no socket, because the info then holds null and toString() turns that
    // into an empty string.
    QString socketId() const { return m_manager->getConnectionInfo().value("socketId").toString(); }

    static void emitFromServer(const DevBackend &backend, const QString &event, const QJsonArray &args)
    {
        // args is the list of the event's arguments: {} sends the event without any, { object }
        // sends one object, and a list sent as a single argument needs an array around it.
        backend.post("/socket/emit", QJsonObject { { "event", event }, { "args", args } });
    }

private slots:
    void initTestCase()
    {
        // A failed check in this slot makes Qt Test skip the tests, so none runs without its
        // directory or backend.
        QVERIFY(m_dir.isValid());
        QVERIFY(m_backend.start());
    }

    void init()
    {
        // At this factor the first reconnect delay of 3 s lasts 150 ms. A test that needs another
        // pace sets its own factor afterwards.
        DelayScale::setFactorForTesting(0.05);
        m_backend.reset();
        // The manager's periodic receive test then gets its number back as a number. An unmatched
        // reply would make the manager send the enhanced sync again and upset tests that compare
        // the exact event list.
        m_backend.post("/socket/test-replies", QJsonObject { { "mode", "number" } });
        // The counter survives from test to test, giving prefs-1.db, prefs-2.db and so on, so
        // nothing stored by one test is visible in the next.
        static int store = 0;
        m_preferences = std::make_unique<PreferencesStore>(m_dir.filePath(QString("prefs-%1.db").arg(++store)));
        // Reconnecting depends on this entry: once it is removed, the manager refuses to
        // reconnect, as removedCredentialsAreNotUsedAgain() checks.
        m_preferences->setString("auth_token", kToken);
        // Puts the network state, the delay and the lookup count back to their defaults. No
        // manager exists at this point, since cleanup() has destroyed the previous one.
        m_resolver = FakeResolver();
        m_states.clear();
        m_messages.clear();
        m_errors.clear();
    }

    void cleanup()
    {
        // Teardown runs from user to used: first the subscriptions, then the manager whose streams
        // they came from, then the store the manager was given. Qt Test also calls this after a
        // failed test, so a test may return early without tidying up.
        m_stateSubscriptions.clear();
        m_messageSubscriptions.clear();
        m_errorSubscriptions.clear();
        m_manager.reset();
        m_preferences.reset();
        DelayScale::setFactorForTesting(1.0);
    }

    void freshManager()
    {
        WebSocketManager &manager = makeManager(m_backend);
        // The whole object is compared, so a field added to the info has to be added here. Values
        // not yet known are null, not empty strings, and the maximum of 8 attempts matches the
        // eight delays of the reconnect schedule.
        const QJsonObject expected {
            { "connectionState", "ConnectionState.disconnected" },
            { "networkStatus", "NetworkStatus.unknown" },
            { "isConnected", false },
            { "reconnectAttempts", 0 },
            { "maxReconnectAttempts", 8 },
            { "lastSuccessfulConnection", QJsonValue::Null },
            { "lastMessageReceived", QJsonValue::Null },
            { "socketId", QJsonValue::Null },
            { "deviceId", QJsonValue::Null },
        };
        QCOMPARE(manager.getConnectionInfo(), expected);
        // This fails although init() stored a token, because no initialize() has supplied a device
        // id yet. The error is published and no handshake is tried.
        QVERIFY(!QCoro::waitFor(manager.reconnect()));
        QTRY_COMPARE(m_errors, QStringList { "缺少认证信息，无法重连" });
        QCOMPARE(handshakes(m_backend), 0);
        // Sends while nothing is connected are dropped, not queued for later.
        manager.emitEvent("quick_sync", { { "timestamp", "t" } });
        manager.requestUnreadCounts();
        QVERIFY(initialize(manager));
        // The absence checked below means something only once the events of the new connection
        // have reached the backend's log.
        QVERIFY(socketEventsArrived(manager, m_backend));
        QVERIFY(sentEvents(m_backend, {}, { "quick_sync", "get_unread_counts" }).isEmpty());
    }

    void firstConnectionSendsTheEnhancedSync()
    {
        WebSocketManager &manager = makeManager(m_backend);
        QVERIFY(initialize(manager));
        QTRY_COMPARE(m_states, (QList<ConnectionState> { ConnectionState::connecting, ConnectionState::connected }));

        const QJsonObject info = manager.getConnectionInfo();
        QCOMPARE(info.value("connectionState").toString(), "ConnectionState.connected");
        QCOMPARE(info.value("networkStatus").toString(), "NetworkStatus.available");
        QCOMPARE(info.value("isConnected").toBool(), true);
        QCOMPARE(info.value("deviceId").toString(), kDeviceId);
        QVERIFY(isLocalTimestamp(info.value("lastSuccessfulConnection")));
        // The search runs over the serialized info, so the token would be found under any key.
        QVERIFY(!QJsonDocument(info).toJson().contains(kToken.toUtf8()));
        const QJsonObject client = m_backend.get("/socket/clients").toArray().first().toObject();
        QCOMPARE(info.value("socketId").toString(), client.value("socketId").toString());
        QCOMPARE(client.value("query").toObject().value("deviceId").toString(), kDeviceId);
        QCOMPARE(client.value("query").toObject().value("token").toString(), kToken);

        // Waiting for the complete list first makes the copy taken on the next line contain all
        // five payloads.
        QTRY_COMPARE(eventNames(sentEvents(m_backend, socketId())), kEnhancedSync);
        const QJsonArray events = sentEvents(m_backend, socketId());
        // With no earlier loss to start from, the first connection asks for offline messages and
        // status updates since its own connection time.
        const QString start = info.value("lastSuccessfulConnection").toString();
        QJsonObject recent = payloadOf(events, "get_recent_messages");
        // take() checks the changing timestamp and removes it in one step, so what remains can be
        // compared exactly and an unexpected field fails. The other payload checks use the same
        // pattern.
        QVERIFY(isLocalTimestamp(recent.take("timestamp")));
        QCOMPARE(recent,
            (QJsonObject { { "reason", "enhanced_sync" }, { "limit", 100 }, { "include_all_conversations", true } }));
        QJsonObject offline = payloadOf(events, "get_all_offline_messages");
        QVERIFY(isLocalTimestamp(offline.take("timestamp")));
        QCOMPARE(offline,
            (QJsonObject { { "reason", "enhanced_sync" }, { "since", start }, { "include_files", true },
                { "include_status_updates", true } }));
        for (const QString &name : QStringList { "sync_all_groups", "sync_all_private_chats" }) {
            QJsonObject sync = payloadOf(events, name);
            QVERIFY(isLocalTimestamp(sync.take("timestamp")));
            QCOMPARE(sync,
                (QJsonObject { { "reason", "enhanced_sync" }, { "include_offline", true }, { "sync_limit", 50 } }));
        }
        QJsonObject status = payloadOf(events, "get_message_status_updates");
        QVERIFY(isLocalTimestamp(status.take("timestamp")));
        QCOMPARE(status, (QJsonObject { { "reason", "enhanced_sync" }, { "since", start } }));
    }

    void everyIncomingEventBecomesItsEnvelope()
    {
        WebSocketManager &manager = makeManager(m_backend);
        QVERIFY(initialize(manager));
        // The renames themselves are pinned by the envelope unit test; here every
        // dedicated event must come through the socket with its envelope type.
        QList<std::pair<QString, QString>> table;
        for (const QString &event : SocketEventEnvelope::dedicatedEvents())
            table.append({ event, *SocketEventEnvelope::typeOf(event) });
        // The loops below cover only what dedicatedEvents() returns, so a fixed count keeps a lost
        // entry from passing unnoticed.
        QCOMPARE(table.size(), 15);
        const QJsonObject object { { "messageId", "m1" },
            { "messages", QJsonArray { QJsonObject { { "id", "x" } } } } };
        const QJsonArray list { 1, "two" };
        // Built with append() because braces around a single QJsonArray can be taken as a copy of
        // it instead of an array that contains it.
        QJsonArray listArguments;
        listArguments.append(list); // one argument that is a list
        // Three shapes of each event are sent: one object, no argument, and one list. They are
        // expected back as data holding the object, null and the list.
        for (const auto &[event, type] : table) {
            emitFromServer(m_backend, event, { object });
            emitFromServer(m_backend, event, {});
            emitFromServer(m_backend, event, listArguments);
        }
        // The generic event: an object is published as it is, anything else is dropped.
        const QJsonObject flat { { "type", "group_devices_status" }, { "groupId", "g1" },
            { "devices", QJsonArray {} } };
        emitFromServer(m_backend, "message", { flat });
        emitFromServer(m_backend, "message", {});
        emitFromServer(m_backend, "message", listArguments);
        emitFromServer(m_backend, "message", { QJsonObject { { "no_type", true } } });
        // Unknown names and the replies that only stamp are not published.
        emitFromServer(m_backend, "unregistered_event", { object });
        emitFromServer(m_backend, "connection_test_response", { object });
        emitFromServer(m_backend, "end_marker", {});
        // This one is published and sent last, so its arrival shows that the events before it have
        // been handled. A wrongly published one among them would then make the count too high.
        emitFromServer(m_backend, "recent_messages", { QJsonObject { { "last", true } } });

        // That is 15 * 3 + 3 = 48: three envelopes for each dedicated event, the two objects sent
        // as "message", and the closing recent_messages.
        QTRY_COMPARE(m_messages.size(), int(table.size()) * 3 + 3);
        qsizetype at = 0;
        for (const auto &[event, type] : table) {
            for (const QJsonValue &data : { QJsonValue(object), QJsonValue(QJsonValue::Null), QJsonValue(list) }) {
                QJsonObject envelope = m_messages.at(at++);
                QVERIFY2(isLocalTimestamp(envelope.take("timestamp")), qPrintable(event));
                QCOMPARE(envelope, (QJsonObject { { "type", type }, { "data", data } }));
            }
        }
        // The generic object comes back without an envelope or an added timestamp, and a missing
        // type does not stop it.
        QCOMPARE(m_messages.at(at++), flat);
        QCOMPARE(m_messages.at(at++), (QJsonObject { { "no_type", true } }));
        QCOMPARE(m_messages.at(at++).value("data").toObject(), (QJsonObject { { "last", true } }));
        QVERIFY(isLocalTimestamp(manager.getConnectionInfo().value("lastMessageReceived")));
    }

    void reservedNamesStayLocal()
    {
        WebSocketManager &manager = makeManager(m_backend);
        QVERIFY(initialize(manager));
        const QString before = manager.getConnectionInfo().value("lastMessageReceived").toString();
        QVERIFY(before.isEmpty());
        // A server_ping counts as received traffic and sets lastMessageReceived, yet it is neither
        // published nor answered on the socket.
        emitFromServer(m_backend, "server_ping", { QJsonObject { { "t", 1 } } });
        QTRY_VERIFY(!manager.getConnectionInfo().value("lastMessageReceived").isNull());
        manager.emitEvent("ping", { { "test", true }, { "timestamp", "t" } });
        manager.emitEvent("pong", { { "timestamp", "t" } });
        // Sent after ping and pong on the same socket, so once the marker is in the log the other
        // two would be there as well if they had been sent.
        manager.emitEvent("marker", {});
        QTRY_COMPARE(sentEvents(m_backend, socketId(), { "marker" }).size(), 1);
        QVERIFY(sentEvents(m_backend, {}, { "ping", "pong", "server_ping" }).isEmpty());
        QVERIFY(m_messages.isEmpty());
    }

    void serverDisconnectEndsWithoutRetry()
    {
        WebSocketManager &manager = makeManager(m_backend);
        QVERIFY(initialize(manager));
        // A kick is a disconnect by the server, which the manager takes as a log-out and does not
        // retry. A drop, used in other tests, counts as a loss and starts the reconnect schedule.
        m_backend.post("/socket/kick");
        QTRY_COMPARE(manager.connectionState(), ConnectionState::disconnected);
        QTRY_COMPARE(m_errors, QStringList { "您已从其他设备登出，连接已断开" });
        // No retry may come; the window, well past the first attempt's 3 s, is the subject.
        QTest::qWait(DelayScale::scaledMs(8000));
        QCOMPARE(handshakes(m_backend), 1);
        QCOMPARE(manager.getConnectionInfo().value("reconnectAttempts").toInt(), 0);
        QVERIFY(!m_states.contains(ConnectionState::reconnecting));
    }

    void droppedTransportIsRestoredWithTheRestoredSync()
    {
        WebSocketManager &manager = makeManager(m_backend);
        QVERIFY(initialize(manager));
        // The first socket must have finished its own sync before the drop, so that the later
        // checks see a clean change from one socket to the next.
        QTRY_COMPARE(sentEvents(m_backend, socketId(), kEnhancedSync).size(), kEnhancedSync.size());
        const QString firstSocket = socketId();
        const QDateTime beforeDrop = QDateTime::currentDateTime();
        m_backend.post("/socket/drop");
        // This state lasts about 150 ms at the current factor, and the poll has to catch it before
        // the connection is back.
        QTRY_COMPARE(manager.connectionState(), ConnectionState::reconnecting);
        QCOMPARE(manager.getConnectionInfo().value("reconnectAttempts").toInt(), 1);
        QTRY_COMPARE(manager.connectionState(), ConnectionState::connected);
        QCOMPARE(manager.getConnectionInfo().value("reconnectAttempts").toInt(), 0);

        const QJsonArray shakes = m_backend.get("/socket/handshakes").toArray();
        QCOMPARE(shakes.size(), 2);
        // Both times come from the backend's log, so the test's own polling does not distort the
        // gap. They are read as doubles because a millisecond time stamp does not fit an int.
        const qint64 gap = qint64(shakes.at(1).toObject().value("time").toDouble())
            - qint64(m_backend.get("/socket/disconnects").toArray().first().toObject().value("time").toDouble());
        QVERIFY2(gap >= 140, qPrintable(QString::number(gap))); // 3 s at this scale is 150 ms

        const QString secondSocket = socketId();
        QVERIFY(secondSocket != firstSocket);
        QTRY_COMPARE(eventNames(sentEvents(m_backend, secondSocket)), kRestoredSync);
        QTRY_COMPARE(m_messages.size(), 1);
        // The server sent nothing here: the manager itself publishes this message to tell its
        // listeners to reload their history.
        QJsonObject refresh = m_messages.first();
        QVERIFY(isLocalTimestamp(refresh.take("timestamp")));
        QCOMPARE(refresh,
            (QJsonObject { { "type", "force_refresh_history" }, { "reason", "connection_restored" },
                { "data",
                    QJsonObject { { "refresh_group_messages", true }, { "refresh_private_messages", true },
                        { "sync_limit", 50 } } } }));

        const QJsonArray events = sentEvents(m_backend, secondSocket);
        // A failing check inside the lambda returns only from the lambda. The failure is recorded
        // and the payloads that follow are still checked.
        const auto expectPayload = [&](const QString &name, const QJsonObject &fields) {
            QJsonObject payload = payloadOf(events, name);
            QVERIFY2(isLocalTimestamp(payload.take("timestamp")), qPrintable(name));
            QCOMPARE(payload, fields);
        };
        const QJsonObject restored { { "reason", "connection_restored" } };
        expectPayload("request_group_devices_status", restored);
        expectPayload("get_online_devices", restored);
        expectPayload("sync_messages", restored);
        expectPayload("force_sync_group_history",
            { { "reason", "connection_restored" }, { "limit", 50 }, { "include_all_groups", true },
                { "sync_offline", true } });
        expectPayload("get_recent_messages", { { "reason", "connection_restored" }, { "limit", 50 } });
        expectPayload("sync_all_group_messages", { { "reason", "connection_restored" }, { "sync_offline", true } });
        expectPayload("sync_all_private_messages", { { "reason", "connection_restored" }, { "sync_offline", true } });
        QJsonObject activity = payloadOf(events, "device_activity_update");
        QVERIFY(isLocalTimestamp(activity.take("timestamp")));
        QVERIFY(isLocalTimestamp(activity.take("last_active")));
        QCOMPARE(activity, (QJsonObject { { "status", "active" }, { "reason", "connection_restored" } }));

        // Offline messages are asked for since the loss, before the reconnection.
        QJsonObject offline = payloadOf(events, "get_offline_messages");
        QCOMPARE(offline.value("reason").toString(), "device_online");
        const QDateTime since = *IsoTime::parse(offline.value("since").toString());
        const QDateTime reconnected
            = *IsoTime::parse(manager.getConnectionInfo().value("lastSuccessfulConnection").toString());
        // The request must reach back to the loss. A value equal to the new connection time would
        // leave out what was sent during the gap, so the upper bound is strict; the lower one
        // allows a millisecond.
        QVERIFY2(
            since >= beforeDrop.addMSecs(-1) && since < reconnected, qPrintable(offline.value("since").toString()));
    }

    void refusedHandshakesWalkTheScheduleAndReconnectRecovers()
    {
        // At the real scale the connect time-outs stay roomy under load; the
        // test reads each scheduled delay and fires the attempt itself.
        DelayScale::setFactorForTesting(1.0);
        m_backend.post("/socket/refuse", QJsonObject { { "always", true } });
        WebSocketManager &manager = makeManager(m_backend);
        // The timer is found by its object name, so the test depends on the manager keeping it as
        // a child called reconnectTimer.
        auto *timer = manager.findChild<QTimer *>("reconnectTimer");
        QVERIFY(timer);
        // This call stays pending through all the attempts and answers only when the schedule is
        // used up, which is why it is awaited after the loop.
        auto initializing = manager.initialize(kDeviceId, kToken);
        // Added up, these delays come to 1116 s, more than 18 minutes, which is why the loop fires
        // the timer by hand.
        const QList<int> delaysMs { 3000, 6000, 12000, 25000, 50000, 120000, 300000, 600000 };
        for (int attempt = 1; attempt <= delaysMs.size(); ++attempt) {
            // An active timer means the previous connection was refused and the next attempt is
            // scheduled. In the first round only the initial connection has been made, so attempt
            // and handshake count are both 1; the ninth handshake follows the last firing.
            QTRY_VERIFY_WITH_TIMEOUT(timer->isActive(), 20000);
            QCOMPARE(timer->interval(), delaysMs.at(attempt - 1));
            QCOMPARE(manager.getConnectionInfo().value("reconnectAttempts").toInt(), attempt);
            QCOMPARE(handshakes(m_backend), attempt); // each refused connection was tried
            // Without the stop, isActive() would still be true from the old schedule and the next
            // round would read the old interval. The signal is invoked by name because timeout is
            // private to QTimer and cannot be emitted from here.
            timer->stop(); // as a single-shot timer is once it fired
            QMetaObject::invokeMethod(timer, "timeout");
        }
        QTRY_COMPARE_WITH_TIMEOUT(manager.connectionState(), ConnectionState::failed, 20000);
        QVERIFY(!QCoro::waitFor(std::move(initializing)));
        QCOMPARE(handshakes(m_backend), 9); // the first connection and attempts 1 to 8
        QCOMPARE(manager.getConnectionInfo().value("reconnectAttempts").toInt(), 8);
        QVERIFY(m_errors.contains("连接失败，已达到最大重连次数"));
        QVERIFY(!timer->isActive()); // nothing more is scheduled

        m_backend.post("/socket/refuse", QJsonObject { { "always", false } });
        // After failed, an explicit reconnect() connects without waiting for a delay and sets the
        // attempt count back to 0.
        QVERIFY(QCoro::waitFor(manager.reconnect()));
        QCOMPARE(manager.connectionState(), ConnectionState::connected);
        QCOMPARE(manager.getConnectionInfo().value("reconnectAttempts").toInt(), 0);
    }

    void networkDownWalksTheScheduleToFailed()
    {
        WebSocketManager &manager = makeManager(m_backend);
        QList<NetworkStatus> statuses;
        // The lambda holds statuses by reference. The subscription is declared after the list, so
        // it is destroyed first.
        auto subscription
            = manager.onNetworkStatusChanged().listen(this, [&](NetworkStatus status) { statuses.append(status); });
        QVERIFY(initialize(manager));
        // The full schedule of 1116 s now takes little more than a second. The change comes after
        // the connection is up, so connecting itself is not hurried.
        DelayScale::setFactorForTesting(0.001);
        // Past the first connection's enhanced sync.
        QTRY_COMPARE(eventNames(sentEvents(m_backend, socketId())), kEnhancedSync);
        // Set before the drop, so that the very first retry already finds the network down.
        m_resolver.networkUp = false;
        m_backend.post("/socket/drop");
        QTRY_COMPARE_WITH_TIMEOUT(manager.connectionState(), ConnectionState::failed, 15000);
        // With the network down an attempt ends at the lookup, so the server sees no handshake
        // after the first. Each attempt still counts towards the limit of 8.
        QCOMPARE(handshakes(m_backend), 1);
        QCOMPARE(manager.getConnectionInfo().value("reconnectAttempts").toInt(), 8);
        QCOMPARE(manager.networkStatus(), NetworkStatus::unavailable);
        // The status is published when it changes: eight failed checks in a row give a single
        // unavailable.
        QTRY_COMPARE(statuses, (QList<NetworkStatus> { NetworkStatus::available, NetworkStatus::unavailable }));
        QCOMPARE(m_resolver.lookups, 1 + 8 * 3); // one probe at initialize, three for each failed attempt
    }

    void repeatedInitializeKeepsOneLiveSocket()
    {
        WebSocketManager &manager = makeManager(m_backend);
        // Two calls at once: the second replaces the first's socket and both answer true.
        auto first = manager.initialize(kDeviceId, kToken);
        auto second = manager.initialize(kDeviceId, kToken);
        QVERIFY(QCoro::waitFor(std::move(first)));
        QVERIFY(QCoro::waitFor(std::move(second)));
        // Polled because the server may learn of the replaced socket's closing later than the
        // client.
        QTRY_COMPARE(m_backend.get("/socket/clients").toArray().size(), 1);
        const QString live = socketId();
        QTRY_COMPARE(eventNames(sentEvents(m_backend, live)), kEnhancedSync);

        // While connected: connecting is published again, the old socket goes
        // without its disconnect handler, and the new one is a first connection.
        QVERIFY(initialize(manager));
        QTRY_COMPARE(m_states,
            (QList<ConnectionState> { ConnectionState::connecting, ConnectionState::connected,
                ConnectionState::connecting, ConnectionState::connected }));
        QTRY_COMPARE(m_backend.get("/socket/clients").toArray().size(), 1);
        QVERIFY(socketId() != live);
        // A restored sync, due before the enhanced sync on the same socket, would have come before it.
        QTRY_COMPARE(eventNames(sentEvents(m_backend, socketId())), kEnhancedSync);
        QVERIFY(sentEvents(m_backend, {}, { "sync_messages" }).isEmpty()); // never a restored sync
        // Every replaced socket that reached the server was closed there.
        QTRY_COMPARE(m_backend.get("/socket/disconnects").toArray().size(), handshakes(m_backend) - 1);
    }

    void initializeWhoseCheckOutlastsAnotherConnectionStillSucceeds()
    {
        WebSocketManager &manager = makeManager(m_backend);
        auto early = manager.initialize(kDeviceId, kToken);
        // Set between the two calls, so that only the later one is slowed. It resumes when the
        // early one is already connected and must still answer true, leaving a single client.
        m_resolver.delay = 200ms; // the later call's network check outlasts the early connection
        auto late = manager.initialize(kDeviceId, kToken);
        QVERIFY(QCoro::waitFor(std::move(early)));
        QCOMPARE(manager.connectionState(), ConnectionState::connected);
        QVERIFY(QCoro::waitFor(std::move(late)));
        QCOMPARE(manager.connectionState(), ConnectionState::connected);
        QTRY_COMPARE(m_backend.get("/socket/clients").toArray().size(), 1);
        QCOMPARE(
            socketId(), m_backend.get("/socket/clients").toArray().first().toObject().value("socketId").toString());
    }

    void manualDisconnectIsFinalUntilAskedAgain()
    {
        WebSocketManager &manager = makeManager(m_backend);
        QVERIFY(initialize(manager));
        const QString old = socketId();
        manager.disconnect();
        // Checked without polling: disconnect() changes the state before it returns.
        QCOMPARE(manager.connectionState(), ConnectionState::disconnected);
        QTRY_COMPARE(m_backend.get("/socket/clients").toArray().size(), 0);
        // No reconnect may come; the window, twice the first attempt's 3 s, is the subject.
        QTest::qWait(DelayScale::scaledMs(6000));
        QCOMPARE(handshakes(m_backend), 1);
        QTRY_COMPARE(m_states,
            (QList<ConnectionState> {
                ConnectionState::connecting, ConnectionState::connected, ConnectionState::disconnected }));
        // With no socket the event is dropped. The last check of this test confirms that it never
        // reached the server under the old socket's id.
        manager.emitEvent("after_disconnect", {});
        QCOMPARE(manager.getConnectionInfo().value("socketId"), QJsonValue(QJsonValue::Null));

        // A new initialize (a new log-in) connects, and a later loss is reconnected again.
        QVERIFY(initialize(manager));
        m_backend.post("/socket/drop");
        // Handshakes are the two initialize() calls and the retry. They are awaited before the
        // state because right after the drop the state can still read connected from before the
        // loss.
        QTRY_COMPARE(handshakes(m_backend), 3);
        QTRY_COMPARE(manager.connectionState(), ConnectionState::connected);
        QVERIFY(sentEvents(m_backend, old, { "after_disconnect" }).isEmpty());
    }

    void removedCredentialsAreNotUsedAgain_data()
    {
        // Each row runs with its own init(), so the second starts again with a stored token.
        QTest::addColumn<bool>("clearCredentials");
        QTest::newRow("log-out forgets them") << true;
        QTest::newRow("token removed from the store") << false;
    }
    void removedCredentialsAreNotUsedAgain()
    {
        QFETCH(bool, clearCredentials);
        WebSocketManager &manager = makeManager(m_backend);
        QVERIFY(initialize(manager));
        if (clearCredentials) {
            manager.disconnect();
            manager.clearCredentials();
            m_preferences->remove("auth_token");
            QVERIFY(!QCoro::waitFor(manager.reconnect()));
        } else {
            // Without a manual disconnect the loss is retried, but not with a token that is gone.
            m_preferences->remove("auth_token");
            m_backend.post("/socket/drop");
            // The missing token ends the retry in disconnected, not in a loop of attempts that
            // runs on to failed.
            QTRY_COMPARE(manager.connectionState(), ConnectionState::disconnected);
            QVERIFY(!QCoro::waitFor(manager.reconnect()));
        }
        QTRY_VERIFY(m_errors.contains("缺少认证信息，无法重连"));
        // No reconnect may come; the window, twice the first attempt's 3 s, is the subject.
        QTest::qWait(DelayScale::scaledMs(6000));
        QCOMPARE(handshakes(m_backend), 1);
        // This holds for both rows: finding the stored token gone also makes the manager forget
        // the device id, not just clearCredentials().
        QCOMPARE(manager.getConnectionInfo().value("deviceId"), QJsonValue(QJsonValue::Null));
    }

    void receiveTestRecoversWhenRepliesStop()
    {
        WebSocketManager &manager = makeManager(m_backend);
        QVERIFY(initializeThenScale(manager, 0.02)); // a test every 2.4 s, a reply within 60 ms
        const QString id = socketId();
        // Answered with the same number: nothing more happens.
        QTRY_COMPARE_WITH_TIMEOUT(sentEvents(m_backend, id, { "message_receive_test" }).size(), 1, 5000);
        const QJsonObject test = payloadOf(sentEvents(m_backend, id), "message_receive_test");
        QVERIFY(test.value("test_id").isDouble());
        QVERIFY(isLocalTimestamp(test.value("timestamp")));
        // Past the test's reply window (3 s), whose end would ask for the enhanced sync again.
        EventOrder::waitPastTimers(DelayScale::scaled(3s));
        QVERIFY(socketEventsArrived(manager, m_backend));
        // The single sync is the one sent on connecting, so the answered test has triggered no
        // other.
        QCOMPARE(sentEvents(m_backend, id, { "get_all_offline_messages" }).size(), 1);

        // Answered with the id as text: no match, so the handlers are registered
        // again and the enhanced sync goes out once more.
        m_backend.post("/socket/test-replies", QJsonObject { { "mode", "text" } });
        QTRY_COMPARE_WITH_TIMEOUT(sentEvents(m_backend, id, { "message_receive_test" }).size(), 2, 5000);
        QTRY_COMPARE(sentEvents(m_backend, id, { "get_all_offline_messages" }).size(), 2);
        // The handlers still work after their refresh.
        emitFromServer(
            m_backend, "new_group_message", { QJsonObject { { "message", QJsonObject { { "id", "m" } } } } });
        QTRY_COMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages.first().value("type").toString(), "new_group_message");
    }

    void activeSyncRunsWhileConnected()
    {
        m_backend.post("/socket/test-replies", QJsonObject { { "mode", "none" } });
        WebSocketManager &manager = makeManager(m_backend);
        QVERIFY(initializeThenScale(manager, 0.005)); // every 1.5 s
        const QStringList active { "get_recent_messages", "request_group_devices_status", "get_online_devices" };
        QTRY_VERIFY_WITH_TIMEOUT(
            !sentEvents(m_backend, socketId(), { "request_group_devices_status" }).isEmpty(), 4000);
        const QJsonArray events = sentEvents(m_backend, socketId(), active);
        QJsonArray activeEvents;
        for (const QJsonValue &event : events) {
            // The enhanced sync sends get_recent_messages too, so the names alone are not enough;
            // the reason field picks out the events of the periodic sync.
            if (event.toObject().value("args").toArray().first().toObject().value("reason") == "active_sync")
                activeEvents.append(event);
        }
        QCOMPARE(eventNames(activeEvents), active);
        QCOMPARE(payloadOf(activeEvents, "get_recent_messages").value("limit").toInt(), 20);
    }

    void resumeSyncAndUnreadCounts()
    {
        WebSocketManager &manager = makeManager(m_backend);
        QVERIFY(initialize(manager));
        QTRY_COMPARE(sentEvents(m_backend, socketId()).size(), kEnhancedSync.size());
        manager.performAppResumeSync();
        manager.requestUnreadCounts();
        // The total is 5 + 5 + 2 = 12: the connection's sync, the resume's sync, then app_resumed
        // and get_unread_counts.
        QTRY_COMPARE(sentEvents(m_backend, socketId()).size(), 2 * kEnhancedSync.size() + 2);
        const QJsonArray events = sentEvents(m_backend, socketId());
        // Skips the first five events, which belong to the connection, and so compares only what
        // the two calls sent.
        QCOMPARE(eventNames(events).mid(kEnhancedSync.size()),
            (kEnhancedSync + QStringList { "app_resumed", "get_unread_counts" }));
        QJsonObject resumed = payloadOf(events, "app_resumed");
        QVERIFY(isLocalTimestamp(resumed.take("timestamp")));
        QCOMPARE(resumed,
            (QJsonObject { { "reason", "app_foreground" },
                { "last_active", manager.getConnectionInfo().value("lastSuccessfulConnection") } }));
        QJsonObject unread = payloadOf(events, "get_unread_counts");
        QVERIFY(isLocalTimestamp(unread.take("timestamp")));
        QCOMPARE(unread, (QJsonObject { { "include_all_conversations", true } }));

        // Not connected: it connects again after 1 s and sends the enhanced sync 2 s later.
        m_backend.post("/socket/kick");
        QTRY_COMPARE(manager.connectionState(), ConnectionState::disconnected);
        manager.performAppResumeSync();
        QTRY_COMPARE(manager.connectionState(), ConnectionState::connected);
        // A connection after a loss: the restored sync, then the resume's enhanced sync.
        QTRY_COMPARE(eventNames(sentEvents(m_backend, socketId())), kRestoredSync + kEnhancedSync);
    }
};

// Provides a main() with a QCoreApplication, which is enough for sockets and timers and needs no
// display.
QTEST_GUILESS_MAIN(TestWebSocketManager)
#include "tst_websocket_manager.moc"
