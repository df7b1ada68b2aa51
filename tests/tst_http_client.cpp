#include "net/http_client.h"
#include "support/dev_backend.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QtTest>

using namespace std::chrono_literals;

class TestHttpClient : public QObject
{
    Q_OBJECT

    DevBackend m_backend;

    HttpResponse send(HttpRequest request) { return QCoro::waitFor(HttpClient().send(std::move(request))); }

    QUrl url(const QString &path, const QString &query = {})
    {
        QUrl url = m_backend.serverRoot();
        url.setPath(path);
        if (!query.isEmpty())
            url.setQuery(query);
        return url;
    }

private slots:
    void initTestCase() { QVERIFY(m_backend.start()); }
    void init() { m_backend.reset(); }

    void sendsMethodHeadersAndBody()
    {
        HttpRequest request;
        request.method = "POST";
        request.url = url("/health-echo", "a=1&b=%2B");
        request.headers = { { "Authorization", "Bearer t" }, { "Content-Type", "application/json" } };
        request.body = R"({"k":"v"})";
        m_backend.script(
            { { "path", "/health-echo" }, { "status", 201 }, { "body", QJsonObject { { "success", true } } } });
        const HttpResponse response = send(request);
        QVERIFY2(response.ok(), qPrintable(response.errorText));
        QCOMPARE(response.status, 201);
        QCOMPARE(response.json.object().value("success").toBool(), true);

        const QJsonObject recorded = m_backend.requests("/health-echo").first().toObject();
        QCOMPARE(recorded.value("method").toString(), "POST");
        QCOMPARE(recorded.value("rawQuery").toString(), "a=1&b=%2B");
        QCOMPARE(recorded.value("headers").toObject().value("authorization").toString(), "Bearer t");
        QCOMPARE(recorded.value("body").toString(), R"({"k":"v"})");
    }

    void errorKinds_data()
    {
        QTest::addColumn<QJsonObject>("script");
        QTest::addColumn<bool>("expectJson");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("status");

        QTest::newRow("500 keeps status and body")
            << QJsonObject { { "path", "/x" }, { "status", 500 }, { "body", QJsonObject { { "message", "boom" } } } }
            << false << int(HttpErrorKind::HttpStatus) << 500;
        QTest::newRow("404") << QJsonObject { { "path", "/x" }, { "status", 404 } } << false
                             << int(HttpErrorKind::HttpStatus) << 404;
        QTest::newRow("2xx with broken JSON")
            << QJsonObject { { "path", "/x" }, { "status", 200 }, { "rawBody", "{nope" } } << true
            << int(HttpErrorKind::BadBody) << 200;
        QTest::newRow("2xx text without JSON expected")
            << QJsonObject { { "path", "/x" }, { "status", 200 }, { "rawBody", "plain" } } << false
            << int(HttpErrorKind::None) << 200;
    }

    void errorKinds()
    {
        QFETCH(QJsonObject, script);
        QFETCH(bool, expectJson);
        QFETCH(int, kind);
        QFETCH(int, status);
        m_backend.script(script);
        HttpRequest request;
        request.url = url("/x", "token=SECRET");
        request.expectJson = expectJson;
        const HttpResponse response = send(request);
        QCOMPARE(int(response.error), kind);
        QCOMPARE(response.status, status);
        QVERIFY(!response.errorText.contains("SECRET"));
        if (status == 500)
            QCOMPARE(response.json.object().value("message").toString(), "boom");
    }

    void hungReplyEndsAtTheTimeout()
    {
        m_backend.script({ { "path", "/hang" }, { "hang", true } });
        HttpRequest request;
        request.url = url("/hang", "token=SECRET");
        request.timeout = 700ms;
        QElapsedTimer clock;
        clock.start();
        const HttpResponse response = send(request);
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(int(response.error), int(HttpErrorKind::Timeout));
        QVERIFY2(elapsed >= 650 && elapsed < 3000, qPrintable(QString::number(elapsed)));
        QVERIFY(!response.errorText.contains("SECRET"));
        QVERIFY(response.errorText.contains("/hang"));
    }

    void slowReplyWithinTheTimeoutSucceeds()
    {
        m_backend.script({ { "path", "/slow" }, { "delayMs", 200 }, { "body", QJsonObject { { "ok", true } } } });
        HttpRequest request;
        request.url = url("/slow");
        request.timeout = 5s;
        QVERIFY(send(request).ok());
    }

    void refusedPortIsAConnectFailure()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        const quint16 port = server.serverPort();
        server.close();

        HttpRequest request;
        request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/api/x?token=SECRET&deviceId=d").arg(port));
        request.timeout = 5s;
        const HttpResponse response = send(request);
        QCOMPARE(int(response.error), int(HttpErrorKind::ConnectFailure));
        QCOMPARE(response.status, 0);
        QVERIFY2(!response.errorText.contains("SECRET") && !response.errorText.contains("deviceId"),
            qPrintable(response.errorText));
        QVERIFY(response.errorText.contains(QStringLiteral("127.0.0.1:%1/api/x").arg(port)));
    }
};

QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_http_client.moc"
