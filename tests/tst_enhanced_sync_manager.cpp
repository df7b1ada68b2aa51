/*
 * Runs the sync manager against a live local backend: a test seeds preferences, stored
 * conversations or scripted answers, starts a sync or pushes socket events, then checks the merged
 * conversations, the saved sync times and what the backend recorded. The backend and the two
 * registered devices live for the whole run, while init() rebuilds preferences, storage, REST
 * client and socket in a new temporary directory. The manager is made on the first call of
 * manager(), so whatever it reads at start-up has to be in place before that call. Its clock is
 * now(), which a test can freeze or shift at any moment, and DelayScale shortens its waits.
 */
#include "api/chat_service.h"
#include "api/offline_sync_service.h"
#include "config/delay_scale.h"
#include "platform/paths.h"
#include "realtime/enhanced_sync_manager.h"
#include "storage/conversation_document.h"
#include "storage/local_storage_service.h"
#include "support/await_task.h"
#include "support/backend_devices.h"
#include "support/event_order.h"
#include "support/fake_host_resolver.h"
#include "support/record_ids.h"
#include "utils/console.h"
#include "utils/iso_time.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using MessageList = EnhancedSyncManager::MessageList;

namespace {
// An empty createdAt leaves the key out altogether, which gives an undated record. The ordering
// tests depend on that being different from a time that is present but unreadable.
QJsonObject groupMessage(const QString &id, const QString &groupId, const QString &createdAt = {})
{
    QJsonObject message { { "id", id }, { "type", "group" }, { "groupId", groupId }, { "content", "text " + id } };
    if (!createdAt.isEmpty())
        message.insert("createdAt", createdAt);
    return message;
}

} // namespace

// The start-up catch-up, the restore and quick syncs, the socket's message
// lists and the de-duplicating merge into the stored conversations, with the
// real REST clients, connection manager and conversation store against the
// local backend.
class TestEnhancedSyncManager : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    // Both devices are registered once, in initTestCase(). Their ids and tokens stay in use across
    // the backend resets between tests.
    BackendDevice m_me;
    BackendDevice m_peer;
    FakeResolver m_resolver;
    // Declaration order matters from here on: later members are built from references to earlier
    // ones, and destruction in reverse order takes the users down before what they use.
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<PreferencesStore> m_preferences;
    std::unique_ptr<LocalStorageService> m_storage;
    std::unique_ptr<OfflineSyncService> m_offline;
    std::unique_ptr<WebSocketManager> m_socket;
    // Null until manager() is first called, and again after cleanup().
    std::unique_ptr<EnhancedSyncManager> m_manager;
    QDateTime m_fixedNow; // when valid, the clock's answer
    qint64 m_shiftSecs = 0; // otherwise the real time moved by this much

    // Read anew at each call, so changing either field takes effect on a manager that already
    // exists.
    QDateTime now() const
    {
        return m_fixedNow.isValid() ? m_fixedNow : QDateTime::currentDateTime().addSecs(m_shiftSecs);
    }
    // Builds and initializes the manager on first use and returns the same one afterwards. Tests
    // that need it to hear a connection call this before connectSocket(), with the result unused.
    EnhancedSyncManager &manager()
    {
        if (!m_manager) {
            m_manager = std::make_unique<EnhancedSyncManager>(
                *m_offline, *m_storage, *m_socket, *m_preferences, [this] { return now(); });
            m_manager->initialize();
        }
        return *m_manager;
    }
    // Blocks until the connection attempt is over and returns its result.
    bool connectSocket() { return QCoro::waitFor(m_socket->initialize(m_me.serverId, m_me.token)); }
    MessageList stored(const QString &conversationId) const
    {
        return QCoro::waitFor(m_storage->loadChatMessages(conversationId));
    }
    // Feeds messages straight into the merge, with no REST call or socket event, and returns how
    // many were counted as new.
    int process(const MessageList &messages)
    {
        return awaitTask(manager()._processMessagesWithEnhancedDeduplication(messages));
    }
    // The payloads of one event that this device's sockets sent.
    QList<QJsonObject> sent(const QString &event) const
    {
        QList<QJsonObject> payloads;
        // The backend's log is fetched anew on each call, so this can be polled. A first argument
        // that is not an object becomes an empty object, and the event still counts.
        for (const QJsonValue &entry : m_backend.get("/socket/events").toArray()) {
            const QJsonObject record = entry.toObject();
            if (record.value("event").toString() == event)
                payloads.append(record.value("args").toArray().at(0).toObject());
        }
        return payloads;
    }
    // The payload becomes the single entry of the argument list, and the device id addresses the
    // event to this test's device alone.
    void emitToMe(const QString &event, const QJsonValue &payload) const
    {
        m_backend.post("/socket/emit",
            QJsonObject { { "event", event }, { "args", QJsonArray { payload } }, { "deviceId", m_me.serverId } });
    }
    // Local form is recognised by a readable time without the UTC mark: "2024-05-02T12:00:00.000"
    // passes, the same text with a trailing Z does not.
    static bool isLocalTime(const QJsonValue &value)
    {
        return value.isString() && IsoTime::parse(value.toString()) && !value.toString().endsWith('Z');
    }

private slots:
    void initTestCase()
    {
        // The backend must be up before the devices can register with it, and the tests below need
        // both devices in group g1.
        QVERIFY(m_backend.start());
        QVERIFY(registerPeersInGroup(m_backend, "g1", m_me, m_peer));
        Console::setSink([](const QString &) {});
    }
    void cleanupTestCase() { Console::setSink({}); }

    void init()
    {
        // The factor is global, so a value set by an earlier test, such as 0.0005, would otherwise
        // carry over into this one.
        DelayScale::setFactorForTesting(1);
        // Empties the request log too, which lets a test read the log as its own.
        m_backend.reset();
        m_fixedNow = QDateTime();
        m_shiftSecs = 0;
        m_root = std::make_unique<QTemporaryDir>();
        m_preferences = std::make_unique<PreferencesStore>(m_root->filePath("prefs.sqlite"));
        // The token and device record of the registered device are copied in before the services
        // are built, so their calls go out as m_me. value() throws if the registration left no
        // record.
        m_preferences->setString("auth_token", m_me.token);
        m_preferences->setString("server_device_data", m_me.preferences->getString("server_device_data").value());
        m_storage = std::make_unique<LocalStorageService>(Paths::underRoot(m_root->path()), *m_preferences);
        m_offline = std::make_unique<OfflineSyncService>(m_backend.apiBase(), *m_preferences);
        m_socket = std::make_unique<WebSocketManager>(
            m_backend.serverRoot(), *m_preferences, m_resolver, QStringList { "probe-a", "probe-b", "probe-c" });
    }
    void cleanup()
    {
        // The manager goes first because it was given references to the socket and the storage.
        // The flush then waits for pending writes while the storage and its directory still exist.
        m_manager.reset();
        m_socket.reset();
        if (m_storage)
            QCoro::waitFor(m_storage->flush());
        m_storage.reset();
    }

    // --- Start-up sync ----------------------------------------------------------

    void syncPoint_data()
    {
        // The expected times are worked out from the frozen noon of 2 May 2024 that syncPoint()
        // sets. An empty column means the key is not written at all.
        QTest::addColumn<QString>("lastClose");
        QTest::addColumn<QString>("lastFullSync");
        QTest::addColumn<QString>("since");

        QTest::newRow("nothing stored: a day back") << ""
                                                    << ""
                                                    << "2024-05-01T12:00:00.000";
        QTest::newRow("last full sync: 15 minutes before it") << ""
                                                              << "2024-05-02T08:00:00.000"
                                                              << "2024-05-02T07:45:00.000";
        // The full sync is the later of the two here, so a rule that took the latest time would
        // give 10:45. The close time has precedence, and 09:00 less 30 minutes is 08:30.
        QTest::newRow("close time wins: 30 minutes before it") << "2024-05-02T09:00:00.000"
                                                               << "2024-05-02T11:00:00.000"
                                                               << "2024-05-02T08:30:00.000";
        QTest::newRow("unreadable full sync counts as none") << ""
                                                             << "garbage"
                                                             << "2024-05-01T12:00:00.000";
        // An unreadable close time falls through to the full sync and its 15-minute margin, not
        // straight to the one-day default.
        QTest::newRow("unreadable close time counts as none") << "yesterday"
                                                              << "2024-05-02T08:00:00.000"
                                                              << "2024-05-02T07:45:00.000";
    }

    // Checks the chosen starting point through the query the backend received, and that a
    // successful sync moves the stored full-sync time up to now.
    void syncPoint()
    {
        QFETCH(QString, lastClose);
        QFETCH(QString, lastFullSync);
        QFETCH(QString, since);
        m_fixedNow = QDateTime(QDate(2024, 5, 2), QTime(12, 0));
        if (!lastClose.isEmpty())
            m_preferences->setString("last_app_close_time", lastClose);
        if (!lastFullSync.isEmpty())
            m_preferences->setString("last_full_sync_time", lastFullSync);

        const EnhancedSyncResult result = awaitTask(manager().performAppStartupSync());
        QVERIFY2(result.success, qPrintable(result.error.value_or("")));
        // The raw query is compared undecoded, so the percent-encoding of the colons in the time
        // is part of the check.
        const QString query = m_backend.requests("/api/messages/sync/offline/" + m_me.serverId)
                                  .last()
                                  .toObject()
                                  .value("rawQuery")
                                  .toString();
        QCOMPARE(query, "fromTime=" + QUrl::toPercentEncoding(since) + "&limit=500");
        // The new sync time is the clock's answer in local form with milliseconds. A real clock
        // could not be matched exactly, which is why it is frozen.
        QCOMPARE(m_preferences->getString("last_full_sync_time"), std::optional<QString>("2024-05-02T12:00:00.000"));
        QCOMPARE(manager().lastFullSyncTime(), std::optional(m_fixedNow));
    }

    void startupSyncStoresWhatWasMissed()
    {
        const QDateTime before = QDateTime::currentDateTime();
        QTRY_VERIFY(QDateTime::currentDateTime() > before); // what is sent below is later
        const ChatService peer(m_backend.apiBase(), *m_peer.preferences);
        QVERIFY(awaitTask(peer.sendGroupMessage("one", "g1")));
        QVERIFY(awaitTask(peer.sendGroupMessage("two", "g1")));
        QVERIFY(awaitTask(peer.sendPrivateMessage("three", m_me.serverId)));
        // The 30-minute margin is added here beforehand: before + 1800 s less 30 minutes puts the
        // sync point exactly at before, and the three messages were sent after it.
        m_preferences->setString("last_app_close_time", IsoTime::toLocalString(before.addSecs(1800)));

        // The spy starts after the sends, so it sees just the changes that the sync makes.
        QSignalSpy changed(m_storage.get(), &LocalStorageService::conversationChanged);
        const EnhancedSyncResult result = awaitTask(manager().performAppStartupSync());
        QVERIFY2(result.success, qPrintable(result.error.value_or("")));
        QVERIFY(!result.error);
        // Two group messages and one private one.
        QCOMPARE(result.fetchedCount, 3);
        QCOMPARE(result.processedCount, 3);
        // The socket phase is listed even though there is no connection. Being in the list means
        // the phase was gone through, not that a request left the device.
        QCOMPARE(result.phases, QStringList({ "offline_sync", "group_history", "websocket_request" }));

        // The records are stored in the backend's form, in their conversations.
        const MessageList group = stored("group_g1");
        QCOMPARE(group.size(), 2);
        QCOMPARE(group.at(0).value("content").toString(), "one");
        QCOMPARE(group.at(1).value("content").toString(), "two");
        QVERIFY(group.at(0).contains("createdAt") && !group.at(0).contains("timestamp"));
        // A private conversation is named with the smaller device id first, so both directions of
        // a chat end up in the same place.
        const auto [a, b] = std::minmax(m_me.serverId, m_peer.serverId);
        const MessageList direct = stored("private_" + a + "_" + b);
        QCOMPARE(direct.size(), 1);
        QCOMPARE(direct.at(0).value("content").toString(), "three");
        // Three messages but two signals: the two for g1 are merged together and announced once.
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed.at(0).at(0).toString(), "group_g1");

        // The socket is not connected: nothing was asked of it.
        QVERIFY(sent("sync_messages_since").isEmpty());

        // Run again, nothing new is counted.
        const EnhancedSyncResult again = awaitTask(manager().performAppStartupSync());
        // The sync point still lies before the three messages, so they are fetched again, but
        // their ids have been seen and none is counted.
        QVERIFY(again.success);
        QCOMPARE(again.fetchedCount, 3);
        QCOMPARE(again.processedCount, 0);
        QCOMPARE(stored("group_g1").size(), 2);
    }

    // The sync point may move forward only on success. If a failure moved it, the messages missed
    // in that span would not be asked for again.
    void aFailedStartupSyncKeepsItsSyncPoint()
    {
        m_preferences->setString("last_full_sync_time", "2024-05-02T08:00:00.000");
        // The failure is placed in the first phase, so the later phases must not run and the list
        // of phases stays empty.
        m_backend.script(
            { { "path", "/api/messages/sync/offline/" + m_me.serverId }, { "status", 500 }, { "rawBody", "down" } });
        const EnhancedSyncResult result = awaitTask(manager().performAppStartupSync());
        QVERIFY(!result.success);
        QCOMPARE(result.error, std::optional<QString>("Exception: HTTP请求失败: 500, down"));
        QCOMPARE(result.fetchedCount, 0);
        QCOMPARE(result.processedCount, 0);
        QVERIFY(result.phases.isEmpty());
        QCOMPARE(m_preferences->getString("last_full_sync_time"), std::optional<QString>("2024-05-02T08:00:00.000"));
        // The running flag has to be cleared on failure too. Left set, it would make later syncs
        // return at once as already in progress, including the one a few lines below.
        QVERIFY(!manager().isSyncing());

        // Without a device record phase 1 fails before any request.
        m_backend.reset();
        m_preferences->remove("server_device_data");
        const EnhancedSyncResult unregistered = awaitTask(manager().performAppStartupSync());
        QCOMPARE(unregistered.error, std::optional<QString>("Exception: 无法获取设备ID，请先进行设备注册"));
        // The reset above emptied the log of the failed request, so an empty log now speaks for
        // the second attempt alone.
        QVERIFY(m_backend.requests().isEmpty());
    }

    void aSecondStartupSyncIsSkippedWhileOneRuns()
    {
        // The 300 ms delay holds the first sync at its request long enough for the second call to
        // overlap it.
        m_backend.script({ { "path", "/api/messages/sync/offline/" + m_me.serverId }, { "delayMs", 300 },
            { "body", QJsonObject { { "success", true }, { "data", QJsonObject {} } } } });
        // A QCoro task runs at once up to its first suspension, so the manager is already marked
        // as syncing before anything is awaited.
        QCoro::Task<EnhancedSyncResult> first = manager().performAppStartupSync();
        QVERIFY(manager().isSyncing());
        const EnhancedSyncResult second = awaitTask(manager().performAppStartupSync());
        // A skipped sync reports success and puts the reason in error. A caller that looks at
        // success alone cannot tell it from a sync that ran.
        QVERIFY(second.success);
        QCOMPARE(second.error, std::optional<QString>("同步已在进行中"));
        QCOMPARE(second.fetchedCount, 0);
        QVERIFY(second.phases.isEmpty());
        const EnhancedSyncResult result = awaitTask(std::move(first));
        QVERIFY(result.success);
        QVERIFY(!result.error);
        QVERIFY(!manager().isSyncing());
    }

    // The socket request must carry the same starting point as the REST query: 08:00 less the
    // 15-minute margin is 07:45.
    void startupSyncAsksTheSocketForEverythingSinceItsPoint()
    {
        DelayScale::setFactorForTesting(0.05);
        manager();
        QVERIFY(connectSocket());
        // Frozen only once the connection stands, so the handshake runs on moving time while the
        // request below has an exact timestamp to compare.
        m_fixedNow = QDateTime(QDate(2024, 5, 2), QTime(12, 0));
        m_preferences->setString("last_full_sync_time", "2024-05-02T08:00:00.000");
        const EnhancedSyncResult result = awaitTask(manager().performAppStartupSync());
        QVERIFY(result.success);
        // Sending does not wait for the backend to record the event, so its log is polled.
        QTRY_COMPARE(sent("sync_messages_since").size(), 1);
        const QJsonObject request = sent("sync_messages_since").first();
        QCOMPARE(request.value("since").toString(), "2024-05-02T07:45:00.000");
        QCOMPARE(request.value("timestamp").toString(), "2024-05-02T12:00:00.000");
        QCOMPARE(request.value("device_id").toString(), m_me.serverId);
    }

    // --- Connection -------------------------------------------------------------

    void everyConnectAsksForTheGlobalState()
    {
        DelayScale::setFactorForTesting(0.05); // the restore sync 2 s -> 100 ms
        // The restore sync uses the last online time as it stands. The expected value below is
        // 09:30 again, with no margin taken off as in the start-up sync.
        m_preferences->setString("last_online_time", "2024-05-02T09:30:00.000");
        manager();
        QVERIFY(connectSocket());
        QTRY_COMPARE(sent("sync_global_state").size(), 1);
        const QJsonObject global = sent("sync_global_state").first();
        QCOMPARE(global.value("device_id").toString(), m_me.serverId);
        QVERIFY(isLocalTime(global.value("timestamp")));
        const QList<QJsonObject> since = sent("sync_messages_since"); // sent just before the global state
        QCOMPARE(since.size(), 1);
        QCOMPARE(since.constFirst().value("since").toString(), "2024-05-02T09:30:00.000");

        // The transport drops: the manager connects again, and the restore sync follows once more.
        m_backend.post("/socket/drop");
        // The log is not cleared in between, so the second connection shows as a count of 2. The
        // long limit leaves room for noticing the drop and connecting again.
        QTRY_VERIFY_WITH_TIMEOUT(sent("sync_global_state").size() == 2, 15000);
    }

    void quickSyncEveryTenMinutesWhileConnected()
    {
        DelayScale::setFactorForTesting(0.05);
        // Without a device record at start-up, the manager has no id it could remember. The id
        // checked at the end must therefore have been read when the quick sync was sent.
        m_preferences->remove("server_device_data");
        QVERIFY(connectSocket());
        // Lowered only after connecting, so the handshake does not run with such tiny delays, and
        // before manager(), so that the new manager's timer uses it.
        DelayScale::setFactorForTesting(0.0005); // 600 s -> 300 ms
        manager();
        // A device record stored after start-up is used from then on.
        m_preferences->setString("server_device_data", m_me.preferences->getString("server_device_data").value());
        QList<QJsonObject> quick;
        // The assignment inside the condition keeps the answer of the poll that succeeded, so the
        // checks below look at that same list.
        QTRY_VERIFY_WITH_TIMEOUT(!(quick = sent("quick_sync")).isEmpty(), 20000);
        QCOMPARE(quick.constFirst().value("device_id").toString(), m_me.serverId);
        QVERIFY(isLocalTime(quick.constFirst().value("timestamp")));
    }

    void messageListsFromTheSocketAreMerged()
    {
        DelayScale::setFactorForTesting(0.05);
        manager();
        QVERIFY(connectSocket());
        QSignalSpy changed(m_storage.get(), &LocalStorageService::conversationChanged);

        // This event and the next carry their records under "messages", and both add to the same
        // stored conversation: two records, then three.
        emitToMe("offline_messages",
            QJsonObject { { "messages",
                QJsonArray { groupMessage("s1", "g7", "2024-05-01T10:00:00.000Z"),
                    groupMessage("s2", "g7", "2024-05-01T10:01:00.000Z") } } });
        QTRY_COMPARE(stored("group_g7").size(), 2);
        emitToMe("group_messages_synced",
            QJsonObject { { "messages", QJsonArray { groupMessage("s3", "g7", "2024-05-01T10:02:00.000Z") } } });
        QTRY_COMPARE(stored("group_g7").size(), 3);
        // A generic message event is itself one message.
        QJsonObject generic = groupMessage("s4", "g8", "2024-05-01T10:03:00.000Z");
        // Replaces the type "group", so the conversation has to be found from the group id alone.
        generic.insert("type", "message");
        emitToMe("message", generic);
        QTRY_COMPARE(stored("group_g8").size(), 1);

        // Lists that are not there change nothing.
        const qsizetype changes = changed.size();
        // Three events that must do nothing: one without a list, one whose payload is not an
        // object, and one with a proper list under an event name the manager does not take.
        emitToMe("offline_messages", QJsonObject { { "count", 2 } });
        emitToMe("private_messages_synced", QJsonValue("not an object"));
        emitToMe("recent_messages", QJsonObject { { "messages", QJsonArray { groupMessage("s9", "g7") } } });
        // A valid list sent last works as a marker. Events on one socket arrive in order, so once
        // s5 is stored the three before it have been dealt with, and exactly one further change
        // may have been signalled.
        emitToMe("offline_messages", QJsonObject { { "messages", QJsonArray { groupMessage("s5", "g9") } } });
        QTRY_COMPARE(stored("group_g9").size(), 1);
        QCOMPARE(changed.size(), changes + 1);
        QVERIFY(!manager().hasSeen("s9"));

        // A live message reaches the other devices of the group, and is left to the conversation.
        QList<QJsonObject> envelopes;
        auto listening
            = m_socket->onMessageReceived().listen(this, [&envelopes](const QJsonObject &e) { envelopes.append(e); });
        // The temporary service lives to the end of the full expression, so it outlasts the call
        // that is awaited on it.
        QVERIFY(awaitTask(ChatService(m_backend.apiBase(), *m_peer.preferences).sendGroupMessage("live", "g1")));
        QTRY_VERIFY(std::any_of(envelopes.cbegin(), envelopes.cend(), [](const QJsonObject &e) {
            return e.value("type") == QLatin1String("new_group_message")
                && e.value("data").toObject().value("message").toObject().value("content") == QLatin1String("live");
        }));
        // A generic message sent after it is stored by the manager; the live one
        // came first on the same socket, so had the manager taken it, it would be stored first.
        QJsonObject later = groupMessage("s6", "g6", "2024-05-01T10:04:00.000Z");
        later.insert("type", "message");
        emitToMe("message", later);
        QTRY_COMPARE(stored("group_g6").size(), 1);
        QVERIFY(stored("group_g1").isEmpty());
    }

    // --- De-duplication and merge ----------------------------------------------

    void conversationIds_data()
    {
        // Each row holds one message shape and the conversation it belongs to.
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QString>("conversationId"); // empty: none

        QTest::newRow("group") << groupMessage("m", "g1") << "group_g1";
        // A group id is enough without a type, while the reverse, a type "group" without an id,
        // gives no conversation.
        QTest::newRow("group id alone") << QJsonObject { { "id", "m" }, { "groupId", "g2" } } << "group_g2";
        QTest::newRow("numeric group id") << QJsonObject { { "id", "m" }, { "groupId", 5 } } << "group_5";
        QTest::newRow("group without id") << QJsonObject { { "id", "m" }, { "type", "group" } } << "";
        // The two ids are sorted, so b writing to a and a writing to b, in the next row, both give
        // private_a_b.
        QTest::newRow("private") << QJsonObject { { "id", "m" }, { "senderId", "b" }, { "recipientId", "a" } }
                                 << "private_a_b";
        QTest::newRow("private reply") << QJsonObject { { "id", "m" }, { "senderId", "a" }, { "recipientId", "b" } }
                                       << "private_a_b";
        QTest::newRow("no recipient") << QJsonObject { { "id", "m" }, { "senderId", "a" } } << "";
        // The backend names the two devices sourceDeviceId and targetDeviceId. Both spellings have
        // to lead to the same conversation.
        QTest::newRow("private in the backend's form")
            << QJsonObject { { "id", "m" }, { "sourceDeviceId", "b" }, { "targetDeviceId", "a" } } << "private_a_b";
        QTest::newRow("no target in the backend's form")
            << QJsonObject { { "id", "m" }, { "sourceDeviceId", "a" } } << "";
    }

    void conversationIds()
    {
        QFETCH(QJsonObject, message);
        QFETCH(QString, conversationId);
        // No conversation is turned into an empty text here, which lets one column cover both
        // outcomes.
        QCOMPARE(EnhancedSyncManager::_getConversationId(message).value_or(QString()), conversationId);
    }

    void theSameBatchTwiceStoresEachMessageOnce()
    {
        // Four records with two ids: "a" comes three times, so repeats inside a single batch must
        // collapse as well as repeats between batches.
        const MessageList batch { groupMessage("a", "g1", "2024-05-01T10:00:00.000Z"),
            groupMessage("b", "g1", "2024-05-01T10:01:00.000Z"), groupMessage("a", "g1", "2024-05-01T10:00:00.000Z"),
            groupMessage("a", "g1", "2024-05-01T10:00:00.000Z") };
        QList<SyncUIUpdateEvent> events;
        auto listening
            = manager().onSyncUIUpdate().listen(this, [&events](const SyncUIUpdateEvent &e) { events.append(e); });

        QCOMPARE(process(batch), 2);
        QCOMPARE(idsOf(stored("group_g1")), QStringList({ "a", "b" }));
        // Polled because the second event follows the first after a delay.
        QTRY_COMPARE(events.size(), 2);
        QCOMPARE(events.at(0).type, "sync_completed");
        QCOMPARE(events.at(0).messageCount, 2);
        QCOMPARE(events.at(0).syncType, "id_based_deduplication");
        // The event speaks for the whole batch, which may span conversations, so it names none.
        QVERIFY(!events.at(0).conversationId);
        QCOMPARE(events.at(1).type, "force_refresh_all");
        QCOMPARE(events.at(1).syncType, "delayed_force_refresh");
        QCOMPARE(events.at(1).messageCount, 2);

        QSignalSpy changed(m_storage.get(), &LocalStorageService::conversationChanged);
        // A batch of ids already seen ends before the merge: nothing is saved, signalled or
        // published.
        QCOMPARE(process(batch), 0);
        QCOMPARE(changed.size(), 0);
        EventOrder::runQueuedCalls(); // the stream delivers what was published by now
        QCOMPARE(events.size(), 2);

        // Two hours later the ids are forgotten at the next trim; the merge still
        // finds them stored, and they count.
        m_shiftSecs = 2 * 3600;
        // This unrelated message is needed because ids are dropped while a batch is processed, not
        // by the passing of time itself.
        QCOMPARE(process({ groupMessage("c", "g2") }), 1);
        QVERIFY(!manager().hasSeen("a"));
        // The count follows the ids that were not in the seen cache, not the records added. Here
        // it is 2 although the stored list stays the same.
        QCOMPARE(process(batch), 2);
        QCOMPARE(idsOf(stored("group_g1")), QStringList({ "a", "b" }));
    }

    void twoGroupsInOneBatch()
    {
        QSignalSpy changed(m_storage.get(), &LocalStorageService::conversationChanged);
        // The batch is split by conversation in order of first appearance, gB before gA, and each
        // part is merged in one go: three messages, two signals.
        QCOMPARE(process({ groupMessage("x1", "gB"), groupMessage("y1", "gA"), groupMessage("x2", "gB") }), 3);
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed.at(0).at(0).toString(), "group_gB");
        QCOMPARE(changed.at(1).at(0).toString(), "group_gA");
        QCOMPARE(idsOf(stored("group_gB")), QStringList({ "x1", "x2" }));
        QCOMPARE(idsOf(stored("group_gA")), QStringList({ "y1" }));
    }

    // A conversation whose file refuses the merge is not counted; its records
    // stay in the conversation and reach the file with its next save.
    void aMergeCountsOnceItIsSaved()
    {
        // A directory where the file of gB should be, once it is open: its writes fail.
        const std::shared_ptr<ConversationDocument> open = awaitTask(m_storage->openConversation("group_gB"));
        // Held until the end of the test, this pointer keeps the opened document alive, and with
        // it the records that could not be written.
        QVERIFY(open);
        const QString blocked = Paths::underRoot(m_root->path()).appDataDir() + "/chat_data/"
            + ConversationStore::fileNameFor("group_gB");
        // A directory that bears the file's name makes the write fail. It is created after the
        // conversation was opened, so opening is not disturbed.
        QVERIFY(QDir().mkpath(blocked));
        QList<SyncUIUpdateEvent> events;
        auto listening
            = manager().onSyncUIUpdate().listen(this, [&events](const SyncUIUpdateEvent &e) { events.append(e); });
        // The two records of gB do not count because their save failed. The one of gA does, so one
        // refused conversation does not hold up the other.
        QCOMPARE(process({ groupMessage("x1", "gB"), groupMessage("y1", "gA"), groupMessage("x2", "gB") }), 1);
        QTRY_VERIFY(!events.isEmpty());
        QCOMPARE(events.first().messageCount, 1);
        // The id is remembered despite the failed save. The same message coming again would be
        // skipped, so the open conversation must keep the record until a save succeeds.
        QVERIFY(manager().hasSeen("x1"));

        QVERIFY(QDir(blocked).removeRecursively());
        // Only x3 is new and counted, but the save writes the whole conversation and so brings x1
        // and x2 along.
        QCOMPARE(process({ groupMessage("x3", "gB") }), 1);
        QCoro::waitFor(m_storage->flush());
        // Read directly from disk, since the storage service could answer from the conversation it
        // holds open.
        QFile file(blocked);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList inFile;
        for (const QJsonValue &message : QJsonDocument::fromJson(file.readAll()).array())
            inFile.append(message["id"].toString());
        QCOMPARE(inFile, QStringList({ "x1", "x2", "x3" }));
    }

    void aMessageWithoutConversationIsSkippedAlone()
    {
        // Between two good messages stand one without a conversation, one without an id and one
        // whose id is a boolean. They are passed over singly and the batch goes on.
        const MessageList batch { groupMessage("ok1", "g1"), QJsonObject { { "id", "lost" }, { "type", "group" } },
            QJsonObject { { "content", "no id" }, { "groupId", "g1" } },
            QJsonObject { { "id", true }, { "groupId", "g1" } }, groupMessage("ok2", "g1") };
        QCOMPARE(process(batch), 2);
        QCOMPARE(idsOf(stored("group_g1")), QStringList({ "ok1", "ok2" }));
        // A skipped message is not marked as seen, so it can still be taken if it comes later with
        // its group id.
        QVERIFY(!manager().hasSeen("lost"));
        QVERIFY(manager().hasSeen("ok2"));
    }

    void mergeOrdersByATimeReadOnce()
    {
        // Engine records carry "timestamp", backend records only "createdAt";
        // an unreadable "timestamp" falls back to "createdAt", and undated
        // records follow all dated ones in the order they came.
        const MessageList storedList {
            QJsonObject { { "id", "s1" }, { "timestamp", "2024-05-01T10:00:00.000Z" } },
            QJsonObject { { "id", "s2" }, { "timestamp", "2024-05-01T10:05:00.000Z" } },
            QJsonObject { { "id", "s3" } },
            QJsonObject { { "id", "s4" }, { "timestamp", "garbage" }, { "createdAt", "2024-05-01T10:02:00.000Z" } },
            QJsonObject { { "id", "s5" }, { "timestamp", 12 } },
        };
        QCoro::waitFor(m_storage->saveChatMessages("group_g1", storedList));
        // The incoming times are chosen to collide: n3 has an unreadable time and no createdAt, so
        // it is undated, n4 is 10:05 in UTC like the stored s2, and the second s2 claims an
        // earlier time.
        const MessageList incoming {
            groupMessage("n1", "g1", "2024-05-01T10:01:00.000Z"),
            groupMessage("n2", "g1"),
            QJsonObject { { "id", "n3" }, { "groupId", "g1" }, { "timestamp", "2024-13-45T99:00:00Z" } },
            QJsonObject { { "id", "n4" }, { "groupId", "g1" }, { "timestamp", "2024-05-01T18:05:00+08:00" } },
            QJsonObject { { "id", "s2" }, { "groupId", "g1" }, { "timestamp", "2024-05-01T09:00:00.000Z" } },
        };
        // All five ids are new to the seen cache, s2 among them, although it is already stored.
        QCOMPARE(process(incoming), 5);
        // In UTC: s1 10:00, n1 10:01, s4 10:02 from its createdAt, s2 10:05, then n4 also 10:05
        // and placed after the stored record of equal time. The stored s2 keeps its place despite
        // the incoming 09:00. The undated ones follow, stored s3 and s5 before incoming n2 and n3.
        QCOMPARE(idsOf(stored("group_g1")), QStringList({ "s1", "n1", "s4", "s2", "n4", "s3", "s5", "n2", "n3" }));

        // Records that all carry a time keep their order when the times are equal.
        const MessageList same { QJsonObject { { "id", "e1" }, { "timestamp", "2024-05-01T10:00:00Z" } },
            QJsonObject { { "id", "e2" }, { "timestamp", "2024-05-01T10:00:00Z" } } };
        ConversationDocument document("group_same", same, {});
        // An undated record goes behind the dated ones without disturbing the order of the equal
        // pair.
        document.insertByTime({ QJsonObject { { "id", "e0" } } });
        QCOMPARE(idsOf(document.records()), QStringList({ "e1", "e2", "e0" }));
    }

    void aConcurrentUpdateOfTheConversationIsKept()
    {
        // The engine adds its own record while a merge is under way.
        QCoro::Task<int> merging = manager()._processMessagesWithEnhancedDeduplication(
            { groupMessage("m1", "g1", "2024-05-01T10:00:00.000Z") });
        // Both tasks are started before either is awaited, so the two changes to the same
        // conversation overlap. If one wrote back a list read before the other's change, a record
        // would be lost.
        QCoro::Task<MessageList> engine = m_storage->updateChatMessages("group_g1", [](MessageList list) {
            list.append(QJsonObject { { "id", "local_1" }, { "timestamp", "2024-05-01T11:00:00.000Z" } });
            return list;
        });
        QCOMPARE(awaitTask(std::move(merging)), 1);
        QCoro::waitFor(std::move(engine));
        // Placement by time gives 10:00 before 11:00, whichever of the two changes went in first.
        QCOMPARE(idsOf(stored("group_g1")), QStringList({ "m1", "local_1" }));
    }

    void theSeenCacheIsTrimmed()
    {
        // Ten batches of 100 seen a second apart, then one more: 1,001 ids.
        for (int batch = 0; batch < 10; ++batch) {
            // The records share one group and carry no time, since only the number and age of
            // their ids matter here.
            MessageList messages;
            for (int i = 0; i < 100; ++i)
                messages.append(groupMessage(QStringLiteral("b%1_%2").arg(batch).arg(i), "g1"));
            QCOMPARE(process(messages), 100);
            // Moves the clock so that batches differ in age. Without it the trim would have no
            // oldest ids to pick.
            ++m_shiftSecs;
        }
        QCOMPARE(manager().seenCount(), 1000); // exactly 1,000: nothing removed
        QCOMPARE(process({ groupMessage("last", "g1") }), 1);
        // Going over 1,000 cuts the cache to 800, not back to the limit: 1,001 less 800 removes
        // the 201 oldest ids.
        QCOMPARE(manager().seenCount(), 800);
        // The 201 are all of b0, all of b1 and one from b2. Ids within a batch are equally old, so
        // which one of b2 goes is left unchecked.
        QVERIFY(!manager().hasSeen("b0_0") && !manager().hasSeen("b1_99"));
        QVERIFY(manager().hasSeen("b3_0") && manager().hasSeen("b9_99") && manager().hasSeen("last"));
    }

    void idsFromThePreferencesStaySeen()
    {
        // The bare number in the list is deliberate: it has to be taken as the id "3".
        m_preferences->setString("processed_message_ids", "[\"p1\", \"p2\", 3]");
        QVERIFY(manager().hasSeen("p1"));
        QVERIFY(manager().hasSeen("3"));
        QCOMPARE(process({ groupMessage("p1", "g1") }), 0);
        // Five hours is well past the age at which ids seen in a batch were forgotten after two,
        // and "fresh" sets off the trim. Ids loaded from the preferences must outlast it.
        m_shiftSecs = 5 * 3600;
        QCOMPARE(process({ groupMessage("fresh", "g1") }), 1);
        QVERIFY(manager().hasSeen("p2"));

        // A value that is not a JSON list leaves the cache as it was.
        m_preferences->setString("processed_message_ids", "{}");
        // Loads again over a filled cache. A JSON object parses but is no list, so what is already
        // there must stay.
        manager()._loadProcessedMessageIds();
        QVERIFY(manager().hasSeen("p2"));
    }

    // --- Floods -------------------------------------------------------------------

    // Live messages arriving far faster than one merge each could keep up with
    // are merged in batches, and between them the connection answers its
    // heartbeats. The server pings every 200 ms during a 2 s flood and drops a
    // socket that has not answered within 5 s: roomy for a loaded machine, yet
    // a client whose work per message grows with the stored conversation (a
    // merge and a copy of the list for each one) answers tens of seconds late.
    void aFloodOfLiveMessagesKeepsTheConnection()
    {
        // 5,000 messages in 2,000 ms are about 2,500 a second, on top of 20,000 records already
        // stored.
        const int count = 5000;
        const int durationMs = 2000;
        const int storedBefore = 20000;
        // A backend of its own is needed because the ping settings are passed as options when it
        // is constructed.
        DevBackend backend({ "--ping-interval", "200", "--ping-timeout", "5000" });
        BackendDevice me;
        BackendDevice peer;
        QVERIFY(backend.start());
        QVERIFY(registerPeersInGroup(backend, "g1", me, peer));
        // The objects from here on are locals in order of dependence, so the manager is destroyed
        // before the socket, the REST client and the storage it was given.
        LocalStorageService storage(Paths::underRoot(me.dir->filePath("tree")), *me.preferences);
        // A long conversation already stored: work that grows with it per
        // message, not per batch, falls far behind the flood.
        MessageList earlier;
        for (int i = 0; i < storedBefore; ++i)
            earlier.append(groupMessage(QStringLiteral("old-%1").arg(i), "g1", "2024-05-01T10:00:00.000Z"));
        // Saved through the storage and not the merge, so these ids neither fill the seen cache
        // nor add to the count of merged messages.
        QCoro::waitFor(storage.saveChatMessages("group_g1", earlier));
        OfflineSyncService offline(backend.apiBase(), *me.preferences);
        WebSocketManager socket(backend.serverRoot(), *me.preferences, m_resolver, { "probe-a" });
        EnhancedSyncManager sync(offline, storage, socket, *me.preferences);
        sync.initialize();
        QVERIFY(QCoro::waitFor(socket.initialize(me.serverId, me.token)));
        // Taken once connected. A drop followed by a quick reconnect would leave the socket
        // connected at the end, but would raise this number.
        const int handshakes = backend.handshakeCount();

        // Listening starts after the connection stands, so any entry in this list means the state
        // changed during the flood.
        QList<ConnectionState> states;
        auto stateChanges
            = socket.onConnectionStateChanged().listen(this, [&states](ConnectionState s) { states.append(s); });
        int storedCount = 0;
        // Only "sync_completed" is added up. The refresh event that follows carries a message
        // count too and would count the same messages twice.
        auto merged = sync.onSyncUIUpdate().listen(this, [&storedCount](const SyncUIUpdateEvent &e) {
            if (e.type == QLatin1String("sync_completed"))
                storedCount += e.messageCount;
        });
        const QString lastId = QStringLiteral("flood-%1").arg(count - 1);
        // Stays 0 until the last message comes in on the socket itself, which marks the end of the
        // flood independently of how far the merging has got.
        qint64 lastArrival = 0;
        auto arrivals = socket.onMessageReceived().listen(this, [&](const QJsonObject &envelope) {
            if (envelope.value("id").toString() == lastId)
                lastArrival = QDateTime::currentMSecsSinceEpoch();
        });

        const qint64 floodStart = QDateTime::currentMSecsSinceEpoch();
        socket.emitEvent("bench_flood",
            { { "count", count }, { "durationMs", durationMs }, { "groupId", "g1" }, { "senderId", peer.serverId },
                { "prefix", "flood" } });
        // A state change ends the wait too, so a lost connection fails in the checks below without
        // first using up the two minutes.
        QTRY_VERIFY_WITH_TIMEOUT(storedCount >= count || !states.isEmpty(), 120000);
        QVERIFY(lastArrival > 0);

        // Heartbeats were answered while the flood came in, and none was missed.
        // (On a heavily loaded machine only one answer fell inside the flood;
        // the dropped socket, checked next, is the fault this guards against.)
        int pongsDuringTheFlood = 0;
        // The packet times are taken as milliseconds since the epoch, like floodStart and
        // lastArrival, and backend and test share one machine, so they can be compared directly.
        for (const QJsonValue &packet : backend.get("/socket/packets").toArray()) {
            const QJsonObject record = packet.toObject();
            const qint64 time = qint64(record.value("time").toDouble());
            if (record.value("type") == QLatin1String("pong") && time >= floodStart && time <= lastArrival)
                ++pongsDuringTheFlood;
        }
        QVERIFY2(pongsDuringTheFlood >= 1, qPrintable(QString::number(pongsDuringTheFlood)));
        QCOMPARE(backend.get("/socket/disconnects").toArray().size(), 0);
        QVERIFY(states.isEmpty());
        QVERIFY(socket.isConnected());
        QCOMPARE(backend.handshakeCount(), handshakes);

        // Every message is stored exactly once.
        QCOMPARE(storedCount, count);
        // Waits for pending writes before the final reading of the conversation.
        QCoro::waitFor(storage.flush());
        const MessageList conversation = QCoro::waitFor(storage.loadChatMessages("group_g1"));
        QStringList ids = idsOf(conversation);
        // 20,000 stored before plus 5,000 from the flood must give 25,000: nothing lost and
        // nothing of the old part replaced.
        QCOMPARE(ids.size(), storedBefore + count);
        ids.removeIf([](const QString &id) { return !id.startsWith("flood-"); });
        QCOMPARE(ids.size(), count);
        // A set drops repeats, so equal sizes show that no id of the flood is stored twice.
        QCOMPARE(QSet<QString>(ids.cbegin(), ids.cend()).size(), count);
        QVERIFY(ids.contains("flood-0") && ids.contains(lastId));
        // Closes the connection while the manager, the storage and the captured locals still
        // exist, so no event reaches them during destruction.
        socket.dispose();
    }
};

// Runs on a core application without a GUI, so no display is needed. The moc include below it is
// required because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestEnhancedSyncManager)
#include "tst_enhanced_sync_manager.moc"
