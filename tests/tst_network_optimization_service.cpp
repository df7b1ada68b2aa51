/*
 * Checks how the service judges the connection: by resolving probe hosts, by asking the backend's
 * /health, and by repeating both on a timer. Name lookups go to a fake resolver and HTTP goes to a
 * local backend, so no outside network is needed. Each test makes its own service, which keeps
 * cached lookups apart, while init() resets the backend, the resolver and the clock offset they
 * share.
 */
#include "config/delay_scale.h"
#include "realtime/network_optimization_service.h"
#include "support/await_task.h"
#include "support/dev_backend.h"
#include "support/fake_host_resolver.h"

#include <QElapsedTimer>
#include <QtTest>

class TestNetworkOptimizationService : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    // The services use this very object, not a copy: tests change it after make() and expect the
    // service to notice. It therefore has to outlive them.
    FakeResolver m_resolver;
    // Added to the real time in the services' clock, so a test can jump minutes ahead without
    // waiting.
    qint64 m_clockOffsetMs = 0;

    NetworkOptimizationService make(const QStringList &probes = { "a.test", "b.test", "c.test", "d.test" })
    {
        // Returned directly as a temporary, which needs no copy or move; a QObject allows neither.
        return NetworkOptimizationService(m_backend.serverRoot(), probes, m_resolver,
            [this] { return QDateTime::currentDateTime().addMSecs(m_clockOffsetMs); });
    }

private slots:
    void initTestCase() { QVERIFY(m_backend.start()); }
    void init()
    {
        m_backend.reset();
        m_resolver = FakeResolver();
        m_clockOffsetMs = 0;
    }

    void networkCheckTriesProbesInOrder()
    {
        auto service = make();
        m_resolver.unknownHosts = { "a.test", "b.test" };
        QVERIFY(awaitTask(service.checkNetworkConnectivity()));
        // The search stops at the first host that resolves, so "d.test" is never asked.
        QCOMPARE(m_resolver.hosts, (QStringList { "a.test", "b.test", "c.test" }));

        m_resolver.networkUp = false;
        QVERIFY(!awaitTask(service.checkNetworkConnectivity()));
    }

    // An answer such as 404 still proves that the server is there; the 5xx codes tried here count
    // as unreachable.
    void serverCheck_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("reachable");
        QTest::newRow("200") << 200 << true;
        QTest::newRow("404 still answers") << 404 << true;
        QTest::newRow("500") << 500 << false;
        QTest::newRow("503") << 503 << false;
    }

    void serverCheck()
    {
        QFETCH(int, status);
        QFETCH(bool, reachable);
        m_backend.script({ { "path", "/health" }, { "status", status } });
        auto service = make();
        QCOMPARE(awaitTask(service.checkServerConnectivity()), reachable);
        const QJsonObject probe = m_backend.requests("/health").first().toObject();
        QCOMPARE(probe.value("headers").toObject().value("user-agent").toString(), "Palimo/1.0");
    }

    void hungProbeEndsAtEightSeconds()
    {
        m_backend.script({ { "path", "/health" }, { "hang", true } });
        auto service = make();
        DelayScale::setFactorForTesting(0.05);
        QElapsedTimer clock;
        clock.start();
        // Calls the HTTP part alone, so the measured time holds no name lookups.
        QVERIFY(!awaitTask(service._checkHttpConnectivity()));
        DelayScale::setFactorForTesting(1.0);
        // 8 s times 0.05 is 400 ms. The lower bound leaves some room for timer tolerance, and the
        // upper one shows that no longer time-out ended the wait.
        QVERIFY2(clock.elapsed() >= 350 && clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    }

    void backendResolutionIsCachedForFiveMinutes()
    {
        auto service = make();
        m_resolver.networkUp = false;
        QVERIFY(!awaitTask(service._checkDnsResolution()));
        m_resolver.networkUp = true;
        // The offset is added to a running clock, so 299 s leaves one second for the test itself
        // before the five minutes are over.
        m_clockOffsetMs = 299 * 1000;
        QVERIFY(!awaitTask(service._checkDnsResolution())); // a cached failure counts too
        QCOMPARE(m_resolver.lookups, 1);
        // At 300 s the stored result has expired and a second lookup is made, which now succeeds.
        m_clockOffsetMs = 300 * 1000;
        QVERIFY(awaitTask(service._checkDnsResolution()));
        QCOMPARE(m_resolver.lookups, 2);
        QCOMPARE(m_resolver.hosts.last(), "127.0.0.1");
    }

    void monitoringRepeatsBothChecks()
    {
        auto service = make({ "probe.test" });
        // The timer is found by its object name, so renaming it in the service breaks this test.
        auto *timer = service.findChild<QTimer *>("monitoringTimer");
        QVERIFY(timer);
        service.startNetworkMonitoring();
        service.startNetworkMonitoring(); // restarting replaces the timer
        QVERIFY(service.isMonitoring());
        QCOMPARE(timer->interval(), 120000);
        // The test fires the ticks itself, so the probes keep their real time-outs.
        for (int tick = 1; tick <= 2; ++tick) {
            // The timeout signal is private to QTimer and can't be emitted directly from here;
            // calling it by name runs a tick without the two-minute wait.
            QMetaObject::invokeMethod(timer, "timeout");
            QTRY_COMPARE_WITH_TIMEOUT(m_backend.requests("/health").size(), tick, 20000);
            // Compared without waiting, so the probe lookup must have been made by the time the
            // health request arrives. One per tick is expected, although monitoring was started
            // twice.
            QCOMPARE(m_resolver.hosts.count("probe.test"), tick);
        }
        service._stopNetworkMonitoring();
        QVERIFY(!service.isMonitoring());
    }
};

QTEST_GUILESS_MAIN(TestNetworkOptimizationService)
#include "tst_network_optimization_service.moc"
