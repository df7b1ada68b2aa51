/*
 * Exercises one group conversation end to end: a ConversationEngine works on real storage, a real
 * socket channel and a real REST client against a local backend, and the tests check what reaches
 * the document, the list model, the chat file and the server. init() gives each test a new
 * channel, group id and storage, while the engine is built on the first call of engine(), so a
 * test can first store records or swap the storage. Input arrives as REST sends, scripted HTTP
 * replies and events the backend emits to this device's socket. Results are read back through
 * shown(), stored(), receipts() and historyRequests(). Much of the work is asynchronous, so a test
 * that emits live messages first waits until the service has a listener, and outcomes are polled
 * rather than read once.
 */
#include "api/chat_service.h"
#include "api/offline_sync_service.h"
#include "config/delay_scale.h"
#include "conversation/conversation_engine.h"
#include "conversation/sends_in_flight.h"
#include "platform/paths.h"
#include "realtime/enhanced_sync_manager.h"
#include "storage/conversation_store.h"
#include "storage/local_storage_service.h"
#include "storage/message_record.h"
#include "support/await_task.h"
#include "support/backend_devices.h"
#include "support/channel_fixture.h"
#include "support/held_conversation_reads.h"
#include "support/record_ids.h"
#include "utils/console.h"
#include "utils/iso_time.h"
#include "utils/json_id.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;

namespace {
// In milliseconds. The QTRY macros return as soon as their condition holds, so a large limit costs
// time only when a test fails.
constexpr int kLong = 20000; // generous limit of every wait: the machine is busy

} // namespace

// One open conversation against the local backend: its store, catch-up passes,
// live messages and the shared document, with the real channel and REST client.
class TestConversationEngine : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    // Registered once in initTestCase() and used by all tests, unlike m_channel, which init()
    // makes anew. It plays the other member of the group.
    BackendDevice m_peer;
    // The engine is handed parts of the channel and the storage, so it has to be destroyed before
    // both. The declaration order gives that on destruction, and cleanup() does the same by hand.
    std::unique_ptr<ChannelFixture> m_channel;
    std::unique_ptr<LocalStorageService> m_storage;
    std::unique_ptr<ConversationEngine> m_engine;
    // The server's form of the group id, such as "g7". Storage and engine use it with a prefix, as
    // "group_g7".
    QString m_group;
    // Not reset between tests, so each test and each data row works in a group of its own: g1, g2
    // and so on.
    int m_groupCounter = 0;

    // Builds the engine on first use and hands out the same one until m_engine is reset. The
    // engine gets the storage m_storage points to at that moment, so holdReads(), which replaces
    // the storage, must be called before the first engine() of a test.
    ConversationEngine &engine()
    {
        if (!m_engine) {
            ConversationTarget target { "group_" + m_group, true, m_group, {} };
            // The clock handed in is m_channel->now(), so a test can move the engine's time with
            // advanceClock() instead of waiting. Timers are not moved by it; they are shortened
            // through DelayScale.
            m_engine = std::make_unique<ConversationEngine>(target,
                ConversationEngine::Services { *m_storage, m_channel->service,
                    m_channel->manager.onConnectionStateChanged(), m_channel->preferences,
                    ChatService(m_backend.apiBase(), m_channel->preferences), m_backend.serverRoot(),
                    [this] { return m_channel->now(); } });
        }
        return *m_engine;
    }
    // The id the server knows this device by. A message with it as "sourceDeviceId" is expected to
    // count as the device's own.
    QString me() const { return m_channel->serverDeviceId(); }
    bool connectSocket() { return m_channel->connectWithRealLimits(kLong); }
    // A message in the backend's form.
    QJsonObject serverMessage(const QString &id, const QString &from, const QString &createdAt) const
    {
        // The text is derived from the id, so "srv_1" carries "text srv_1" under "content". Tests
        // use that to see whether a record was converted to the conversation's "text" key. Callers
        // that need another type of id or time pass an empty string and overwrite the key.
        return QJsonObject { { "id", id }, { "sourceDeviceId", from }, { "groupId", m_group },
            { "content", "text " + id }, { "createdAt", createdAt }, { "status", "sent" } };
    }
    // The payload becomes the single argument of the event, and the backend sends it to this
    // device alone. An event that arrives before the service has a listener would not reach the
    // engine, hence the hasListeners() waits before the calls.
    void emitToMe(const QString &event, const QJsonValue &payload) const
    {
        m_backend.post("/socket/emit",
            QJsonObject { { "event", event }, { "args", QJsonArray { payload } }, { "deviceId", me() } });
    }
    // Sends through the REST client with the given device's preferences and returns the server's
    // message id as text, or an empty string when the send failed. Callers that depend on the id
    // check for the empty string or wait for that id to appear.
    QString sendAs(const BackendDevice &device, const QString &text) const
    {
        const auto reply
            = awaitTask(ChatService(m_backend.apiBase(), *device.preferences).sendGroupMessage(text, m_group));
        return reply.ok() ? JsonId::text(reply.value().value("messageId")) : QString();
    }
    // Sends as this device but past the engine, which therefore knows nothing of the message until
    // the server tells it. That is how a test puts an own message on the server that the
    // conversation lacks.
    QString sendAsMe(const QString &text) const
    {
        const auto reply
            = awaitTask(ChatService(m_backend.apiBase(), m_channel->preferences).sendGroupMessage(text, m_group));
        return reply.ok() ? JsonId::text(reply.value().value("messageId")) : QString();
    }
    // Reads m_engine directly and not through engine(), so polling it does not build an engine.
    // The list is empty until the engine has its document; newest records shown before that are
    // visible only in the model, through modelIds() or get().
    QList<QJsonObject> shown() const
    {
        return m_engine && m_engine->document() ? m_engine->document()->records() : QList<QJsonObject>();
    }
    // Waits for the storage to flush before loading, so writes already queued are included. A save
    // that has not been asked for yet is not, which is why callers often poll this.
    QList<QJsonObject> stored()
    {
        QCoro::waitFor(m_storage->flush());
        return QCoro::waitFor(m_storage->loadChatMessages("group_" + m_group));
    }
    // Payloads this device's socket sent, of one event.
    QList<QJsonObject> sent(const QString &event) const
    {
        QList<QJsonObject> payloads;
        // The backend's log holds the events in the order it lists them, with their arguments; the
        // payload is the first argument. Events of other senders on the same socket, such as the
        // connection manager, are in it too, so some callers also filter by reason.
        for (const QJsonValue &entry : m_backend.get("/socket/events").toArray()) {
            if (entry.toObject().value("event").toString() == event)
                payloads.append(entry.toObject().value("args").toArray().at(0).toObject());
        }
        return payloads;
    }
    // Ids this device acknowledged, in log order and with repeats kept, so a second receipt for
    // "m1" shows as "m1", "m1". toString() gives an empty string for a number, so a comparison
    // with "41" also proves that the receipt carried the id as text.
    QStringList receipts() const
    {
        QStringList ids;
        for (const QJsonObject &payload : sent("message")) {
            if (payload.value("type") == QJsonValue("message_received"))
                ids.append(payload.value("messageId").toString());
        }
        return ids;
    }
    // A stored conversation of `count` text records a minute apart, every
    // tenth a received file; written to disk and forgotten by the store, so
    // that an engine opened next reads it from the file.
    QList<QJsonObject> storeLongConversation(int count)
    {
        QList<QJsonObject> records;
        for (int i = 0; i < count; ++i) {
            // Ids are padded to five digits, so record 10 is "m00010" and sits at 00:10:00 on the
            // first day. Index, id and minute all agree, which lets tests compute where a record
            // must be.
            QJsonObject record { { "id", QString("m%1").arg(i, 5, 10, QChar('0')) },
                { "text", QString("message %1").arg(i) },
                { "timestamp",
                    IsoTime::toUtcString(QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).addSecs(i * 60)) },
                { "isMe", false }, { "status", "sent" } };
            // File records have other keys than plain text ones, so the long list is not uniform.
            if (i % 10 == 0) {
                record.insert("fileName", QString("file%1.bin").arg(i));
                record.insert("fileUrl", QString("/api/files/f%1").arg(i));
            }
            records.append(record);
        }
        QCoro::waitFor(m_storage->saveChatMessages("group_" + m_group, records));
        return records;
    }
    // A new storage service over the same root whose document reads wait for release().
    HeldConversationReads &holdReads()
    {
        // The old service's queued writes must be on disk first, because the new service reads the
        // same root.
        QCoro::waitFor(m_storage->flush());
        auto held = std::make_unique<HeldConversationReads>(
            Paths::underRoot(m_channel->dir.filePath("root")), m_channel->preferences);
        // m_storage takes ownership in the next line. The reference stays valid until m_storage is
        // replaced or reset in cleanup().
        HeldConversationReads &reads = *held;
        m_storage = std::move(held);
        return reads;
    }
    // Path of this conversation's file under the current storage, for the test that damages it
    // behind the store's back.
    QString chatFile() const
    {
        return m_storage->getPermanentStoragePath() + "/chat_data/"
            + ConversationStore::fileNameFor("group_" + m_group);
    }
    // Ids of the model rows from `from` up to but not including `to`. It reads the model, so it
    // also works while the engine has no document yet, but it needs an engine that has already
    // been built.
    QStringList modelIds(int from, int to) const
    {
        QStringList ids;
        for (int row = from; row < to; ++row)
            ids.append(m_engine->model()->get(row).value("id").toString());
        return ids;
    }

    // Requests for this group's messages that the backend has logged. Passes for the latest
    // messages and pulls of older history use the same path; a pull is told by the "before" item
    // in its query.
    QJsonArray historyRequests() const { return m_backend.requests("/api/messages/group/" + m_group); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        // The tests need a second sender that the server accepts, so nothing else can run if this
        // registration fails.
        m_peer = registerBackendDevice(m_backend, "local-peer");
        QVERIFY(!m_peer.serverId.isEmpty());
        // Drops the console output of the code under test for the whole run; cleanupTestCase()
        // takes the sink away again.
        Console::setSink([](const QString &) {});
    }
    void cleanupTestCase() { Console::setSink({}); }

    void init()
    {
        // Scaled delays run at a twentieth of their length by default. Tests in which timing
        // matters set another factor after this.
        DelayScale::setFactorForTesting(0.05);
        // Clears the log of the previous test first, so that counts of requests and events in this
        // test start from nothing.
        m_backend.reset();
        m_channel = std::make_unique<ChannelFixture>(m_backend);
        QVERIFY(m_channel->registerDevice());
        m_group = QStringLiteral("g%1").arg(++m_groupCounter);
        // Both devices are put in the group under the ids the server gave them, so this has to
        // follow registerDevice().
        putBackendGroup(m_backend, m_group, { me(), m_peer.serverId });
        m_storage = std::make_unique<LocalStorageService>(
            Paths::underRoot(m_channel->dir.filePath("root")), m_channel->preferences);
    }
    void cleanup()
    {
        // The engine goes first because it was built on the storage and the channel; then the
        // storage is flushed and dropped, and the channel, whose directory holds the files, goes
        // last.
        m_engine.reset();
        // m_storage is null if init() stopped at its check before creating it.
        if (m_storage)
            QCoro::waitFor(m_storage->flush());
        m_storage.reset();
        m_channel.reset();
        // The factor is global, so a test's own setting would otherwise last beyond it.
        DelayScale::setFactorForTesting(1);
    }

    // The first sync of an empty conversation must take this device's own messages as well, since
    // nothing local holds them. Later passes leave own messages out.
    void openingAnEmptyStoreBringsBackOwnMessages()
    {
        // A reinstalled device: nothing stored, its own messages on the server.
        const QString own1 = sendAsMe("mine 1");
        const QString theirs = sendAs(m_peer, "theirs");
        const QString own2 = sendAsMe("mine 2");
        QVERIFY(!own1.isEmpty() && !theirs.isEmpty() && !own2.isEmpty());

        engine().start();
        QTRY_COMPARE_WITH_TIMEOUT(shown().size(), 3, kLong);
        // The three sends were awaited one after another, so order by server time equals order of
        // sending.
        QCOMPARE(idsOf(shown()), QStringList({ own1, theirs, own2 }));
        QCOMPARE(shown().at(0).value("isMe"), QJsonValue(true));
        QCOMPARE(shown().at(1).value("isMe"), QJsonValue(false));
        QCOMPARE(shown().at(1).value("text"), QJsonValue("theirs"));
        // Polled because the save may come after the records are shown.
        QTRY_COMPARE_WITH_TIMEOUT(stored().size(), 3, kLong);

        // The next pass is no first sync: a new own message stays out.
        const QString own3 = sendAsMe("mine 3");
        // syncLatestMessages() yields no value, so the lambda wraps it in a task with a result for
        // awaitTask(). The closure is a temporary that holds the captured `this`; it lives until
        // the whole statement ends, and awaitTask() has finished by then. Storing the task and
        // awaiting it in a later statement would leave the coroutine with a dead closure.
        awaitTask([this]() -> QCoro::Task<bool> {
            co_await engine().syncLatestMessages();
            co_return true;
        }());
        QVERIFY(!idsOf(shown()).contains(own3));
    }

    void loadConvertsBackendRecordsAndRepairsOnlyOwnFiles()
    {
        const QString cache = m_storage->getPermanentStoragePath() + "/files_cache";
        QVERIFY(QDir().mkpath(cache));
        // Of these names only "photo_1700000000000.jpg" may be taken for "photo.jpg": same stem,
        // an underscore, a long number and the same extension. "photo_other.jpg" lacks the number,
        // "photo.png" has another extension, and "x_12.txt" is there to tempt the record whose
        // name is just ".txt". The files stay empty, as the lookup goes by name.
        for (const QString name : { "photo_other.jpg", "photo_1700000000000.jpg", "photo.png", "x_12.txt" }) {
            QFile file(cache + "/" + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // A record left in the store as the server sent it, with "content" and "createdAt" in
        // place of "text" and "timestamp".
        QJsonObject backendForm = serverMessage("srv_1", m_peer.serverId, "2024-05-01T08:00:00.000Z");
        backendForm.insert("type", "group");
        const QList<QJsonObject> storedList {
            backendForm,
            QJsonObject { { "id", "f1" }, { "fileName", "photo.jpg" }, { "filePath", "/gone/photo.jpg" },
                { "timestamp", "2024-05-01T09:00:00.000Z" } },
            QJsonObject { { "id", "f2" }, { "fileName", ".txt" }, { "filePath", "/gone/.txt" },
                { "timestamp", "2024-05-01T09:01:00.000Z" } },
            QJsonObject { { "id", "f3" }, { "fileName", "photo.gif" }, { "filePath", "/gone/photo.gif" },
                { "timestamp", "2024-05-01T09:02:00.000Z" } },
        };
        QCoro::waitFor(m_storage->saveChatMessages("group_" + m_group, storedList));

        QCoro::waitFor(engine().loadLocalMessages());
        const QList<QJsonObject> records = shown();
        QCOMPARE(records.size(), 4);
        QCOMPARE(records.at(0).value("text"), QJsonValue("text srv_1"));
        QCOMPARE(records.at(0).value("timestamp"), QJsonValue("2024-05-01T08:00:00.000Z"));
        QCOMPARE(records.at(0).value("isMe"), QJsonValue(false));
        // The old key must be gone, not just copied to "timestamp".
        QVERIFY(!records.at(0).contains("createdAt"));
        // Its own cache form only; a name whose stem is empty, or another extension, finds nothing.
        QCOMPARE(records.at(1).value("filePath"), QJsonValue(cache + "/photo_1700000000000.jpg"));
        // A record without a matching cache file keeps its old path, even though that path leads
        // nowhere.
        QCOMPARE(records.at(2).value("filePath"), QJsonValue("/gone/.txt"));
        QCOMPARE(records.at(3).value("filePath"), QJsonValue("/gone/photo.gif"));
        // The converted record anchors a history page.
        QCOMPARE(stored().at(0).value("timestamp"), QJsonValue("2024-05-01T08:00:00.000Z"));
    }

    void history_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("before is the oldest time") << "before";
        QTest::newRow("a known-only page") << "known";
        QTest::newRow("an empty list") << "empty";
        QTest::newRow("HTTP 500 offers a retry") << "error";
        QTest::newRow("a second pull while loading") << "twice";
    }
    // Each row stores a list (or none), scripts the reply it needs, pulls once or twice, and then
    // checks the one notice and whether more history is still offered.
    void history()
    {
        QFETCH(QString, kind);
        // This call builds the engine before any record is stored, so the records come in through
        // loadLocalMessages() below. The spy has to exist before the pull to catch its notice.
        QSignalSpy notices(&engine(), &ConversationEngine::noticeRequested);
        // Six fractional digits on purpose. QDateTime keeps milliseconds, so a trip through it
        // would turn .123456 into .123; the query must carry the stored text unchanged.
        const QString oldest = "2024-05-01T08:00:00.123456Z";
        const QString older = sendAs(m_peer, "older"); // created now, i.e. after `oldest`...
        if (kind != "empty") {
            QList<QJsonObject> list { QJsonObject { { "id", "s1" }, { "text", "t" }, { "timestamp", oldest } } };
            // This record becomes the oldest one, at 07:00, and the scripted page returns the same
            // id. The page then holds nothing new.
            if (kind == "known")
                list.prepend(QJsonObject { { "id", older }, { "timestamp", "2024-05-01T07:00:00.000Z" } });
            QCoro::waitFor(m_storage->saveChatMessages("group_" + m_group, list));
        }
        QCoro::waitFor(engine().loadLocalMessages());
        const QString path = "/api/messages/group/" + m_group;
        // One record, a minute older than `oldest`, so it must end up in front of "s1".
        const QJsonObject page { { "success", true },
            { "messages", QJsonArray { serverMessage("h1", m_peer.serverId, "2024-05-01T07:59:00.000Z") } } };
        // The delay keeps the first request open long enough for the second pull to find the
        // engine still loading.
        if (kind == "before" || kind == "twice")
            m_backend.script({ { "method", "GET" }, { "path", path }, { "body", page }, { "delayMs", 300 } });
        if (kind == "known") {
            m_backend.script({ { "method", "GET" }, { "path", path },
                { "body",
                    QJsonObject { { "messages",
                        QJsonArray { serverMessage(older, m_peer.serverId, "2024-05-01T07:00:00.000Z") } } } } });
        }
        if (kind == "error")
            m_backend.script({ { "method", "GET" }, { "path", path }, { "status", 500 }, { "body", QJsonObject {} } });

        engine().loadMoreHistory();
        if (kind == "twice") {
            // The flag has to be up as soon as the call returns, since the second pull is judged
            // by it.
            QVERIFY(engine().isLoadingMore());
            engine().loadMoreHistory(); // ignored: a page is on its way
        }
        QTRY_VERIFY_WITH_TIMEOUT(!engine().isLoadingMore(), kLong);
        // One finished pull gives one notice, also in the "twice" row, where the ignored call must
        // stay silent.
        QCOMPARE(notices.size(), 1);
        // The signal's arguments used here are the kind at 0, the text at 1 and the retry flag at
        // 3.
        const auto noticeKind = notices.at(0).at(0).value<NoticeKind::Value>();
        if (kind == "before" || kind == "twice") {
            QCOMPARE(historyRequests().size(), 1);
            const QString query = historyRequests().at(0).toObject().value("rawQuery").toString();
            QCOMPARE(QUrlQuery(query).queryItemValue("before", QUrl::FullyDecoded), oldest);
            QCOMPARE(QUrlQuery(query).queryItemValue("limit"), QString("100"));
            QCOMPARE(idsOf(shown()), QStringList({ "h1", "s1" }));
            QCOMPARE(noticeKind, NoticeKind::Success);
            // One record came back for a limit of 100, and more history is still offered: a short
            // page does not end paging, while a page with nothing new does, as the "known" row
            // shows.
            QVERIFY(engine().hasMoreHistory());
        } else if (kind == "known") {
            QCOMPARE(noticeKind, NoticeKind::Warning);
            QVERIFY(!engine().hasMoreHistory());
            QCOMPARE(shown().size(), 2);
        } else if (kind == "empty") {
            // Without a record there is no time to ask before, so no request goes out at all.
            QCOMPARE(historyRequests().size(), 0);
            QCOMPARE(notices.at(0).at(1).toString(), QString("No more historical messages"));
            QVERIFY(!engine().hasMoreHistory());
        } else if (kind == "error") {
            QCOMPARE(noticeKind, NoticeKind::Error);
            QCOMPARE(notices.at(0).at(3).toBool(), true); // with its retry action
            // A failed request says nothing about older messages, so paging stays open for the
            // retry.
            QVERIFY(engine().hasMoreHistory());
        }
    }

    // A history page of which nothing can be read does not end paging: the
    // next pull asks for the page before the oldest time it named.
    void aHistoryPageWithNothingReadableGoesOnBeforeIt()
    {
        QCoro::waitFor(m_storage->saveChatMessages("group_" + m_group,
            { QJsonObject { { "id", "s1" }, { "text", "t" }, { "timestamp", "2024-05-01T08:00:00.000Z" } } }));
        QCoro::waitFor(engine().loadLocalMessages());
        const QString path = "/api/messages/group/" + m_group;
        QJsonObject numericTime = serverMessage("b1", m_peer.serverId, QString());
        // A number in place of text is what makes this record unreadable, although it has an id.
        numericTime.insert("createdAt", qint64(1714550400000));
        // The two records without an id still name times, 07:30 and 07:45. The older comes first
        // in the list, so taking the last one named would give the wrong anchor.
        const QJsonArray unreadable { QJsonObject { { "content", "no id" }, { "createdAt", "2024-05-01T07:30:00Z" } },
            numericTime, QJsonObject { { "content", "no id" }, { "createdAt", "2024-05-01T07:45:00Z" } } };
        // Limited to one use, so the second pull gets the script added further down instead of
        // this one.
        m_backend.script({ { "method", "GET" }, { "path", path }, { "times", 1 },
            { "body", QJsonObject { { "success", true }, { "messages", unreadable } } } });
        engine().loadMoreHistory();
        // The request count is part of the condition so that the wait cannot end on a flag that is
        // down before the request was even made.
        QTRY_VERIFY_WITH_TIMEOUT(historyRequests().size() == 1 && !engine().isLoadingMore(), kLong);
        QVERIFY(engine().hasMoreHistory());
        QCOMPARE(idsOf(shown()), QStringList({ "s1" }));

        m_backend.script({ { "method", "GET" }, { "path", path }, { "times", 1 },
            { "body",
                QJsonObject { { "success", true },
                    { "messages",
                        QJsonArray { serverMessage("h1", m_peer.serverId, "2024-05-01T07:00:00.000Z") } } } } });
        engine().loadMoreHistory();
        QTRY_VERIFY_WITH_TIMEOUT(historyRequests().size() == 2 && !engine().isLoadingMore(), kLong);
        const QString query = historyRequests().at(1).toObject().value("rawQuery").toString();
        // The oldest time named was "07:30:00Z" and comes back with milliseconds, as
        // "07:30:00.000Z". Without moving the anchor, the second pull would ask before 08:00 again
        // and get the same unreadable page.
        QCOMPARE(QUrlQuery(query).queryItemValue("before", QUrl::FullyDecoded), QString("2024-05-01T07:30:00.000Z"));
        QCOMPARE(idsOf(shown()), QStringList({ "h1", "s1" }));
        QVERIFY(engine().hasMoreHistory());
    }

    void reconnectionRunsItsStepsInOrder()
    {
        engine().start();
        QTRY_VERIFY_WITH_TIMEOUT(engine().document() != nullptr, kLong);
        // The pass on open must have reached the backend before the reset below; otherwise its
        // request would be counted among those of the reconnection.
        QTRY_VERIFY_WITH_TIMEOUT(historyRequests().size() >= 1, kLong); // the pass on open
        m_backend.reset();
        // Taken before connecting, as the reference for the "since" time checked at the end.
        const QDateTime before = m_channel->now();
        QVERIFY(connectSocket());

        // The engine's requests, told from the connection manager's own by their reasons.
        const QStringList reasons { "reconnect_sync", "check_missed_messages", "reconnect_check_missed" };
        // Lists name and server time of the engine's own socket requests. It is called again at
        // each poll, so it always reads the current log.
        const auto engineEvents = [this, &reasons] {
            QList<std::pair<QString, double>> events;
            for (const QJsonValue &entry : m_backend.get("/socket/events").toArray()) {
                const QJsonObject record = entry.toObject();
                const QString reason = record.value("args").toArray().at(0).toObject().value("reason").toString();
                if (reasons.contains(reason))
                    events.append({ record.value("event").toString(), record.value("time").toDouble() });
            }
            return events;
        };
        const QStringList steps { "get_offline_messages", "sync_group_messages", "get_recent_messages",
            "force_sync_all_conversations" };
        const auto names = [&engineEvents] {
            QStringList list;
            for (const auto &event : engineEvents())
                list.append(event.first);
            return list;
        };
        // The whole list is compared, so a missing, repeated or misplaced step fails, not only a
        // wrong one.
        QTRY_COMPARE_WITH_TIMEOUT(names(), steps, kLong);
        QTRY_COMPARE_WITH_TIMEOUT(historyRequests().size(), 2, kLong);
        // One timeline: REST latest 200, the two socket requests, REST latest 100,
        // the two others. (The socket's packets travel on their own transport, so
        // the first two may reach the server after the second REST request.)
        const QJsonArray rest = historyRequests();
        QCOMPARE(QUrlQuery(rest.at(0).toObject().value("rawQuery").toString()).queryItemValue("limit"), QString("200"));
        QCOMPARE(QUrlQuery(rest.at(1).toObject().value("rawQuery").toString()).queryItemValue("limit"), QString("100"));
        const QList<std::pair<QString, double>> events = engineEvents();
        const double rest200 = rest.at(0).toObject().value("time").toDouble();
        const double rest100 = rest.at(1).toObject().value("time").toDouble();
        // Only the first and third events are compared with the REST times. The second,
        // "sync_group_messages", may arrive after the second REST request, so its time proves
        // nothing.
        QVERIFY(rest200 <= events.at(0).second);
        QVERIFY(rest100 <= events.at(2).second);

        // The engine's own payload of each step: the connection manager sends
        // events of the same names around them, with reasons of its own.
        const auto engineSent = [this, &reasons](const QString &event) {
            // Returns the first payload of that event with one of the engine's reasons, or an
            // empty object, which then fails the value checks that follow.
            for (const QJsonObject &payload : sent(event)) {
                if (reasons.contains(payload.value("reason").toString()))
                    return payload;
            }
            return QJsonObject {};
        };
        // The first connection seen while open asks for the last hour.
        const QJsonObject offline = engineSent("get_offline_messages");
        QCOMPARE(offline.value("reason"), QJsonValue("reconnect_sync"));
        const std::optional<QDateTime> since = IsoTime::parse(offline.value("since").toString());
        QVERIFY(since);
        // "since" must be an hour before the connection. `before` was taken a little earlier than
        // the request was built, hence the tolerance of a minute.
        QVERIFY(qAbs(since->secsTo(before.addSecs(-3600))) < 60);
        const QJsonObject sync = engineSent("sync_group_messages");
        QCOMPARE(sync.value("groupId"), QJsonValue(m_group));
        QCOMPARE(sync.value("limit"), QJsonValue(100));
        QCOMPARE(engineSent("get_recent_messages").value("conversationId"), QJsonValue("group_" + m_group));
    }

    // The rows place the limit of silence somewhere between 2 and 6 minutes, and show that silence
    // counts only once a live message has been seen.
    void silence_data()
    {
        QTest::addColumn<bool>("liveMessage");
        QTest::addColumn<int>("silentMinutes");
        QTest::addColumn<bool>("resyncs");
        QTest::newRow("never a live message") << false << 6 << false;
        QTest::newRow("a live message 2 minutes ago") << true << 2 << false;
        QTest::newRow("silent for 6 minutes") << true << 6 << true;
    }
    // Moves the engine's clock forward instead of waiting for minutes to pass, then either waits
    // for a resync or watches that none comes during several health checks.
    void silence()
    {
        QFETCH(bool, liveMessage);
        QFETCH(int, silentMinutes);
        QFETCH(bool, resyncs);
        DelayScale::setFactorForTesting(0.01); // a health check every 1.2 s
        QVERIFY(connectSocket());
        engine().start();
        QTRY_VERIFY_WITH_TIMEOUT(engine().document() != nullptr && historyRequests().size() >= 1, kLong);
        // The message must be seen in the list before the clock moves, so that the silence is
        // measured from a live message that really arrived.
        if (liveMessage) {
            const QString id = sendAs(m_peer, "live");
            QTRY_VERIFY_WITH_TIMEOUT(idsOf(shown()).contains(id), kLong);
        }
        // For 6 minutes this is 360000 ms on the engine's clock. The health checks still run in
        // real time, shortened by the factor above.
        m_channel->advanceClock(qint64(silentMinutes) * 60 * 1000);
        // Counts by reason, because other parts of the program send "sync_group_messages" too.
        const auto resyncRequests = [this] {
            int count = 0;
            for (const QJsonObject &payload : sent("sync_group_messages"))
                count += payload.value("reason") == QJsonValue("login_sync_reconnect");
            return count;
        };
        if (resyncs) {
            QTRY_VERIFY_WITH_TIMEOUT(resyncRequests() >= 1, kLong);
            QTRY_VERIFY_WITH_TIMEOUT(sent("refresh_device_status").size() >= 1, kLong);
        } else {
            // No resync may come through three health checks or more (120 s
            // each, scaled): the window is the subject.
            QTest::qWait(DelayScale::scaledMs(400000));
            // The window above is 400000 ms scaled by 0.01, so 4 s, which covers health checks at
            // 1.2, 2.4 and 3.6 s.
            QCOMPARE(resyncRequests(), 0);
        }
    }

    void liveMessagesArriveInOneBatch()
    {
        DelayScale::setFactorForTesting(4);
        QVERIFY(connectSocket());
        engine().start();
        QTRY_VERIFY_WITH_TIMEOUT(engine().document() != nullptr, kLong);
        // The opening load is finished before the spies are made, so the rows it brings are not
        // counted as inserts of the batch.
        QCoro::waitFor(engine().loadLocalMessages());
        QSignalSpy saves(engine().document().get(), &ConversationDocument::saveStarted);
        QSignalSpy inserts(engine().model(), &QAbstractItemModel::rowsInserted);
        QSignalSpy batches(&engine(), &ConversationEngine::liveBatchMerged);
        // The subscription starts with the deferred start; wait for it.
        QTRY_VERIFY_WITH_TIMEOUT(m_channel->service.onChatMessage().hasListeners(), kLong);
        // The baseline for the single save expected below; a save left over from opening would
        // spoil that count.
        QCOMPARE(saves.size(), 0);
        // A batch window of 2 s: each emit below is a round trip to the
        // backend, which on a busy machine can outlast a shorter window.
        DelayScale::setFactorForTesting(40);

        // Both messages of this group fall into one batch window, so they should cause one merge,
        // one model insert and one save. With a window that closed between them, each count would
        // be 2.
        emitToMe("new_group_message",
            QJsonObject { { "message", serverMessage("m1", m_peer.serverId, "2024-05-01T08:00:00Z") } });
        emitToMe("new_group_message",
            QJsonObject { { "message", serverMessage("m2", m_peer.serverId, "2024-05-01T08:00:01Z") } });
        emitToMe("new_group_message",
            QJsonObject {
                { "message", QJsonObject { { "id", "other" }, { "groupId", "elsewhere" }, { "content", "x" } } } });
        QTRY_COMPARE_WITH_TIMEOUT(idsOf(shown()), QStringList({ "m1", "m2" }), kLong);
        QCOMPARE(batches.size(), 1);
        QCOMPARE(inserts.size(), 1);
        QCOMPARE(saves.size(), 1);
        // Receipts go out per message, even though the two were merged together.
        QTRY_COMPARE_WITH_TIMEOUT(receipts(), QStringList({ "m1", "m2" }), kLong);
        // The message of another group: seen, not shown, not acknowledged.
        QVERIFY(engine().hasProcessed("other"));
    }

    // A backend that numbers its messages: live messages are taken by the
    // text form of their id and de-duplicated against every other form.
    void liveMessagesWithNumericIds()
    {
        // The id is stored as a number here, while the engine compares ids as text. idsOf() yields
        // "42" for it.
        QCoro::waitFor(m_storage->saveChatMessages("group_" + m_group,
            { QJsonObject { { "id", 42 }, { "text", "stored" }, { "timestamp", "2024-05-01T07:00:00.000Z" } } }));
        QVERIFY(connectSocket());
        engine().start();
        QTRY_VERIFY_WITH_TIMEOUT(engine().document() != nullptr, kLong);
        QTRY_VERIFY_WITH_TIMEOUT(m_channel->service.onChatMessage().hasListeners(), kLong);
        // Emits a message whose id is put in exactly as given, as a number or as text, so one
        // helper covers both forms.
        const auto live = [this](const QJsonValue &id, const QString &createdAt) {
            QJsonObject message = serverMessage(QString(), m_peer.serverId, createdAt);
            message.insert("id", id);
            emitToMe("new_group_message", QJsonObject { { "message", message } });
        };
        // Newer than the stored record, 08:00 against 07:00, so it goes behind it.
        live(41, "2024-05-01T08:00:00Z");
        QTRY_COMPARE_WITH_TIMEOUT(idsOf(shown()), QStringList({ "42", "41" }), kLong);
        QTRY_COMPARE_WITH_TIMEOUT(receipts(), QStringList({ "41" }), kLong);
        QVERIFY(engine().hasProcessed("41"));

        // Again as a number and as text: seen before, dropped without a receipt.
        live(41, "2024-05-01T08:00:00Z");
        live("41", "2024-05-01T08:00:00Z");
        // Listed already (from the store): acknowledged, not added twice.
        live(42, "2024-05-01T07:00:00Z");
        // The receipt for 42 was emitted after the two repeats of 41, so seeing it without another
        // "41" shows that the repeats were dropped in silence.
        QTRY_COMPARE_WITH_TIMEOUT(receipts(), QStringList({ "41", "42" }), kLong);
        // A last new message proves that the conversation still takes messages after the
        // duplicates, and gives the final checks something to wait for.
        live(43, "2024-05-01T09:00:00Z");
        QTRY_COMPARE_WITH_TIMEOUT(idsOf(shown()), QStringList({ "42", "41", "43" }), kLong);
        // Messages waiting for a batch must be gone before the final lists are read, or a late
        // duplicate could still be added after the check.
        QTRY_COMPARE_WITH_TIMEOUT(engine().pendingCount(), 0, kLong);
        QCOMPARE(receipts(), QStringList({ "41", "42", "43" }));
        QTRY_COMPARE_WITH_TIMEOUT(idsOf(stored()), QStringList({ "42", "41", "43" }), kLong);
    }

    // Two guards work against duplicates: the engine's record of recent ids and the ids in the
    // document. With the first cleared, a repeat gets through to be acknowledged again, and the
    // second still keeps it from being added.
    void clearingTheDuplicateRecordsAcknowledgesAgainWithoutAdding()
    {
        QVERIFY(connectSocket());
        engine().start();
        QTRY_VERIFY_WITH_TIMEOUT(m_channel->service.onChatMessage().hasListeners(), kLong);
        const QJsonObject item { { "message", serverMessage("m1", m_peer.serverId, "2024-05-01T08:00:00Z") } };
        emitToMe("new_group_message", item);
        QTRY_COMPARE_WITH_TIMEOUT(receipts(), QStringList({ "m1" }), kLong);
        QCOMPARE(engine().debugDuplicationState().recentIds, 1);
        engine().forceClearDuplicationRecords();
        QCOMPARE(engine().debugDuplicationState().recentIds, 0);
        // Waited for again after clearing, because an emit without a listener would be lost and
        // the second receipt would never come.
        QTRY_VERIFY_WITH_TIMEOUT(m_channel->service.onChatMessage().hasListeners(), kLong);
        emitToMe("new_group_message", item);
        QTRY_COMPARE_WITH_TIMEOUT(receipts(), QStringList({ "m1", "m1" }), kLong);
        QTRY_COMPARE_WITH_TIMEOUT(engine().pendingCount(), 0, kLong);
        // One row in spite of two receipts: the document already holds "m1".
        QCOMPARE(idsOf(shown()), QStringList({ "m1" }));
    }

    void echoOfAnOwnSend_data()
    {
        QTest::addColumn<bool>("echoFirst");
        QTest::newRow("echo before the reply") << true;
        QTest::newRow("echo after the reply") << false;
    }
    // An own send appears at once under a local id, and the server's copy of it may come over the
    // socket before or after the REST reply names its id. Both orders must end in one record.
    void echoOfAnOwnSend()
    {
        QFETCH(bool, echoFirst);
        QVERIFY(connectSocket());
        engine().start();
        QTRY_VERIFY_WITH_TIMEOUT(engine().document() != nullptr, kLong);
        QTRY_VERIFY_WITH_TIMEOUT(m_channel->service.onChatMessage().hasListeners(), kLong);
        // The shape of a record shown before the server has answered, with a local id and the
        // status "sending".
        const QJsonObject optimistic { { "id", "local_1" }, { "text", "hi" },
            { "timestamp", "2024-05-01T08:00:00.000Z" }, { "isMe", true }, { "status", "sending" },
            { "sourceDeviceId", me() } };
        QVERIFY(engine().appendOptimistic(optimistic));
        // Its text is "text srv_9", while the local record says "hi". The last check thereby tells
        // which of the two records survived.
        const QJsonObject echo { { "message", serverMessage("srv_9", me(), "2024-05-01T08:00:00.500Z") } };
        // In this order the server id is known to the engine before any row carries it, and the
        // echo may still be pending when the send is settled.
        if (echoFirst) {
            emitToMe("new_group_message", echo);
            QTRY_VERIFY_WITH_TIMEOUT(engine().hasProcessed("srv_9"), kLong);
        }
        // Gives the row "local_1" the server's id and status. It must succeed whether or not the
        // echo has been seen.
        QVERIFY(engine().settleOwnSend("local_1", "srv_9", QJsonObject { { "status", "sent" } }));
        if (!echoFirst) {
            emitToMe("new_group_message", echo);
            // A message of another group, sent after the echo, is seen after it.
            emitToMe("new_group_message",
                QJsonObject {
                    { "message", QJsonObject { { "id", "later" }, { "groupId", "elsewhere" }, { "content", "x" } } } });
            QTRY_VERIFY_WITH_TIMEOUT(engine().hasProcessed("later"), kLong);
        }
        // Nothing waits for a batch once the pending list is empty.
        QTRY_COMPARE_WITH_TIMEOUT(engine().pendingCount(), 0, kLong);
        // One row under the server's id: neither a leftover "local_1" nor an added echo.
        QCOMPARE(idsOf(shown()), QStringList({ "srv_9" }));
        QCOMPARE(shown().at(0).value("status"), QJsonValue("sent"));
        QCOMPARE(shown().at(0).value("text"), QJsonValue("hi"));
    }

    void statusUpdates_data()
    {
        QTest::addColumn<bool>("underData");
        QTest::newRow("generic event, keys at the top") << false;
        QTest::newRow("dedicated event, keys under data") << true;
    }
    // The same status update in two forms: a generic "message" event that names its type inside,
    // and an event named after the type. Both must change the stored row.
    void statusUpdates()
    {
        QFETCH(bool, underData);
        QCoro::waitFor(m_storage->saveChatMessages("group_" + m_group,
            { QJsonObject { { "id", "m1" }, { "status", "sent" }, { "timestamp", "2024-05-01T08:00:00.000Z" } } }));
        QVERIFY(connectSocket());
        engine().start();
        QTRY_VERIFY_WITH_TIMEOUT(engine().document() != nullptr, kLong);
        QTRY_VERIFY_WITH_TIMEOUT(m_channel->service.onChatMessage().hasListeners(), kLong);
        // Made after opening, so that only the update is counted. One dataChanged and no reset
        // means the row changed in place, and a view keeps its position.
        QSignalSpy changed(engine().model(), &QAbstractItemModel::dataChanged);
        QSignalSpy reset(engine().model(), &QAbstractItemModel::modelReset);
        if (underData)
            emitToMe("message_status_updated", QJsonObject { { "messageId", "m1" }, { "status", "read" } });
        else
            emitToMe("message",
                QJsonObject { { "type", "message_status_updated" }, { "messageId", "m1" }, { "status", "read" } });
        QTRY_COMPARE_WITH_TIMEOUT(shown().value(0).value("status"), QJsonValue("read"), kLong);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(reset.size(), 0);

        // A list under "data" merges too.
        emitToMe("offline_messages",
            QJsonObject {
                { "messages", QJsonArray { serverMessage("o1", m_peer.serverId, "2024-05-01T09:00:00Z") } } });
        QTRY_COMPARE_WITH_TIMEOUT(idsOf(shown()), QStringList({ "m1", "o1" }), kLong);
    }

    // Two writers share one storage and so one document: the open conversation and the start-up
    // catch-up. Neither may overwrite what the other has added, even before it is saved.
    void theStartUpCatchUpWritesIntoAnOpenConversation()
    {
        QCoro::waitFor(m_storage->saveChatMessages("group_" + m_group,
            { QJsonObject { { "id", "a" }, { "text", "a" }, { "timestamp", "2024-05-01T08:00:00.000Z" } } }));
        QCoro::waitFor(engine().loadLocalMessages());
        QSignalSpy reset(engine().model(), &QAbstractItemModel::modelReset);
        QSignalSpy inserted(engine().model(), &QAbstractItemModel::rowsInserted);

        // The engine's own record, whose save has not run yet, and the catch-up's batch.
        QVERIFY(engine().appendOptimistic(QJsonObject { { "id", "local_1" }, { "text", "mine" },
            { "timestamp", "2024-05-01T10:00:00.000Z" }, { "isMe", true }, { "status", "sending" } }));
        // The catch-up is built on the same m_storage as the engine. With another storage object
        // it would have a document of its own, and this test would prove nothing.
        OfflineSyncService offline(m_backend.apiBase(), m_channel->preferences);
        EnhancedSyncManager sync(offline, *m_storage, m_channel->manager, m_channel->preferences);
        QJsonObject fromServer = serverMessage("srv_1", m_peer.serverId, "2024-05-01T09:00:00.000Z");
        fromServer.insert("type", "group");
        // The result is the number of messages taken, here the single new one.
        QCOMPARE(awaitTask(sync._processMessagesWithEnhancedDeduplication({ fromServer })), 1);

        // Order is by time, 08:00, 09:00, 10:00, so the server's record goes between the stored
        // one and the own one added before it.
        QCOMPARE(idsOf(shown()), QStringList({ "a", "srv_1", "local_1" }));
        QCOMPARE(reset.size(), 0);
        // One insert for the own record and one for the catch-up's; the rows already shown are not
        // rebuilt.
        QCOMPARE(inserted.size(), 2);
        // The catch-up's record is shown in the conversation's own form.
        QTRY_COMPARE_WITH_TIMEOUT(shown().at(1).value("text"), QJsonValue("text srv_1"), kLong);
        QCOMPARE(idsOf(stored()), QStringList({ "a", "srv_1", "local_1" }));
        QCOMPARE(stored().at(1).value("timestamp"), QJsonValue("2024-05-01T09:00:00.000Z"));
    }

    // A long conversation read from disk shows its newest records before the
    // whole is read; then the older rows go in front of them in one insert.
    // What writers do meanwhile (changes by id, an insert among the older
    // records, a save) is all there once it is read, and stored.
    void newestRecordsFirstWhileTheWholeIsRead()
    {
        const int count = 3000;
        const QList<QJsonObject> records = storeLongConversation(count);
        // Must come before the first engine() call. From here on the whole document is not
        // delivered until release(), which makes the time between first rows and full list as long
        // as the test needs.
        HeldConversationReads &reads = holdReads();
        ConversationModel &model = *engine().model();
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
        engine().start();
        QTRY_VERIFY_WITH_TIMEOUT(model.rowCount() > 0, kLong);
        // Together these two checks show that the read of the whole is still waiting while rows
        // are already visible.
        QVERIFY(reads.held() > 0);
        QVERIFY(!engine().document());
        const int shownCount = model.rowCount();
        QVERIFY(shownCount > 50 && shownCount < count);
        // The rows are the tail of the list. If 200 were shown, row 0 would be record 2800,
        // "m02800".
        QCOMPARE(modelIds(0, shownCount), idsOf(records.mid(count - shownCount)));
        QCOMPARE(model.get(shownCount - 1).value("text").toString(), QString("message %1").arg(count - 1));

        // Meanwhile: a status update of an older record and of a shown one
        // (shown at once), a save, and another writer's insert by time among
        // the older records.
        const QString newest = records.last().value("id").toString();
        // This record is not on screen yet, so the change has to be kept and applied once the
        // whole is read. It is checked in the document and on disk at the end.
        QVERIFY(engine().updateRecord("m00010", QJsonObject { { "status", "read" } }));
        // A null value stands for removing the key. The checks on the model and on the stored list
        // confirm that "isMe" is gone and not stored as null.
        QVERIFY(engine().updateRecord(newest, QJsonObject { { "status", "read" }, { "isMe", QJsonValue() } }));
        QCOMPARE(model.get(shownCount - 1).value("status").toString(), QString("read"));
        QVERIFY(!model.get(shownCount - 1).contains("isMe"));
        // Asked for while only the newest records are known. Writing those alone would lose the
        // older ones; the stored count at the end shows that the whole list survived.
        engine().saveMessages();
        // At 00:05:30 it falls between record 5 (00:05:00) and record 6 (00:06:00), so it must get
        // index 6, and "m00010" moves on to index 11.
        const QJsonObject between { { "id", "between" }, { "text", "late arrival" },
            { "timestamp", IsoTime::toUtcString(QDateTime(QDate(2026, 1, 1), QTime(0, 5, 30), Qt::UTC)) } };
        bool writerDone = false;
        // A coroutine started on the spot that waits in openConversation() until the reads are
        // released. The lambda captures nothing, because its closure is gone after this statement;
        // id and record are taken by value so that the coroutine keeps copies of its own.
        [](LocalStorageService &storage, QString id, QJsonObject record, bool &done) -> QCoro::Task<> {
            const std::shared_ptr<ConversationDocument> document = co_await storage.openConversation(id);
            document->insertByTime({ record });
            co_await document->save();
            done = true;
        }(reads, "group_" + m_group, between, writerDone);
        // A pull for older history waits for the whole list: its oldest record anchors the page.
        engine().loadMoreHistory();
        QVERIFY(engine().isLoadingMore());
        QVERIFY(engine().hasMoreHistory());
        QCOMPARE(resets.size(), 1); // the newest records came in
        // Forget the inserts so far, so that only those after the release are counted.
        inserts.clear();

        reads.release();
        QTRY_VERIFY_WITH_TIMEOUT(writerDone && engine().document(), kLong);
        QCOMPARE(resets.size(), 1);
        // One insert for the older rows, and at most one more for the other writer's record. No
        // reset may happen, as it would throw a view back from where it was.
        QVERIFY(!inserts.isEmpty() && inserts.size() <= 2);
        // Argument 1 of rowsInserted is the first row, so the older rows went in at the top.
        QCOMPARE(inserts.first().at(1).toInt(), 0);
        QCOMPARE(model.rowCount(), count + 1);
        // The rows shown before the release are still the last ones; they moved down by the number
        // of rows put in front of them.
        QCOMPARE(modelIds(count + 1 - shownCount, count + 1), idsOf(records.mid(count - shownCount)));
        const std::shared_ptr<ConversationDocument> document = engine().document();
        QCOMPARE(document->idAt(6), QString("between"));
        QCOMPARE(document->at(document->rowOf("m00010")).value("status"), QJsonValue("read"));
        QCOMPARE(document->at(document->rowOf(newest)).value("status"), QJsonValue("read"));

        QTRY_VERIFY_WITH_TIMEOUT(!engine().isLoadingMore(), kLong);
        QStringList anchors;
        // The pass on open asks on the same path without "before", so it is left out here.
        for (const QJsonValue &request : historyRequests()) {
            const QUrlQuery query(request.toObject().value("rawQuery").toString());
            if (query.hasQueryItem("before"))
                anchors.append(query.queryItemValue("before", QUrl::FullyDecoded));
        }
        // One pull, anchored at the time of "m00000". Had it not waited, it would have asked
        // before the first row that was shown.
        QCOMPARE(anchors, QStringList { records.first().value("timestamp").toString() });

        const QList<QJsonObject> onDisk = stored();
        // The file holds all records and the inserted one, with both status changes at their
        // shifted places.
        QCOMPARE(onDisk.size(), count + 1);
        QCOMPARE(onDisk.at(6).value("id"), QJsonValue("between"));
        QCOMPARE(onDisk.at(11).value("status"), QJsonValue("read"));
        QCOMPARE(onDisk.last().value("status"), QJsonValue("read"));
        QVERIFY(!onDisk.last().contains("isMe"));
    }

    // A view that draws the newest records may hold the engine's read of the
    // whole until it has drawn them: the engine takes the document only on
    // the release, even once the storage has it; an engine disposed
    // meanwhile takes it no more.
    void aHeldReadWaitsForItsRelease_data()
    {
        QTest::addColumn<bool>("disposed");
        QTest::newRow("released") << false;
        QTest::newRow("disposed while held") << true;
    }
    void aHeldReadWaitsForItsRelease()
    {
        QFETCH(bool, disposed);
        const QList<QJsonObject> records = storeLongConversation(3000);
        // A storage of its own, which reads the conversation from its file.
        HeldConversationReads &storage = holdReads();
        // The storage is not to hold anything in this test. Only the engine's own hold is
        // examined, so its reads are let through at once.
        storage.release();
        // This local spy hides the method shown() for the rest of the test.
        QSignalSpy shown(&engine(), &ConversationEngine::newestRecordsShown);
        // Has to be set before start(), which begins the read.
        engine().holdDocumentRead();
        engine().start();
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, kLong);
        const int shownCount = engine().model()->rowCount();
        QVERIFY(shownCount > 0 && shownCount < 3000);
        QCOMPARE(engine().model()->get(shownCount - 1).value("id"), records.last().value("id").toVariant());
        // An engine that had asked would have its document once the storage has it.
        QVERIFY(QCoro::waitFor(storage.openConversation("group_" + m_group)));
        // The storage has the document by now, as the check above waited for it, so a null here
        // comes from the engine's hold and not from a slow read.
        QVERIFY(!engine().document());
        if (disposed) {
            // Disposing must not act as a release: the engine stays without a document.
            engine().dispose();
            QVERIFY(!engine().document());
            return;
        }
        // The release alone lets the engine ask for the whole, after which all 3000 rows are in
        // the model.
        engine().releaseDocumentRead();
        QTRY_VERIFY_WITH_TIMEOUT(engine().document(), kLong);
        QCOMPARE(engine().model()->rowCount(), 3000);
    }

    // A bad line among the older records, which the newest ones shown never
    // reached: the store's handling still applies to the whole file (it is
    // moved aside and the backup taken); the list then shows what was read.
    void aBadLineAmongTheOlderRecords_data()
    {
        QTest::addColumn<bool>("backupKept");
        QTest::newRow("the backup holds the list") << true;
        QTest::newRow("no backup") << false;
    }
    void aBadLineAmongTheOlderRecords()
    {
        QFETCH(bool, backupKept);
        const int count = 3000;
        storeLongConversation(count);
        // The file is changed directly below, so the storage must have finished writing it.
        QCoro::waitFor(m_storage->flush());
        QFile file(chatFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray text = file.readAll();
        file.close();
        // Record 10 of 3000, far from the end, so the part that is read first does not contain it.
        const qsizetype at = text.indexOf("\"id\":\"m00010\"");
        QVERIFY(at > 0);
        // A "!" before the key makes that one line invalid JSON and leaves the others as they
        // were.
        text.insert(at, "!");
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size());
        file.close();
        // The backup of a chat lies in the preferences under this key. Removing it leaves the
        // store nothing to fall back on.
        if (!backupKept)
            QVERIFY(m_channel->preferences.remove("backup_chat_group_" + m_group));

        // A new storage has not read this conversation yet, so it must take it from the damaged
        // file.
        HeldConversationReads &reads = holdReads();
        ConversationModel &model = *engine().model();
        engine().start();
        QTRY_VERIFY_WITH_TIMEOUT(model.rowCount() > 0, kLong);
        QVERIFY(!engine().document());
        // Made after the newest rows have come in, so the reset that brought them is not counted.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);

        reads.release();
        QTRY_VERIFY_WITH_TIMEOUT(engine().document(), kLong);
        // The damaged file is kept under a name with the suffix ".unreadable-" and something after
        // it, and exactly one such file is expected.
        const QStringList aside = QDir(QFileInfo(chatFile()).path())
                                      .entryList({ QFileInfo(chatFile()).fileName() + ".unreadable-*" }, QDir::Files);
        QCOMPARE(aside.size(), 1);
        // With a backup the full list returns. Without one the list ends up empty, and even the
        // rows already shown are dropped.
        QCOMPARE(model.rowCount(), backupKept ? count : 0);
        QCOMPARE(int(engine().document()->size()), backupKept ? count : 0);
        // The shown records stay when the backup holds them; otherwise the list starts again.
        QCOMPARE(resets.size(), backupKept ? 0 : 1);
        QCOMPARE(stored().size(), backupKept ? count : 0);
    }

    // This device's sends that an earlier run left on their way load as
    // failed, on the screen from the first frame and in the store; those a
    // send of this run carries (its screen was closed and opened again) stay
    // on their way.
    void sendsLeftOnTheirWayLoadAsFailed_data()
    {
        QTest::addColumn<bool>("newestFirst");
        QTest::newRow("the whole read at once") << false;
        QTest::newRow("the newest shown while the whole is read") << true;
    }
    void sendsLeftOnTheirWayLoadAsFailed()
    {
        QFETCH(bool, newestFirst);
        const QString conversation = "group_" + m_group;
        int minute = 0;
        // Builds an own record and moves the time on by a minute per call, 08:00, 08:01 and so on.
        // The calls stand in a braced list, which C++ evaluates from left to right, so times
        // follow the order written.
        const auto own = [&minute](const QString &id, QJsonObject keys) {
            keys.insert("id", id);
            keys.insert("isMe", true);
            keys.insert("timestamp", QString("2024-05-01T08:%1:00.000Z").arg(minute++, 2, 10, QChar('0')));
            return keys;
        };
        const QJsonObject file { { "fileType", "document" }, { "fileName", "a.pdf" }, { "status", "uploading" },
            { "isTemporary", true }, { "uploadProgress", 0.0 } };
        // Two pairs of a text and an upload on their way, of which only the second pair is held
        // below, and one finished message that must not change.
        QCoro::waitFor(m_storage->saveChatMessages(conversation,
            { own("local_1", { { "text", "left" }, { "status", "sending" } }), own("temp_file_2", file),
                own("local_3", { { "text", "still going" }, { "status", "sending" } }), own("temp_file_4", file),
                own("m5", { { "text", "sent" }, { "status", "sent" } }) }));
        // The ids count as in flight as long as these objects live, so they need names and must
        // last to the end of the test. They are taken before the engine loads anything.
        const SendsInFlight::Hold text = SendsInFlight::hold(conversation, "local_3");
        const SendsInFlight::Hold upload = SendsInFlight::hold(conversation, "temp_file_4");
        const QStringList expected { "failed", "failed", "sending", "uploading", "sent" };
        const auto statusesOf = [](const QList<QJsonObject> &records) {
            QStringList statuses;
            for (const QJsonObject &record : records)
                statuses.append(record.value("status").toString());
            return statuses;
        };

        // Evaluated before engine() is called, as the engine must be built on the replaced
        // storage.
        HeldConversationReads *reads = newestFirst ? &holdReads() : nullptr;
        engine().start();
        if (reads) {
            QTRY_COMPARE_WITH_TIMEOUT(engine().model()->rowCount(), 5, kLong);
            QVERIFY(!engine().document());
            QStringList shownStatuses;
            for (int row = 0; row < 5; ++row)
                shownStatuses.append(engine().model()->get(row).value("status").toString());
            // The correction is already there in the rows shown first, so no send appears as
            // running and then turns to failed once the document arrives.
            QCOMPARE(shownStatuses, expected);
            reads->release();
        }
        QTRY_VERIFY_WITH_TIMEOUT(engine().document(), kLong);
        QTRY_COMPARE_WITH_TIMEOUT(statusesOf(shown()), expected, kLong);
        // An upload that failed is no longer temporary; the one still carried by a send keeps its
        // mark.
        QCOMPARE(shown().at(1).value("isTemporary"), QJsonValue(false));
        QCOMPARE(shown().at(3).value("isTemporary"), QJsonValue(true));
        // The corrected states also reach the store, not just the screen.
        QTRY_COMPARE_WITH_TIMEOUT(statusesOf(stored()), expected, kLong);
    }

    // Sends an earlier run left on their way (loaded as failed) that the
    // server holds as this device's records are settled by them, on the pass
    // on open and on the reconnect refresh: the same text, or file name and
    // size, a server time minutes after the send, the nearest first, each
    // server record once. The device's own file stays the one shown, and no
    // second row comes beside a settled one.
    void sendsLeftBehindSettleByWhatTheServerHolds_data()
    {
        QTest::addColumn<bool>("refresh");
        QTest::newRow("the pass on open") << false;
        QTest::newRow("the reconnect refresh") << true;
    }
    void sendsLeftBehindSettleByWhatTheServerHolds()
    {
        QFETCH(bool, refresh);
        const QString conversation = "group_" + m_group;
        // A real file of 3 bytes, matching the "fileSize" below, so that the settled record has a
        // local file to keep.
        const QString ownFile = m_channel->dir.filePath("own.pdf");
        QFile copy(ownFile);
        QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write("pdf") == 3);
        copy.close();
        // The status follows from the id: "temp_file_" ids are uploads, the others texts. Both
        // kinds are states an earlier run could leave behind.
        const auto local = [](const QString &id, const QString &time, QJsonObject keys) {
            keys.insert("id", id);
            keys.insert("isMe", true);
            keys.insert("timestamp", "2024-05-01T" + time + ".000Z");
            keys.insert("status", id.startsWith("temp_file_") ? "uploading" : "sending");
            return keys;
        };
        // Two equal texts five minutes apart test the choice of the nearest; the later ones test a
        // server time far after the send, no server record at all, and a server time before the
        // send.
        QCoro::waitFor(m_storage->saveChatMessages(conversation,
            { local("local_1", "08:00:00", { { "text", "hello" } }),
                local("local_2", "08:05:00", { { "text", "hello" } }),
                local("temp_file_3", "08:10:00",
                    { { "text", "" }, { "fileType", "document" }, { "fileName", "own.pdf" }, { "fileSize", 3 },
                        { "filePath", ownFile }, { "isTemporary", true } }),
                local("local_4", "08:20:00", { { "text", "too late" } }),
                local("local_5", "08:30:00", { { "text", "never taken" } }),
                local("local_6", "08:40:00", { { "text", "clock behind" } }) }));
        QCoro::waitFor(engine().loadLocalMessages());
        // Loading has already turned the unfinished sends into failed ones, so settling has to
        // work from that state.
        QCOMPARE(shown().at(0).value("status"), QJsonValue("failed"));

        const auto server = [this](const QString &id, const QString &from, const QString &time, QJsonObject keys) {
            keys.insert("id", id);
            keys.insert("sourceDeviceId", from);
            keys.insert("groupId", m_group);
            keys.insert("createdAt", "2024-05-01T" + time + "Z");
            keys.insert("status", "sent");
            return keys;
        };
        // s1 is 3 s after local_2 and 303 s after local_1, so it settles local_2. s2 matches by
        // name and size although its size is text and the local one a number. s3 is two hours
        // after local_4, too far to match. s4 is 50 s before local_6 and still matches.
        const QJsonArray reply {
            server("s1", me(), "08:05:03", { { "content", "hello" } }),
            server("s2", me(), "08:10:40",
                { { "content", "" }, { "fileName", "own.pdf" }, { "fileSize", "3" },
                    { "fileUrl", "/api/messages/files/f2" } }),
            server("s3", me(), "10:20:00", { { "content", "too late" } }),
            server("s4", me(), "08:39:10", { { "content", "clock behind" } }),
            server("p1", m_peer.serverId, "08:00:01", { { "content", "hello" } }),
        };
        m_backend.script({ { "method", "GET" }, { "path", "/api/messages/group/" + m_group }, { "times", 1 },
            { "body", QJsonObject { { "success", true }, { "messages", reply } } } });
        awaitTask([&]() -> QCoro::Task<bool> {
            if (refresh)
                co_await engine().forceRefreshCurrentConversation();
            else
                co_await engine().syncLatestMessages();
            co_return true;
        }());

        // local_1 is older than s1 by more than local_2; p1 is another device's.
        QCOMPARE(idsOf(shown()), QStringList({ "local_1", "p1", "s1", "s2", "local_4", "local_5", "s4" }));
        QStringList statuses;
        for (const QJsonObject &record : shown())
            statuses.append(record.value("status").toString());
        // In order of rows: local_1, local_4 and local_5 found no match and stay failed. s3 does
        // not appear, since an own message that settles nothing is not added by these passes
        // either.
        QCOMPARE(statuses, QStringList({ "failed", "sent", "sent", "sent", "failed", "failed", "sent" }));
        // Row 3 is the former upload, now under the id "s2".
        const QJsonObject file = shown().at(3);
        QCOMPARE(file.value("fileUrl"), QJsonValue("/api/messages/files/f2"));
        QCOMPARE(file.value("filePath"), QJsonValue(ownFile));
        QCOMPARE(file.value("isLocalSent"), QJsonValue(true));
        QCOMPARE(file.value("isTemporary"), QJsonValue(false));
        // The time of the local send stays, not the server's 08:10:40, so the row does not move.
        QCOMPARE(file.value("timestamp"), QJsonValue("2024-05-01T08:10:00.000Z"));
        // The file's full server address now leads to the local copy in the engine's cache.
        QCOMPARE(
            engine().getFromCache(MessageRecord::completeFileUrl("/api/messages/files/f2", m_backend.serverRoot())),
            std::optional<QString>(ownFile));
        // The store must hold the new ids too; otherwise the next load would find the old local
        // ids and settle them again.
        QCOMPARE(idsOf(stored()), idsOf(shown()));
        QCOMPARE(stored().at(2).value("status"), QJsonValue("sent"));

        // The echo of a settled send is not added beside it, nor is a later pass's copy.
        QCoro::waitFor(engine().processSyncedMessages(reply, "recent_messages"));
        m_backend.script({ { "method", "GET" }, { "path", "/api/messages/group/" + m_group }, { "times", 1 },
            { "body", QJsonObject { { "success", true }, { "messages", reply } } } });
        awaitTask([&]() -> QCoro::Task<bool> {
            co_await engine().syncLatestMessages();
            co_return true;
        }());
        // The same reply has now been merged twice more, once as a socket list and once by a pass,
        // and the rows are unchanged. In particular local_1 was not settled by s1, which has
        // already been used for local_2.
        QCOMPARE(idsOf(shown()), QStringList({ "local_1", "p1", "s1", "s2", "local_4", "local_5", "s4" }));
    }

    // A record that cannot be read (a numeric "createdAt") costs no other
    // record of its list, on every path that merges one; it never reached the
    // conversation, so its id comes in once the server sends it readable.
    void aRecordThatCannotBeReadCostsNoOther_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("the pass on open") << "latest";
        QTest::newRow("the reconnect refresh") << "refresh";
        QTest::newRow("a history page") << "history";
        QTest::newRow("a list on the socket") << "list";
    }
    void aRecordThatCannotBeReadCostsNoOther()
    {
        QFETCH(QString, path);
        // The stored record anchors the history page; the server's are older.
        QCoro::waitFor(m_storage->saveChatMessages("group_" + m_group,
            { QJsonObject { { "id", "s0" }, { "text", "stored" }, { "timestamp", "2024-05-01T09:00:00.000Z" } } }));
        QCoro::waitFor(engine().loadLocalMessages());
        // Brings a list into the conversation along the path of the current row. The `return` in a
        // failing QTRY macro leaves only this lambda, so the test goes on to its next comparison.
        const auto merge = [&](const QJsonArray &list) {
            if (path == "list") {
                QCoro::waitFor(engine().processSyncedMessages(list, "recent_messages"));
                return;
            }
            m_backend.script({ { "method", "GET" }, { "path", "/api/messages/group/" + m_group }, { "times", 1 },
                { "body", QJsonObject { { "success", true }, { "messages", list } } } });
            // A pull returns no task to await, so its end is seen by the loading flag.
            if (path == "history") {
                engine().loadMoreHistory();
                QTRY_VERIFY_WITH_TIMEOUT(!engine().isLoadingMore(), kLong);
                return;
            }
            awaitTask([&]() -> QCoro::Task<bool> {
                if (path == "latest")
                    co_await engine().syncLatestMessages();
                else
                    co_await engine().forceRefreshCurrentConversation();
                co_return true;
            }());
        };
        QJsonObject unreadable = serverMessage("b1", m_peer.serverId, QString());
        unreadable.insert("createdAt", qint64(1714550460000));
        // The unreadable record stands between two readable ones, so giving up at it would lose
        // "g2".
        merge({ serverMessage("g1", m_peer.serverId, "2024-05-01T08:00:00Z"), unreadable,
            serverMessage("g2", m_peer.serverId, "2024-05-01T08:02:00Z") });
        QCOMPARE(idsOf(shown()), QStringList({ "g1", "g2", "s0" }));
        // The same id again, now with a time as text. Had "b1" been noted as seen the first time,
        // it would be dropped here as a duplicate; instead it must go between 08:00 and 08:02.
        merge({ serverMessage("b1", m_peer.serverId, "2024-05-01T08:01:00Z") });
        QCOMPARE(idsOf(shown()), QStringList({ "g1", "b1", "g2", "s0" }));
    }

    // The lists of the socket: "recent_messages", which only the open
    // conversation merges, and "offline_messages", which the background sync
    // stores as well. Neither shows nor stores the record it cannot read,
    // and both keep the others.
    void listsOnTheSocketSkipWhatCannotBeRead()
    {
        OfflineSyncService offline(m_backend.apiBase(), m_channel->preferences);
        EnhancedSyncManager sync(offline, *m_storage, m_channel->manager, m_channel->preferences);
        // Set up before the socket connects, so the background sync is there when the lists
        // arrive.
        sync.initialize();
        QVERIFY(connectSocket());
        engine().start();
        QTRY_VERIFY_WITH_TIMEOUT(engine().document() != nullptr, kLong);
        QTRY_VERIFY_WITH_TIMEOUT(m_channel->service.onChatMessage().hasListeners(), kLong);
        const auto unreadable = [this](const QString &id) {
            QJsonObject record = serverMessage(id, m_peer.serverId, QString());
            record.insert("createdAt", qint64(1714550460000));
            return record;
        };
        emitToMe("recent_messages",
            QJsonObject { { "messages",
                QJsonArray { serverMessage("r1", m_peer.serverId, "2024-05-01T08:00:00Z"), unreadable("r2"),
                    serverMessage("r3", m_peer.serverId, "2024-05-01T08:02:00Z") } } });
        emitToMe("offline_messages",
            QJsonObject { { "messages",
                QJsonArray { serverMessage("o1", m_peer.serverId, "2024-05-01T09:00:00Z"), unreadable("o2"),
                    serverMessage("o3", m_peer.serverId, "2024-05-01T09:02:00Z") } } });
        // In order of time, with "r2" and "o2" missing.
        const QStringList readable { "r1", "r3", "o1", "o3" };
        QTRY_COMPARE_WITH_TIMEOUT(idsOf(shown()), readable, kLong);
        // The background sync works apart from the engine, so rows on the screen do not mean it
        // has finished.
        QTRY_VERIFY_WITH_TIMEOUT(sync.hasSeen("o1") && sync.hasSeen("o3"), kLong);
        // An id that could not be read is not marked as seen, so a readable copy can still be
        // taken later.
        QVERIFY(!sync.hasSeen("o2"));
        // Stored once the background sync has saved, every row with its text and time.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // The poll runs this lambda anew each time, so the store is read again until both
                // writers have saved.
                const QList<QJsonObject> records = stored();
                return idsOf(records) == readable && std::all_of(records.cbegin(), records.cend(), [](const auto &r) {
                    return r.value("text").isString() && r.value("timestamp").isString();
                });
            }(),
            kLong);
    }

    void aReconnectRefreshTakesOneRecordPerId()
    {
        QCoro::waitFor(engine().loadLocalMessages());
        QJsonObject twin = serverMessage("dup", m_peer.serverId, "2024-05-01T08:00:00Z");
        m_backend.script({ { "method", "GET" }, { "path", "/api/messages/group/" + m_group },
            { "body",
                QJsonObject { { "messages",
                    QJsonArray { twin, twin, serverMessage("own", me(), "2024-05-01T08:01:00Z") } } } } });
        awaitTask([this]() -> QCoro::Task<bool> {
            co_await engine().forceRefreshCurrentConversation();
            co_return true;
        }());
        // The repeated record is taken once. The own message stays out although the conversation
        // is empty: the refresh does not bring back own messages the way the first pass on open
        // does.
        QCOMPARE(idsOf(shown()), QStringList({ "dup" }));
    }

    // Destroys the engine while a history page and a latest pass are both waiting for replies. The
    // late replies must neither reach the freed engine nor change the document.
    void repliesAfterDisposeChangeNothing()
    {
        QCoro::waitFor(m_storage->saveChatMessages(
            "group_" + m_group, { QJsonObject { { "id", "s1" }, { "timestamp", "2024-05-01T08:00:00.000Z" } } }));
        QCoro::waitFor(engine().loadLocalMessages());
        // The delay leaves time to destroy the engine before either reply arrives.
        m_backend.script({ { "method", "GET" }, { "path", "/api/messages/group/" + m_group }, { "delayMs", 400 },
            { "body",
                QJsonObject { { "messages",
                    QJsonArray { serverMessage("late", m_peer.serverId, "2024-05-01T07:00:00Z") } } } } });
        engine().loadMoreHistory();
        // The task is not awaited on purpose: the request must still be open when the engine goes.
        engine().syncLatestMessages();
        // Holding the document keeps it readable after the engine is gone, so a late change would
        // be seen.
        const std::shared_ptr<ConversationDocument> document = engine().document();
        m_engine.reset(); // the screen closes while both requests are out
        // Both requests did reach the backend, so there are two replies to come; without this the
        // test could pass with nothing on its way.
        QTRY_COMPARE_WITH_TIMEOUT(historyRequests().size(), 2, kLong);
        // The replies come 400 ms after their requests and reach nothing the
        // test can see: the window past them is the subject.
        QTest::qWait(800);
        QCOMPARE(idsOf(document->records()), QStringList({ "s1" }));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TestConversationEngine)
#include "tst_conversation_engine.moc"
