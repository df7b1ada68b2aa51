#include "net/http_client.h"
#include "net/multipart_form.h"
#include "support/dev_backend.h"
#include "support/raw_http_listener.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QHttpMultiPart>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <algorithm>

using namespace std::chrono_literals;

class TestHttpClient : public QObject
{
    Q_OBJECT

    DevBackend m_backend;

    HttpResponse send(HttpRequest request) { return QCoro::waitFor(HttpClient().send(std::move(request))); }

    // Sends a request for an endless body that the backend holds back, and
    // lets the body come once Qt's network thread has the read bound.
    HttpResponse sendAndRelease(const HttpRequest &request, const QString &streamPath)
    {
        QCoro::Task<HttpResponse> sending = HttpClient().send(request);
        if (!m_backend.releaseHeldStreamsUntil([&] { return sending.isReady(); }, streamPath))
            qWarning("the request for the held body of %s did not end", qPrintable(streamPath));
        return QCoro::waitFor(std::move(sending));
    }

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

    // A redirect to another origin is never followed: the other listener hears
    // nothing, neither the token nor the body.
    void redirectToAnotherOriginIsRefused_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("targetHost");
        QTest::newRow("302 GET, other port") << QByteArray("GET") << 302 << "127.0.0.1";
        QTest::newRow("307 POST, other port") << QByteArray("POST") << 307 << "127.0.0.1";
        QTest::newRow("308 POST, other host") << QByteArray("POST") << 308 << "localhost";
        QTest::newRow("301 GET, other scheme") << QByteArray("GET") << 301 << "https";
    }

    void redirectToAnotherOriginIsRefused()
    {
        QFETCH(QByteArray, method);
        QFETCH(int, status);
        QFETCH(QString, targetHost);
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost));
        int connections = 0;
        connect(&other, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *socket = other.nextPendingConnection())
                socket->deleteLater();
            ++connections;
        });
        const QString target = targetHost == "https"
            ? QStringLiteral("https://127.0.0.1:%1/api/x").arg(m_backend.port())
            : QStringLiteral("http://%1:%2/api/x").arg(targetHost).arg(other.serverPort());
        m_backend.script({ { "path", "/api/device-auth/profile" }, { "status", status },
            { "headers", QJsonObject { { "Location", target } } }, { "rawBody", "" } });

        HttpRequest request;
        request.method = method;
        request.url = url("/api/device-auth/profile");
        request.headers = { { "Authorization", "Bearer SECRET" } };
        request.body = method == "POST" ? QByteArray(R"({"k":"v"})") : QByteArray();
        request.timeout = 5s;
        const HttpResponse response = send(request);
        QCOMPARE(int(response.error), int(HttpErrorKind::Redirected));
        QCOMPARE(response.status, 0);
        QVERIFY2(response.errorText.contains("redirect to another origin refused"), qPrintable(response.errorText));
        QVERIFY(!response.errorText.contains("SECRET"));
        QTest::qWait(100); // a connection that was going to come has come by now
        QCOMPARE(connections, 0);
        QCOMPARE(m_backend.requests("/api/x").size(), 0);
    }

    void redirectWithinTheOriginIsFollowed()
    {
        m_backend.script({ { "path", "/old" }, { "status", 307 },
            { "headers", QJsonObject { { "Location", "/health-echo" } } }, { "rawBody", "" } });
        m_backend.script({ { "path", "/health-echo" }, { "body", QJsonObject { { "ok", true } } } });
        HttpRequest request;
        request.method = "POST";
        request.url = url("/old");
        request.headers = { { "Authorization", "Bearer t" } };
        request.body = "payload";
        const HttpResponse response = send(request);
        QVERIFY2(response.ok(), qPrintable(response.errorText));
        QCOMPARE(response.json.object().value("ok").toBool(), true);
        const QJsonArray followed = m_backend.requests("/health-echo");
        QCOMPARE(followed.size(), 1);
        QCOMPARE(followed.first()["body"].toString(), "payload");
    }

    // An endless body ends at the size limit, a dripping one at the deadline;
    // either way the connection is closed and nothing of the body is kept.
    // A torrent is written as fast as the socket takes it. Qt's network thread
    // takes the read bound only after the request has started there; a request
    // with a body waits there for its body from this thread, which has given the
    // bound by then, but one without can meet a fast body first, and on a busy
    // machine Qt then reads it without end (see the README). So those bodies
    // are held back until the bound is in place.
    void endlessBodyIsCutOff_data()
    {
        QTest::addColumn<int>("chunkBytes");
        QTest::addColumn<int>("intervalMs");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("upload");
        QTest::addColumn<bool>("held");
        QTest::newRow("flood") << 65536 << 1 << 30000 << int(HttpErrorKind::TooLarge) << "" << true;
        QTest::newRow("drip") << 16 << 20 << 1500 << int(HttpErrorKind::Timeout) << "" << false;
        QTest::newRow("torrent") << 65536 << 0 << 30000 << int(HttpErrorKind::TooLarge) << "" << true;
        QTest::newRow("torrent after a body") << 65536 << 0 << 30000 << int(HttpErrorKind::TooLarge) << "body" << false;
        QTest::newRow("torrent after a form") << 65536 << 0 << 30000 << int(HttpErrorKind::TooLarge) << "form" << false;
        QTest::newRow("torrent after a redirect")
            << 65536 << 0 << 30000 << int(HttpErrorKind::TooLarge) << "redirect" << true;
    }

    void endlessBodyIsCutOff()
    {
        QFETCH(int, chunkBytes);
        QFETCH(int, intervalMs);
        QFETCH(int, timeoutMs);
        QFETCH(int, kind);
        QFETCH(QString, upload);
        QFETCH(bool, held);
        m_backend.script({ { "path", "/endless" },
            { "stream", QJsonObject { { "chunkBytes", chunkBytes }, { "intervalMs", intervalMs }, { "held", held } } },
            { "times", 1 } });
        HttpRequest request;
        request.url = url("/endless");
        request.timeout = std::chrono::milliseconds(timeoutMs);
        request.maxReplyBytes = 1024 * 1024;
        if (upload == "redirect") {
            m_backend.script({ { "path", "/moved" }, { "status", 307 },
                { "headers", QJsonObject { { "Location", "/endless" } } }, { "rawBody", "" }, { "times", 1 } });
            request.url = url("/moved");
        }
        if (upload == "body") {
            request.method = "POST";
            request.headers = { { "Content-Type", "application/json" } };
            request.body = R"({"k":"v"})";
        }
        // As the uploads keep theirs: the reply may refer to it until it has gone.
        const std::unique_ptr<QHttpMultiPart, void (*)(QHttpMultiPart *)> form(
            new QHttpMultiPart(QHttpMultiPart::FormDataType), [](QHttpMultiPart *parts) { parts->deleteLater(); });
        if (upload == "form") {
            request.method = "POST";
            form->append(MultipartForm::textPart("text", QStringLiteral("hello")));
            request.multiPart = form.get();
        }
        const HttpResponse response = held ? sendAndRelease(request, "/endless") : send(request);
        QCOMPARE(int(response.error), int(kind));
        QCOMPARE(response.status, 0);
        QVERIFY(response.body.isEmpty());
        QVERIFY(response.errorText.startsWith(QString::fromLatin1(request.method) + ' ' + request.url.toString()));
        QTRY_VERIFY_WITH_TIMEOUT(m_backend.requests("/endless").first()["streamClosedAt"].isDouble(), 10000);
        // Closed soon after the cut-off, even when the body comes as fast as
        // the socket drains, so little is read past the limit.
        const double streamed = m_backend.requests("/endless").first()["streamedBytes"].toDouble();
        QVERIFY2(streamed < 64.0 * 1024 * 1024, qPrintable(QString::number(streamed / 1e6) + " MB streamed"));
    }

    void requestAfterAnAbortedFloodIsAnswered_data()
    {
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<int>("kind");
        QTest::newRow("deadline") << 100 << int(HttpErrorKind::Timeout);
        QTest::newRow("size") << 30000 << int(HttpErrorKind::TooLarge);
    }

    // The connection of a cut-off reply is never used again: the next
    // request is answered.
    void requestAfterAnAbortedFloodIsAnswered()
    {
        QFETCH(int, timeoutMs);
        QFETCH(int, kind);
        // Cut at its size, the flood waits for the bound (see above); cut at
        // the deadline, it may as well be read without end.
        const bool held = kind == int(HttpErrorKind::TooLarge);
        m_backend.script({ { "path", "/endless" },
            { "stream", QJsonObject { { "chunkBytes", 65536 }, { "intervalMs", 1 }, { "held", held } } },
            { "times", 1 } });
        HttpRequest request;
        request.url = url("/endless");
        request.timeout = std::chrono::milliseconds(timeoutMs);
        if (kind == int(HttpErrorKind::Timeout))
            request.maxReplyBytes = qint64(1) << 40; // only the deadline can end it
        QCOMPARE(int((held ? sendAndRelease(request, "/endless") : send(request)).error), kind);
        HttpRequest next;
        next.url = url("/health-echo");
        next.timeout = 5s;
        m_backend.script({ { "path", "/health-echo" }, { "body", QJsonObject { { "ok", true } } } });
        const HttpResponse response = send(next);
        QVERIFY2(response.ok(), qPrintable(response.errorText));
    }

    // A header that never ends, sent as fast as it is read, keeps Qt's network
    // thread reading it: the request ends at its deadline, and this thread
    // never waits for that one, not even as the manager it served is deleted
    // (which waits up to 5 s for its network thread). Time is what is
    // measured here: the longest pause of this thread's event loop.
    void endlessHeaderNeverStallsThisThread()
    {
        RawHttpListener server;
        QVERIFY(server.listen());
        server.respond = [&server](const RawHttpListener::Request &, QTcpSocket *connection) {
            server.torrent(connection, "HTTP/1.1 200 OK\r\nX-Endless: ");
        };
        HttpRequest request;
        request.url = QUrl(server.root().toString() + "/endless");
        request.timeout = 1s;
        QCOMPARE(int(send(request).error), int(HttpErrorKind::Timeout));
        QVERIFY(server.streamedBytes > 0);

        QElapsedTimer clock;
        clock.start();
        qint64 lastTick = 0;
        qint64 longestPause = 0;
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] {
            longestPause = std::max(longestPause, clock.elapsed() - lastTick);
            lastTick = clock.elapsed();
            ++ticks;
        });
        ticker.start(10);
        // The retired manager goes within a few turns of the loop.
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 100, 30000);
        QVERIFY2(longestPause < 2000, qPrintable(QString::number(longestPause) + " ms"));
    }

    void declaredLengthOverTheLimitIsRefusedAtOnce()
    {
        m_backend.script({ { "path", "/big" }, { "rawBody", QString(2048, 'x') } });
        HttpRequest request;
        request.url = url("/big");
        request.maxReplyBytes = 1024;
        const HttpResponse response = send(request);
        QCOMPARE(int(response.error), int(HttpErrorKind::TooLarge));
        QVERIFY2(response.errorText.endsWith("reply too large (over 1024 bytes)"), qPrintable(response.errorText));
        request.maxReplyBytes = 2048;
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
