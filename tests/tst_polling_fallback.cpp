// The real-time channel on its polling fallback (the backend offers no
// websocket) behind a relay that cuts answers after the backend sent them: an
// open conversation still shows every text exactly once, and the backend
// takes no event twice. A cut request fails its transport, the connection
// manager connects again after its delay, and the catch-up that follows a
// reconnection brings what the lost answers carried.

#include "api/chat_service.h"
#include "config/delay_scale.h"
#include "conversation/conversation_engine.h"
#include "platform/paths.h"
#include "storage/local_storage_service.h"
#include "support/await_task.h"
#include "support/backend_devices.h"
#include "support/channel_fixture.h"
#include "support/cutting_http_relay.h"
#include "utils/console.h"
#include "utils/json_id.h"

#include <QJsonDocument>
#include <QtTest>

#include <memory>

namespace {
// The delays run at half their length: a reconnection after 1.5 s, within a
// connect time-out of 4 s that a busy machine still meets; the 300 s active
// sync, which could also bring lost texts back, comes after 150 s only.
constexpr double kDelayFactor = 0.5;
// Well below that active sync: only the reconnections can have brought them.
constexpr int kRecoveryLimitMs = 90000;

// The Socket.IO events of an Engine.IO polling payload, by name ("42[...]" packets).
QStringList eventNames(const QByteArray &payload)
{
    QStringList names;
    for (const QByteArray &packet : payload.split('\x1e')) {
        if (!packet.startsWith("42"))
            continue;
        const QJsonArray event = QJsonDocument::fromJson(packet.mid(2)).array();
        names.append(event.first().toString());
    }
    return names;
}
} // namespace

class TestPollingFallback : public QObject
{
    Q_OBJECT

    DevBackend m_backend { { "--transports", "polling" } };
    BackendDevice m_peer;
    std::unique_ptr<CuttingHttpRelay> m_relay;
    std::unique_ptr<ChannelFixture> m_channel;
    std::unique_ptr<LocalStorageService> m_storage;
    std::unique_ptr<ConversationEngine> m_engine;
    const QString m_group = QStringLiteral("cut-group");

    QStringList shownIds() const
    {
        QStringList ids;
        if (m_engine && m_engine->document()) {
            for (const QJsonObject &record : m_engine->document()->records())
                ids.append(JsonId::text(record.value("id")));
        }
        return ids;
    }
    QString sendAsPeer(const QString &text) const
    {
        const auto reply
            = awaitTask(ChatService(m_backend.apiBase(), *m_peer.preferences).sendGroupMessage(text, m_group));
        return reply.ok() ? JsonId::text(reply.value().value("messageId")) : QString();
    }
    bool connected() const { return m_channel->manager.isConnected(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        Console::setSink([](const QString &) {});
    }
    void cleanupTestCase() { Console::setSink({}); }

    void init()
    {
        m_backend.reset();
        m_peer = registerBackendDevice(m_backend, "local-peer");
        QVERIFY(!m_peer.serverId.isEmpty());
        m_relay = std::make_unique<CuttingHttpRelay>(m_backend.port());
        QVERIFY(m_relay->listen());
        m_channel = std::make_unique<ChannelFixture>(m_backend, m_relay->root());
        QVERIFY(m_channel->registerDevice());
        putBackendGroup(m_backend, m_group, { m_channel->serverDeviceId(), m_peer.serverId });
        m_storage = std::make_unique<LocalStorageService>(
            Paths::underRoot(m_channel->dir.filePath("root")), m_channel->preferences);
        DelayScale::setFactorForTesting(kDelayFactor);
        QVERIFY(m_channel->connectWithRealLimits());
        QCOMPARE(
            m_backend.get("/socket/handshakes").toArray().first().toObject().value("transport").toString(), "polling");
        m_engine = std::make_unique<ConversationEngine>(ConversationTarget { "group_" + m_group, true, m_group, {} },
            ConversationEngine::Services { *m_storage, m_channel->service,
                m_channel->manager.onConnectionStateChanged(), m_channel->preferences,
                ChatService(m_backend.apiBase(), m_channel->preferences), m_backend.serverRoot(),
                [this] { return m_channel->now(); } });
        m_engine->start();
        QTRY_VERIFY_WITH_TIMEOUT(m_engine->document() != nullptr, kRecoveryLimitMs);
    }
    void cleanup()
    {
        m_engine.reset();
        if (m_storage)
            QCoro::waitFor(m_storage->flush());
        m_storage.reset();
        m_channel.reset();
        m_relay.reset();
        DelayScale::setFactorForTesting(1);
    }

    // Every 4th poll answer that carries a text is cut after the backend sent
    // it: the texts it carried are shown all the same, each once.
    void cutPollAnswersLoseNoText()
    {
        int answersWithTexts = 0;
        m_relay->cut = [&answersWithTexts](const CuttingHttpRelay::Exchange &exchange) {
            if (exchange.method != "GET" || !eventNames(exchange.answerBody).contains("new_group_message"))
                return false;
            return ++answersWithTexts % 4 == 0;
        };
        // The catch-up passes of the start are over (the engine's first fetch,
        // the channel's first sync): from now on only a reconnection can bring
        // back what a cut answer carried.
        QTRY_VERIFY_WITH_TIMEOUT(!m_backend.requests("/api/messages/group/" + m_group).isEmpty()
                && !m_backend.socketEventNames({ "get_message_status_updates" }).isEmpty(),
            kRecoveryLimitMs);
        QStringList sent;
        for (int i = 0; i < 20; ++i) {
            // One text an answer: each sent while the socket is up, and the
            // next once it came through, or was cut, or (sent as the socket
            // was being lost) the catch-up brought it.
            QTRY_VERIFY_WITH_TIMEOUT(connected(), kRecoveryLimitMs);
            const int before = answersWithTexts;
            const QString id = sendAsPeer(QStringLiteral("text %1").arg(i));
            QVERIFY(!id.isEmpty());
            sent.append(id);
            QTRY_VERIFY_WITH_TIMEOUT(answersWithTexts > before || shownIds().contains(id), kRecoveryLimitMs);
        }
        const auto allShown = [&] {
            const QStringList shown = shownIds();
            return std::all_of(sent.cbegin(), sent.cend(), [&shown](const QString &id) { return shown.contains(id); });
        };
        QTRY_VERIFY2_WITH_TIMEOUT(allShown(), qPrintable(shownIds().join(',')), kRecoveryLimitMs);
        const QStringList shown = shownIds();
        for (const QString &id : sent)
            QVERIFY2(shown.count(id) == 1, qPrintable(id + " in " + shown.join(',')));
        QVERIFY2(m_relay->cuts >= 4, qPrintable(QString::number(m_relay->cuts)));
        // Each cut was followed by a connection of its own.
        QTRY_VERIFY_WITH_TIMEOUT(m_backend.handshakeCount() >= m_relay->cuts + 1, kRecoveryLimitMs);
    }

    // Every 3rd event POST that carries a note is cut after the backend took
    // it: no event, notes or the channel's own, reaches the backend twice.
    void cutPostsSendNoEventTwice()
    {
        int postsWithNotes = 0;
        m_relay->cut = [&postsWithNotes](const CuttingHttpRelay::Exchange &exchange) {
            if (exchange.method != "POST" || !eventNames(exchange.requestBody).contains("note"))
                return false;
            return ++postsWithNotes % 3 == 0;
        };
        const auto notesTaken = [this] {
            QList<int> numbers;
            for (const QJsonValue &entry : m_backend.get("/socket/events").toArray()) {
                if (entry["event"].toString() == "note")
                    numbers.append(entry["args"][0]["n"].toInt());
            }
            return numbers;
        };
        QList<int> sent;
        for (int n = 0; n < 12; ++n) {
            QTRY_VERIFY_WITH_TIMEOUT(connected(), kRecoveryLimitMs);
            m_channel->manager.emitEvent("note", QJsonObject { { "n", n } });
            sent.append(n);
            QTRY_COMPARE_WITH_TIMEOUT(notesTaken(), sent, kRecoveryLimitMs);
        }
        QVERIFY2(m_relay->cuts >= 4, qPrintable(QString::number(m_relay->cuts)));
        QTRY_VERIFY_WITH_TIMEOUT(connected(), kRecoveryLimitMs);
        // A POST sent again would show as the same event twice on one socket.
        QSet<QByteArray> seen;
        for (const QJsonValue &entry : m_backend.get("/socket/events").toArray()) {
            const QJsonObject event = entry.toObject();
            const QByteArray key = QJsonDocument(QJsonArray { event["socketId"], event["event"], event["args"] })
                                       .toJson(QJsonDocument::Compact);
            QVERIFY2(!seen.contains(key), key.constData());
            seen.insert(key);
        }
    }
};

QTEST_GUILESS_MAIN(TestPollingFallback)
#include "tst_polling_fallback.moc"
