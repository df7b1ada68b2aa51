/*
 * Runs the version check against a local scripted backend and the link opening against a fake
 * launcher. A test scripts the reply first, then builds a service through service(), waits for its
 * coroutine and compares the result, the recorded request or the list of launched links. The
 * backend and the launcher are shared by all tests, so init() resets both before each data row.
 */
#include "api/app_version_service.h"
#include "config/delay_scale.h"
#include "support/dev_backend.h"
#include "support/fake_url_launcher.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QtTest>

class TestAppVersionService : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    FakeUrlLauncher m_launcher;

    // The version and the build "7" given here come back in the request's query and user agent.
    // Callers use the returned service as a temporary inside the waiting expression, which keeps
    // it alive until the coroutine has finished.
    AppVersionService service(const QString &version = "1.1.0")
    {
        return AppVersionService(m_backend.apiBase(), PackageInfo { version, "7" }, m_launcher);
    }

private slots:
    // If the backend does not start, QtTest runs none of the tests.
    void initTestCase() { QVERIFY(m_backend.start()); }
    void init()
    {
        m_backend.reset();
        m_launcher.launched.clear();
    }

    // The result is 1 when a is newer, -1 when it is older, and 0 when they are equal or cannot be
    // compared.
    void compareVersions_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("result");
        QTest::newRow("equal padded") << "1.2"
                                      << "1.2.0" << 0;
        // As text "1.10" would sort before "1.9"; as numbers 10 is above 9.
        QTest::newRow("numeric not textual") << "1.10"
                                             << "1.9" << 1;
        QTest::newRow("lower") << "1.1.0"
                               << "1.2" << -1;
        QTest::newRow("empty equals anything") << "1.1.0"
                                               << "" << 0;
        // The part "0-beta" is no number, which voids the whole comparison: the leading 1 against
        // 2 would otherwise give -1.
        QTest::newRow("suffix") << "1.1.0"
                                << "2.0-beta" << 0;
        // An empty part is not read as zero, since 0 against 3 would give -1.
        QTest::newRow("empty part") << "1..2"
                                    << "1.3" << 0;
        QTest::newRow("leading v") << "v2"
                                   << "1" << 0;
        // A sign is part of the number: +1 equals 1, then -1 is below 0.
        QTest::newRow("signs") << "+1.-1"
                               << "1.0" << -1;
    }

    void compareVersions()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, result);
        QCOMPARE(AppVersionService::_compareVersions(a, b), result);
    }

    void checkReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<bool>("needsUpdate");
        QTest::addColumn<bool>("forced");
        QTest::addColumn<QString>("latest");

        // 1.1.0 is below 1.2, so an update exists, but not below the minimum 1.0, so it is not
        // forced.
        QTest::newRow("update, not forced") << 200
                                            << QJsonObject { { "latest_version", "1.2" },
                                                   { "min_supported_version", "1.0" }, { "download_url", "https://d" } }
                                            << true << false << "1.2";
        // The two flags are independent: force_update holds even where no newer version exists.
        QTest::newRow("same version forced")
            << 200 << QJsonObject { { "latest_version", "1.1.0" }, { "force_update", true } } << false << true
            << "1.1.0";
        QTest::newRow("below minimum is forced")
            << 200 << QJsonObject { { "latest_version", "1.2.0" }, { "min_supported_version", "1.2.0" } } << true
            << true << "1.2.0";
        QTest::newRow("beta is no update")
            << 200 << QJsonObject { { "latest_version", "2.0-beta" } } << false << false << "2.0-beta";
        QTest::newRow("nulls take defaults")
            << 200 << QJsonObject { { "latest_version", "1.1.0" }, { "force_update", QJsonValue::Null } } << false
            << false << "1.1.0";
        // One field of the wrong type discards the whole reply, so the latest version falls back
        // to the running 1.1.0 instead of 9.
        QTest::newRow("wrong type fails")
            << 200 << QJsonObject { { "latest_version", "9" }, { "force_update", "yes" } } << false << false << "1.1.0";
        QTest::newRow("404") << 404 << QJsonObject { { "latest_version", "9" } } << false << false << "1.1.0";
        QTest::newRow("500") << 500 << QJsonObject {} << false << false << "1.1.0";
    }

    void checkReplies()
    {
        QFETCH(int, status);
        QFETCH(QJsonObject, body);
        QFETCH(bool, needsUpdate);
        QFETCH(bool, forced);
        QFETCH(QString, latest);
        m_backend.script({ { "path", "/api/app/version-check" }, { "status", status }, { "body", body } });

        const VersionCheckResult result = QCoro::waitFor(service().checkForUpdate());
        QCOMPARE(result.needsUpdate, needsUpdate);
        QCOMPARE(result.isForceUpdate, forced);
        QCOMPARE(result.currentVersion, "1.1.0");
        QCOMPARE(result.latestVersion, latest);

        // init() runs before each row, so the first recorded request is this row's own.
        const QJsonObject request = m_backend.requests("/api/app/version-check").first().toObject();
        QCOMPARE(request.value("rawQuery").toString(), "platform=unknown&current_version=1.1.0&current_build=7");
        const QJsonObject headers = request.value("headers").toObject();
        QCOMPARE(headers.value("user-agent").toString(), "Palimo/1.1.0");
        QVERIFY(!headers.contains("authorization"));
    }

    void hungCheckEndsAtTenSeconds()
    {
        m_backend.script({ { "path", "/api/app/version-check" }, { "hang", true } });
        // The lower bound of 450 ms leaves the timer some slack; the upper one of 5 s lies below
        // the unscaled 10 s, so a timeout that ignores the factor fails.
        DelayScale::setFactorForTesting(0.05); // 10 s become 500 ms
        QElapsedTimer clock;
        clock.start();
        const VersionCheckResult result = QCoro::waitFor(service().checkForUpdate());
        // Restored before the checks, because a failing check returns at once and would leave
        // later tests with the short delays.
        DelayScale::setFactorForTesting(1.0);
        QVERIFY(clock.elapsed() >= 450 && clock.elapsed() < 5000);
        QCOMPARE(result.toString(),
            "VersionCheckResult(needsUpdate: false, isForceUpdate: false, currentVersion: 1.1.0, latestVersion: "
            "1.1.0)");
    }

    void openUpdatePage_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://example.com/download" << true;
        QTest::newRow("http") << "http://example.com/d" << true;
        QTest::newRow("empty goes to the store") << "" << false;
        QTest::newRow("file is never opened") << "file:///etc/passwd" << false;
        QTest::newRow("other scheme") << "javascript:alert(1)" << false;
        QTest::newRow("custom app scheme") << "myapp://install" << false;
    }

    void openUpdatePage()
    {
        QFETCH(QString, link);
        QFETCH(bool, opened);
        // The launcher would take all these schemes, so a refusal has to come from the service
        // itself.
        m_launcher.launchableSchemes = { "http", "https", "file", "javascript", "myapp" };
        QCOMPARE(QCoro::waitFor(service().openUpdatePage(link, {})), opened);
        QCOMPARE(m_launcher.launched.size(), opened ? 1 : 0);
    }
};

QTEST_GUILESS_MAIN(TestAppVersionService)
#include "tst_app_version_service.moc"
