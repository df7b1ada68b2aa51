/*
 * Runs OfflineSyncService over HTTP against a locally started backend and checks both sides of
 * each exchange: the parsed result or error text, and the request as the backend recorded it. Two
 * devices are registered in one group at the start and shared by the tests, while the backend and
 * the captured console lines are reset before each one. Tests of error replies first script an
 * answer for a path and then call the service, so the script has to be in place before the request
 * leaves. The credential and last-online tests use a preferences store of their own instead of the
 * registered device's.
 */
#include "api/chat_service.h"
#include "api/offline_sync_service.h"
#include "config/delay_scale.h"
#include "support/await_task.h"
#include "support/backend_devices.h"
#include "support/recording_listener.h"
#include "utils/console.h"
#include "utils/iso_time.h"

#include <QtTest>

// The offline sync and the group-history sync against the local backend, with
// their 30 s time-outs shortened a hundred times.
class TestOfflineSyncService : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    // Both devices are filled in by initTestCase. m_me is the side that syncs, m_peer the one
    // whose messages it is expected to receive.
    BackendDevice m_me;
    BackendDevice m_peer;
    QStringList m_console;

    // Dereferences the preferences of m_me, so it can be called once the registration in
    // initTestCase has succeeded.
    OfflineSyncService service() const { return OfflineSyncService(m_backend.apiBase(), *m_me.preferences); }
    QString offlinePath() const { return "/api/messages/sync/offline/" + m_me.serverId; }
    // last() needs a non-empty list: call this after a request to the path has reached the
    // backend.
    QJsonObject lastRequest(const QString &path) const { return m_backend.requests(path).last().toObject(); }
    // The time as it must stand in a raw query string. Percent-encoding turns each colon into %3A,
    // so a time of 16:30 reads 16%3A30.
    static QString encodedTime(const QDateTime &time)
    {
        return QString::fromLatin1(QUrl::toPercentEncoding(IsoTime::toLocalString(time)));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        // Needs the running backend. The tests go on using these tokens and group g1 after each
        // reset in init, so the reset has to leave registrations in place.
        QVERIFY(registerPeersInGroup(m_backend, "g1", m_me, m_peer));
        DelayScale::setFactorForTesting(0.01); // 30 s -> 300 ms
        Console::setSink([this](const QString &line) { m_console.append(line); });
    }
    // The sink's lambda holds this object, so it is taken out before the object goes away.
    void cleanupTestCase() { Console::setSink({}); }
    void init()
    {
        m_backend.reset();
        m_console.clear();
    }

    void fetchesWhatOthersSentSinceATime()
    {
        const ChatService peer(m_backend.apiBase(), *m_peer.preferences);
        const ChatService me(m_backend.apiBase(), *m_me.preferences);
        QVERIFY(awaitTask(peer.sendGroupMessage("one", "g1")));
        // Sent by the syncing device itself, between the two others: the result below holds two
        // messages of three because one's own are left out.
        QVERIFY(awaitTask(me.sendGroupMessage("mine", "g1")));
        QVERIFY(awaitTask(peer.sendPrivateMessage("two", m_me.serverId)));

        // An hour back, so that all three messages lie well inside the range.
        const QDateTime since = QDateTime::currentDateTime().addSecs(-3600);
        const RestResult<OfflineMessagesResult> result = awaitTask(service().syncOfflineMessages(since));
        QVERIFY2(result, qPrintable(result.errorMessage()));
        QCOMPARE(result.value().deviceId, m_me.serverId);
        QCOMPARE(result.value().messages.size(), 2);
        QCOMPARE(result.value().messages.at(0).value("content").toString(), "one");
        QCOMPARE(result.value().messages.at(1).value("content").toString(), "two");
        // Both counts are 2 because two messages stay far below the limit of 500; a cut-off list
        // would make them differ.
        QCOMPARE(result.value().syncInfo.total, 2);
        QCOMPARE(result.value().syncInfo.returned, 2);

        const QJsonObject request = lastRequest(offlinePath());
        // Compared as raw text, so the order of the parameters and their encoding count as well as
        // their values.
        QCOMPARE(request.value("rawQuery").toString(), "fromTime=" + encodedTime(since) + "&limit=500");
        // Holds even if encodedTime were changed along with the service: the colons must not go
        // out bare.
        QVERIFY(request.value("rawQuery").toString().contains("%3A"));
        const QJsonObject headers = request.value("headers").toObject();
        QCOMPARE(headers.value("authorization").toString(), "Bearer " + m_me.token);
        QCOMPARE(headers.value("x-device-id").toString(), m_me.serverId);
        QCOMPARE(headers.value("content-type").toString(), "application/json");
    }

    void redirectToAnotherHostSendsItNothing()
    {
        RecordingListener other;
        QVERIFY(other.isListening());
        // A 307 asks the client to repeat the same request at the new location, which would take
        // the bearer token and the device id along to the other listener.
        m_backend.script({ { "path", offlinePath() }, { "status", 307 },
            { "headers", QJsonObject { { "Location", other.url("/steal") } } }, { "rawBody", "" } });
        const RestResult<OfflineMessagesResult> result
            = awaitTask(service().syncOfflineMessages(QDateTime::currentDateTime()));
        QVERIFY(!result);
        QVERIFY2(
            result.errorMessage().contains("redirect to another origin refused"), qPrintable(result.errorMessage()));
        QTest::qWait(100); // a connection that was going to come has come by now
        // Connections are counted apart from received bytes, so that even one opened without
        // sending anything fails the test.
        QCOMPARE(other.connections, 0);
        QVERIFY(other.received.isEmpty());
    }

    // Each row is a scripted reply and the exact error expected for it. For a field of the wrong
    // type the error ends in the path of that field, which is how the rows tell one parse failure
    // from another.
    void offlineSyncReplies_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("message"); // empty: success with no messages

        QTest::newRow("500") << QJsonObject { { "status", 500 }, { "rawBody", "down" } } << "HTTP请求失败: 500, down";
        QTest::newRow("success false without message")
            << QJsonObject { { "body", QJsonObject { { "success", false } } } } << "服务器返回错误: 未知错误";
        QTest::newRow("success false with message")
            << QJsonObject { { "body", QJsonObject { { "success", false }, { "message", "busy" } } } }
            << "服务器返回错误: busy";
        QTest::newRow("no JSON") << QJsonObject { { "rawBody", "<html>" } } << "服务器响应格式错误";
        QTest::newRow("data not an object")
            << QJsonObject { { "body", QJsonObject { { "success", true }, { "data", "x" } } } }
            << "服务器响应格式错误: data";
        // The text "3" is not taken for the number 3: the parser reports the field instead of
        // converting it.
        QTest::newRow("total not an integer") << QJsonObject { { "body",
            QJsonObject {
                { "success", true }, { "data", QJsonObject { { "syncInfo", QJsonObject { { "total", "3" } } } } } } } }
                                              << "服务器响应格式错误: data.syncInfo.total";
        QTest::newRow("fromTime not a time") << QJsonObject { { "body",
            QJsonObject { { "success", true },
                { "data", QJsonObject { { "syncInfo", QJsonObject { { "fromTime", "yesterday" } } } } } } } }
                                             << "服务器响应格式错误: data.syncInfo.fromTime";
        // The error names the array as a whole and not the position of the bad element.
        QTest::newRow("a message that is no object") << QJsonObject { { "body",
            QJsonObject { { "success", true }, { "data", QJsonObject { { "messages", QJsonArray { 1 } } } } } } }
                                                     << "服务器响应格式错误: data.messages";
        // Missing fields are accepted where wrongly typed ones are not: an empty data object
        // counts as a success with nothing to deliver.
        QTest::newRow("data without messages")
            << QJsonObject { { "body", QJsonObject { { "success", true }, { "data", QJsonObject {} } } } } << QString();
    }

    void offlineSyncReplies()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, message);
        // The rows leave out what they have in common: the path, and that the reply serves one
        // request.
        reply.insert("path", offlinePath());
        reply.insert("times", 1);
        m_backend.script(reply);
        const RestResult<OfflineMessagesResult> result
            = awaitTask(service().syncOfflineMessages(QDateTime::currentDateTime()));
        if (message.isEmpty()) {
            QVERIFY2(result, qPrintable(result.errorMessage()));
            QVERIFY(result.value().messages.isEmpty());
        } else {
            QVERIFY(!result);
            QCOMPARE(result.errorMessage(), message);
        }
    }

    void bothRequestsGiveUpAfterThirtySeconds()
    {
        m_backend.script({ { "path", offlinePath() }, { "hang", true } });
        m_backend.script({ { "path", "/api/messages/group/g1" }, { "hang", true } });
        // One clock covers both waits. They run one after the other at about 300 ms each, some 600
        // ms together, so the 5 s limit leaves room for a slow machine yet would catch a single
        // unscaled 30 s wait.
        QElapsedTimer clock;
        clock.start();
        const RestResult<OfflineMessagesResult> offline
            = awaitTask(service().syncOfflineMessages(QDateTime::currentDateTime()));
        QVERIFY(!offline);
        QVERIFY2(offline.errorMessage().contains("timed out"), qPrintable(offline.errorMessage()));
        const RestResult<GroupHistoryResult> history
            = awaitTask(service().syncGroupHistory(QDateTime::currentDateTime(), "g1"));
        QVERIFY(!history);
        QVERIFY2(history.errorMessage().contains("timed out"), qPrintable(history.errorMessage()));
        QVERIFY(clock.elapsed() < 5000);
    }

    void missingCredentialsSendNothing()
    {
        QTemporaryDir dir;
        PreferencesStore preferences(dir.filePath("prefs.sqlite"));
        // Built before any credential is stored. The errors below change with the store, which
        // shows that the service reads it at each call.
        const OfflineSyncService bare(m_backend.apiBase(), preferences);
        const QDateTime now = QDateTime::currentDateTime();

        preferences.setString("auth_token", m_me.token);
        QCOMPARE(awaitTask(bare.syncOfflineMessages(now)).errorMessage(), "无法获取设备ID，请先进行设备注册");
        // Valid JSON whose id is a number. The caller gets the same error as for a missing id, and
        // the console line tells the two cases apart.
        preferences.setString("server_device_data", "{\"id\": 7}");
        QCOMPARE(awaitTask(bare.syncOfflineMessages(now)).errorMessage(), "无法获取设备ID，请先进行设备注册");
        QVERIFY(m_console.contains("解析服务器设备ID失败: 设备ID不是文本"));

        // The opposite case: a usable device id, but no token.
        preferences.remove("auth_token");
        preferences.setString("server_device_data", "{\"id\": \"" + m_me.serverId + "\"}");
        QCOMPARE(awaitTask(bare.syncOfflineMessages(now)).errorMessage(), "未找到认证令牌，请先进行设备注册");
        QCOMPARE(awaitTask(bare.syncGroupHistory(now, "g1")).errorMessage(), "未找到认证令牌，请先进行设备注册");
        // Covers any path: none of the four calls above got as far as sending.
        QVERIFY(m_backend.requests().isEmpty());
    }

    void groupHistory()
    {
        const QDateTime since = QDateTime::currentDateTime();
        QTRY_VERIFY(QDateTime::currentDateTime() > since); // what is sent below is later on the backend's clock
        const ChatService peer(m_backend.apiBase(), *m_peer.preferences);
        QVERIFY(awaitTask(peer.sendGroupMessage("hist", "g1")));
        const RestResult<GroupHistoryResult> result = awaitTask(service().syncGroupHistory(since, "g1"));
        QVERIFY2(result, qPrintable(result.errorMessage()));
        QCOMPARE(result.value().messages.size(), 1);
        QCOMPARE(result.value().groupName, "Group g1");
        QCOMPARE(result.value().pagination.total, 1);
        QVERIFY(!result.value().pagination.hasMore);
        QVERIFY(!result.value().pagination.nextCursor);
        // Here limit comes before fromTime, the reverse of the offline sync, and the limit is 200.
        QCOMPARE(lastRequest("/api/messages/group/g1").value("rawQuery").toString(),
            "limit=200&fromTime=" + encodedTime(since));

        // A reply with neither group nor pagination is still a success: the name falls back to a
        // fixed text and the total comes out as 1, for the one message in the reply.
        m_backend.script({ { "path", "/api/messages/group/g1" }, { "times", 1 },
            { "body", QJsonObject { { "messages", QJsonArray { QJsonObject { { "id", "m" } } } } } } });
        const RestResult<GroupHistoryResult> bare = awaitTask(service().syncGroupHistory(since, "g1"));
        QVERIFY(bare);
        QCOMPARE(bare.value().groupName, "Unknown Group");
        QCOMPARE(bare.value().pagination.total, 1);

        // The text "yes" is no boolean. The reported path has no "data." in front because the
        // history fields stand at the top level of the reply.
        m_backend.script({ { "path", "/api/messages/group/g1" }, { "times", 1 },
            { "body", QJsonObject { { "pagination", QJsonObject { { "hasMore", "yes" } } } } } });
        QCOMPARE(awaitTask(service().syncGroupHistory(since, "g1")).errorMessage(),
            "服务器响应格式错误: pagination.hasMore");
        m_backend.script(
            { { "path", "/api/messages/group/g1" }, { "times", 1 }, { "status", 403 }, { "rawBody", "no" } });
        QCOMPARE(awaitTask(service().syncGroupHistory(since, "g1")).errorMessage(), "HTTP请求失败: 403, no");
    }

    // A missing time and an unreadable one both give no value. A stored time without a zone is
    // read as local time, so 16:30 comes back as 16:30 wherever the test runs.
    void lastOnlineTime()
    {
        QTemporaryDir dir;
        PreferencesStore preferences(dir.filePath("prefs.sqlite"));
        const OfflineSyncService bare(m_backend.apiBase(), preferences);
        QVERIFY(!bare.getLastOnlineTime());
        preferences.setString("last_online_time", "not a time");
        QVERIFY(!bare.getLastOnlineTime());
        preferences.setString("last_online_time", "2024-05-01T16:30:00.000");
        QCOMPARE(bare.getLastOnlineTime(), std::optional(QDateTime(QDate(2024, 5, 1), QTime(16, 30))));
    }
};

QTEST_GUILESS_MAIN(TestOfflineSyncService)
#include "tst_offline_sync_service.moc"
