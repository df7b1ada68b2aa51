#include "config/delay_scale.h"
#include "l10n/l10n.h"
#include "support/app_under_test.h"
#include "support/channel_fixture.h"
#include "support/page_harness.h"
#include "support/quick_items.h"
#include "support/scaled_backend.h"
#include "support/socket_marker.h"
#include "widgets/connection_status_state.h"

#include <QtTest>

Q_DECLARE_METATYPE(ConnectionState)

namespace {
const QString kBatch = QStringLiteral("batch_device_status_request");
const QString kFollowUp = QStringLiteral("request_group_devices_status");
} // namespace

// The connection chip's state against a real connection to dev-backend: what
// it shows per state, the throttled device-status refreshes, the tap and the
// connection test; and the chip itself with its debug menu.
class TestConnectionStatus : public QObject
{
    Q_OBJECT

    ScaledBackend m_backend { 0.01 };
    std::unique_ptr<ChannelFixture> m_channel;
    std::unique_ptr<ConnectionStatusState> m_status;
    // How far the chip's clock runs ahead of the connection's.
    qint64 m_statusAheadMs = 0;

    void advanceStatusClock(qint64 ms) { m_statusAheadMs += ms; }
    // The connect limits (8 s and 13 s) start at a roomy scale, which holds on a
    // loaded machine; the connection's own timers run at the test's.
    bool connectChannel()
    {
        if (!m_channel->registerDevice())
            return false;
        DelayScale::setFactorForTesting(0.05);
        auto connecting = m_channel->service.connect();
        DelayScale::setFactorForTesting(0.01);
        return awaitTask(std::move(connecting)).ok()
            && QTest::qWaitFor([this] { return m_channel->manager.isConnected(); }, 10000);
    }
    int sent(const QString &event) const { return int(m_backend.socketEventNames({ event }).size()); }
    // The refresh's busy second has passed; the chip takes the next one.
    bool idle() const
    {
        return QTest::qWaitFor([this] { return !m_status->isRefreshingDeviceStatus(); }, 10000);
    }

private slots:
    void initTestCase() { QVERIFY(m_backend.start()); }

    void init()
    {
        m_backend.reset();
        m_channel = std::make_unique<ChannelFixture>(m_backend);
        m_statusAheadMs = 0;
        m_status = std::make_unique<ConnectionStatusState>(
            m_channel->manager, [this] { return m_channel->now().addMSecs(m_statusAheadMs); });
    }
    void cleanup()
    {
        m_status.reset();
        m_channel.reset();
        L10n::instance().setLocale(AppLocale("en"));
    }

    void appearance_data()
    {
        QTest::addColumn<ConnectionState>("state");
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("pulsing");
        QTest::addColumn<double>("restingScale");
        QTest::newRow("connecting") << ConnectionState::connecting << QColor(0xFF9800) << "Connecting" << true << 0.0;
        QTest::newRow("connected") << ConnectionState::connected << QColor(0x4CAF50) << "Connected" << false << 1.0;
        QTest::newRow("reconnecting") << ConnectionState::reconnecting << QColor(0xFF9800) << "Reconnecting..." << true
                                      << 0.0;
        QTest::newRow("failed") << ConnectionState::failed << QColor(0xF44336) << "Connection failed" << false << 0.98;
        QTest::newRow("disconnected") << ConnectionState::disconnected << QColor(0x9E9E9E) << "Disconnected" << false
                                      << 0.98;
    }

    // Each state the manager publishes, as the chip shows it.
    void appearance()
    {
        QFETCH(ConnectionState, state);
        QFETCH(QColor, color);
        QFETCH(QString, label);
        QFETCH(bool, pulsing);
        QFETCH(double, restingScale);
        // Start from another state, so that the one under test is a change.
        const ConnectionState other
            = state == ConnectionState::connected ? ConnectionState::failed : ConnectionState::connected;
        m_channel->manager.onConnectionStateChanged().publish(other);
        QTRY_COMPARE(m_status->connectionState(), other);
        QSignalSpy changes(m_status.get(), &ConnectionStatusState::stateChanged);
        m_channel->manager.onConnectionStateChanged().publish(state);
        QTRY_COMPARE(m_status->connectionState(), state);
        QCOMPARE(changes.count(), 1);
        QCOMPARE(m_status->color(), color);
        QCOMPARE(m_status->label(), label);
        QCOMPARE(m_status->pulsing(), pulsing);
        if (!pulsing)
            QVERIFY2(qAbs(m_status->restingScale() - restingScale) < 0.005,
                qPrintable(QString::number(m_status->restingScale())));
    }

    void throttle_data()
    {
        QTest::addColumn<qint64>("gapMs");
        QTest::addColumn<int>("batches");
        QTest::newRow("10 s apart") << qint64(10000) << 1;
        QTest::newRow("exactly 30 s apart") << qint64(30000) << 2;
    }

    void throttle()
    {
        QFETCH(qint64, gapMs);
        QFETCH(int, batches);
        QVERIFY(connectChannel());
        m_status->forceRefreshDeviceStatus();
        QVERIFY(m_status->isRefreshingDeviceStatus());
        QVERIFY(idle());
        advanceStatusClock(gapMs);
        m_status->forceRefreshDeviceStatus();
        QTRY_COMPARE(sent(kBatch), batches);
        QTRY_COMPARE(sent(kFollowUp), batches); // 500 ms after each batch
        QVERIFY(socketEventsArrived(m_channel->manager, m_backend));
        QCOMPARE(sent(kBatch), batches);
        QCOMPARE(m_status->deviceStatusRefreshCount(), batches);
    }

    // The busy second keeps a second refresh out even when the clock allows it.
    void busyWindow()
    {
        QVERIFY(connectChannel());
        m_status->forceRefreshDeviceStatus();
        advanceStatusClock(30000);
        m_status->forceRefreshDeviceStatus();
        QVERIFY(idle());
        QTRY_COMPARE(sent(kFollowUp), 1);
        QCOMPARE(sent(kBatch), 1);
        QCOMPARE(m_status->deviceStatusRefreshCount(), 1);
    }

    // Twelve attempts while disconnected use the budget up: none sends, even once connected.
    void budget()
    {
        for (int attempt = 0; attempt < ConnectionStatusState::kMaxDeviceStatusRefreshes; ++attempt)
            m_status->forceRefreshDeviceStatus();
        QCOMPARE(m_status->deviceStatusRefreshCount(), 12);
        QVERIFY(connectChannel());
        for (int attempt = 0; attempt < 3; ++attempt) {
            advanceStatusClock(30000);
            m_status->forceRefreshDeviceStatus();
        }
        m_status->manualRefreshDeviceStatus();
        QVERIFY(socketEventsArrived(m_channel->manager, m_backend));
        QCOMPARE(sent(kBatch), 0);
    }

    // The connection test's refresh does not record its time: a menu refresh 2 s later still sends.
    void testRefreshIsNotRecorded()
    {
        QVERIFY(connectChannel());
        QCoro::waitFor(m_status->performConnectionTest());
        QTRY_COMPARE(sent(kBatch), 1);
        QVERIFY(idle());
        advanceStatusClock(2000);
        m_status->forceRefreshDeviceStatus();
        QTRY_COMPARE(sent(kBatch), 2);

        // A test 5 s after that menu refresh sends no batch, but still asks for a message sync.
        QVERIFY(idle());
        advanceStatusClock(5000);
        const int syncs = sent("sync_messages");
        QCoro::waitFor(m_status->performConnectionTest());
        QTRY_COMPARE(sent("sync_messages"), syncs + 1);
        QCOMPARE(sent("connection_test"), 2);
        QVERIFY(socketEventsArrived(m_channel->manager, m_backend));
        QCOMPARE(sent(kBatch), 2);
    }

    // A tap while connected stays on this side; nothing reaches the backend.
    void tapWhileConnected()
    {
        QVERIFY(connectChannel());
        const int handshakes = m_backend.handshakeCount();
        QCoro::waitFor(m_status->refreshConnection());
        QVERIFY(socketEventsArrived(m_channel->manager, m_backend));
        QCOMPARE(sent("ping"), 0);
        QCOMPARE(m_backend.handshakeCount(), handshakes);
        QVERIFY(m_channel->manager.isConnected());
    }

    // A tap while the connection is down reconnects with the last credentials.
    void tapWhileDown()
    {
        QVERIFY(connectChannel());
        m_channel->manager.disconnect();
        QTRY_VERIFY(!m_channel->manager.isConnected());
        const int handshakes = m_backend.handshakeCount();
        QCoro::waitFor(m_status->refreshConnection());
        QTRY_VERIFY_WITH_TIMEOUT(m_channel->manager.isConnected(), 10000);
        QCOMPARE(m_backend.handshakeCount(), handshakes + 1);
    }

    void connectionTestLines_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<qint64>("silenceMs");
        QTest::addColumn<QStringList>("tail");
        QTest::newRow("5 minutes of silence")
            << true << qint64(5 * 60000) << QStringList { "📬 最后收到消息: 5分钟前", "✅ 消息接收正常" };
        QTest::newRow("6 minutes of silence")
            << true << qint64(6 * 60000)
            << QStringList { "📬 最后收到消息: 6分钟前", "⚠️ 警告：超过5分钟未收到消息" };
        QTest::newRow("never connected") << false << qint64(0) << QStringList { "❌ 未收到任何消息" };
    }

    void connectionTestLines()
    {
        QFETCH(bool, connected);
        QFETCH(qint64, silenceMs);
        QFETCH(QStringList, tail);
        // The lines come from the text tables; the Chinese one holds them as written here.
        QVERIFY(L10n::instance().setLocale(AppLocale("zh")));
        if (connected) {
            QVERIFY(connectChannel());
            // Every message from now on arrives where the chip's clock stands.
            QTRY_VERIFY(!m_channel->manager.getConnectionInfo().value("lastMessageReceived").isNull());
        }
        advanceStatusClock(silenceMs);
        QSignalSpy finished(m_status.get(), &ConnectionStatusState::connectionTestFinished);
        const QStringList lines = awaitTask(m_status->performConnectionTest());
        QStringList expected = connected
            ? QStringList { "🔌 WebSocket状态: 已连接", "📤 发送测试消息...", "✅ 测试消息已发送" }
            : QStringList { "🔌 WebSocket状态: 未连接", "❌ 无法发送测试消息：连接断开" };
        expected << tail << "🔄 触发状态同步..."
                 << "✅ 状态同步请求已发送";
        QCOMPARE(lines, expected);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toStringList(), expected);
    }

    // A chip that goes during the test's wait ends the test without a result.
    void chipGoneDuringTheTest()
    {
        QVERIFY(connectChannel());
        QSignalSpy finished(m_status.get(), &ConnectionStatusState::connectionTestFinished);
        auto test = m_status->performConnectionTest();
        m_status.reset();
        QCoro::waitFor(std::move(test));
        QCOMPARE(finished.count(), 0);
    }

    // The chip in the window: its word, the debug menu by right click, the
    // network diagnostic row that only closes it, and the test's result dialog.
    void chip()
    {
        AppUnderTest shell;
        shell.session.loggedIn = true;
        shell.preferences.setBool("terms_accepted", true);
        QVERIFY(shell.load());
        std::unique_ptr<QQuickItem> chip(PageHarness::createItem(
            *shell.app, "widgets/ConnectionStatusChip.qml", { { "status", QVariant::fromValue(m_status.get()) } }));
        QVERIFY(chip);
        QQuickWindow *window = shell.window();
        QCOMPARE(QuickItems::text(window, "connectionLabel"), QString("Disconnected"));
        QVERIFY(connectChannel());
        QTRY_COMPARE(QuickItems::text(window, "connectionLabel"), QString("Connected"));

        const auto open = [window](const char *name) {
            QObject *popup = QuickItems::find(window, name);
            return popup && popup->property("opened").toBool();
        };
        const auto closed = [window](const char *name) {
            QObject *popup = QuickItems::find(window, name);
            return !popup || !popup->property("visible").toBool();
        };
        QQuickItem *face = QuickItems::findItem(window, "connectionChip");
        QVERIFY(face);
        QTest::mouseClick(window, Qt::RightButton, Qt::NoModifier,
            face->mapToScene(QPointF(face->width() / 2, face->height() / 2)).toPoint());
        QTRY_VERIFY(open("connectionDebugMenu"));
        QVERIFY(QuickItems::click(window, "networkDiagnosticRow"));
        // The row's action runs as it is clicked; a connection test would have
        // shown its progress at once.
        QTRY_VERIFY(closed("connectionDebugMenu"));
        QVERIFY(closed("connectionTestResult") && closed("connectionTestProgress"));

        QTest::mouseClick(window, Qt::RightButton, Qt::NoModifier,
            face->mapToScene(QPointF(face->width() / 2, face->height() / 2)).toPoint());
        QTRY_VERIFY(open("connectionDebugMenu"));
        QVERIFY(QuickItems::click(window, "connectionTestRow"));
        QTRY_VERIFY_WITH_TIMEOUT(open("connectionTestResult"), 10000);
        QVERIFY(closed("connectionTestProgress"));
        QVERIFY(QuickItems::click(window, "connectionTestCloseButton"));
        QTRY_VERIFY(closed("connectionTestResult"));
    }
};

QTEST_MAIN(TestConnectionStatus)
#include "tst_connection_status.moc"
