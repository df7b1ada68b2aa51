// The polling transport's HTTP/1.1 connection against scripted raw servers,
// plain and over TLS: what it reads as an answer, when it carries another
// request on the same connection, and that no request ever goes out twice.

#include "net/http_connection.h"
#include "support/raw_http_listener.h"
#include "support/test_certificates.h"

#include <QNetworkProxy>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QtTest>

#include <memory>

namespace {
constexpr int kLong = 20000; // generous limit of every wait: the machine is busy
// Passed to the connections as their body bound, except in the abort test, which needs a larger
// one. It concerns answers: the 16 MiB upload of one row is far over it and must still be taken.
constexpr qint64 kBodyBound = 1024 * 1024;

enum class Security { Plain, Tls };

// What the scripted server does with the two requests of a row; it answers
// each with its target as the body unless the row says otherwise.
enum class Script {
    KeepsTheConnection,
    SaysClose,
    ClosesAfterEachAnswer,
    ClosesOnTheSecondRequest, // takes it and closes without an answer
    ClosesInsideTheBody,
    StrayAnswerBehindTheFirst, // in the same write
    StrayAnswerPastTheReadBuffer, // the first answer fills the read buffer exactly
    AnswersWithoutALength,
    AnswersBeforeTheBody, // of a large upload, and then reads no more
    FoldsAHeaderLine,
};

// Bodies up to 16 bytes are shown as they are and longer ones by their size, so the expected
// outcomes can be compared as short strings: "200 /1" for the body "/1", "200 17 bytes" for a body
// of 17 bytes.
QString describe(int status, const QByteArray &body)
{
    return QString::number(status) + ' '
        + (body.size() <= 16 ? QString::fromLatin1(body) : QStringLiteral("%1 bytes").arg(body.size()));
}

QString describe(HttpFailure failure)
{
    switch (failure) {
    case HttpFailure::ConnectFailed:
        return QStringLiteral("failed: connect");
    case HttpFailure::TlsFailed:
        return QStringLiteral("failed: tls");
    case HttpFailure::Closed:
        return QStringLiteral("failed: closed");
    case HttpFailure::Malformed:
        return QStringLiteral("failed: malformed");
    case HttpFailure::TooLarge:
        return QStringLiteral("failed: too large");
    }
    // Reached only by a value outside the cases above. With no default label, the compiler can
    // warn when HttpFailure gains an enumerator that has no text here.
    return {};
}

// Closed a turn later, as the listener is still reading from it.
void closeSoon(QTcpSocket *connection)
{
    // Queued, so the close runs from the event loop after the listener's handler has returned.
    // disconnectFromHost() first sends what is still waiting to be written, so an answer written
    // just before still goes out. If the socket is deleted earlier, the queued call is dropped
    // with it.
    QMetaObject::invokeMethod(connection, &QTcpSocket::disconnectFromHost, Qt::QueuedConnection);
}

// An answer of exactly `size` bytes, head and body.
QByteArray answerOfSize(qsizetype size)
{
    // The five zeros hold the place of the length, so putting in a number of five digits leaves
    // the head at 41 bytes. For a size of 16384 the body is 16343 bytes and the total is exact. A
    // size that leaves a body under 10000 bytes or over 99999 would change the width of the head
    // and miss the total.
    const QByteArray head = "HTTP/1.1 200 X\r\nContent-Length: 00000\r\n\r\n";
    const QByteArray length = QByteArray::number(size - head.size());
    return QByteArray(head).replace("00000", length) + QByteArray(size - head.size(), 'x');
}

// An HTTP proxy that opens each CONNECT tunnel it is asked for to the port
// asked for on this machine, whatever the host name, and records them.
class ConnectProxy
{
public:
    // Clients are children of m_server and are deleted once they disconnect. Each of them calls
    // readHead() whenever bytes arrive, as the CONNECT head may come in several pieces.
    ConnectProxy()
    {
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, &m_server, [this] {
            while (QTcpSocket *client = m_server.nextPendingConnection()) {
                QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
                QObject::connect(client, &QTcpSocket::readyRead, client, [this, client] { readHead(client); });
            }
        });
    }
    // Without a given port the system picks a free one, so proxy() has a port to name only after
    // this has succeeded.
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    QNetworkProxy proxy() const { return QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", m_server.serverPort()); }

    QList<QByteArray> tunnels; // the CONNECT targets, in order

private:
    void readHead(QTcpSocket *client)
    {
        // This slot stays connected after the tunnel is set up. It must then leave the bytes
        // alone, since they belong to the forwarding slot connected below.
        if (client->property("tunnel").toBool())
            return;
        // Peeking leaves an unfinished head in the socket's buffer, so the next call sees it again
        // from its first byte. The head has to end within these 4096 bytes to be recognised.
        const QByteArray head = client->peek(4096);
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // Takes the head and its blank line and nothing more. Whatever the client sent behind it
        // is already tunnel data and stays buffered for the upstream.
        client->read(end + 4);
        const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
        tunnels.append(words.value(1));
        // The target has the form host:port, so "CONNECT other.example:5000 HTTP/1.1" gives the
        // port "5000". Searching for the last colon keeps the colons of an IPv6 address out of it.
        const QByteArray port = words.value(1).mid(words.value(1).lastIndexOf(':') + 1);
        client->setProperty("tunnel", true);
        // A child of the client, so the upstream socket goes away together with it.
        auto *upstream = new QTcpSocket(client);
        // The client hears of the tunnel only once the upstream is connected. Bytes that came in
        // meanwhile are passed on here, as no further readyRead need come for them.
        QObject::connect(upstream, &QTcpSocket::connected, client, [client, upstream] {
            client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            upstream->write(client->readAll());
        });
        QObject::connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] {
            // Before the upstream is connected the bytes stay in the client's buffer, where the
            // connected handler above picks them up.
            if (upstream->state() == QAbstractSocket::ConnectedState)
                upstream->write(client->readAll());
        });
        QObject::connect(
            upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        // A close on either side is carried to the other, so both client and server see the end of
        // the connection as they would without a proxy.
        QObject::connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        QObject::connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
        // The proxy test makes this very proxy the application's default. The upstream is told to
        // connect directly, so that it does not depend on that setting.
        upstream->setProxy(QNetworkProxy::NoProxy);
        upstream->connectToHost(QHostAddress::LocalHost, port.toUShort());
    }

    QTcpServer m_server;
};
} // namespace
// Needed to pass these types through test columns and QFETCH, and to take HttpFailure out of the
// arguments a QSignalSpy records. The macro specialises a template of Qt's, so it has to stand
// outside the anonymous namespace.
Q_DECLARE_METATYPE(Security)
Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(HttpFailure)

class TestHttpConnection : public QObject
{
    Q_OBJECT

    TestCertificates m_certificates;

    // Opens the server for one row. The certificate matters for TLS only; a plain listener ignores
    // it. The same private key goes with whichever certificate is chosen.
    bool listen(RawHttpListener &server, Security security, const QString &certificate = "good.pem")
    {
        if (security == Security::Plain)
            return server.listen();
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(m_certificates.certificate(certificate));
        configuration.setPrivateKey(m_certificates.key());
        return server.listenEncrypted(configuration);
    }

    // Fills in a single value per row, so the caller must have added the security column first and
    // may have no other column.
    static void addSecurityRows(const char *name)
    {
        QTest::addRow("%s, plain", name) << Security::Plain;
        QTest::addRow("%s, tls", name) << Security::Tls;
    }

private slots:
    void initTestCase()
    {
        // The certificates have to exist before any test loads one, and QtTest runs this slot
        // ahead of all the others.
        QVERIFY(m_certificates.make());
        // Trusted by this process alone, on top of the system's CAs.
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.addCaCertificate(m_certificates.ca());
        // The tests give HttpConnection no TLS settings, so trust in the test CA has to come from
        // the process default. It must be set before the first TLS connection is made.
        QSslConfiguration::setDefaultConfiguration(trusting);
    }

    // Two requests, the second sent from inside the first one's outcome, as
    // the polling transport chains them. The server sees each request once:
    // a request whose connection closed is never sent again, since the
    // server may have taken it (and even answered). The second goes over the
    // same connection only when nothing but the first answer came on it.
    void answersAndConnections_data()
    {
        QTest::addColumn<Security>("security");
        QTest::addColumn<Script>("script");
        QTest::addColumn<QByteArray>("secondMethod");
        QTest::addColumn<QStringList>("outcomes");
        QTest::addColumn<int>("connections");
        // With the first answer exactly as long as one read chunk, a read of that size ends where
        // the answer ends and shows nothing of the stray bytes behind it. The row therefore checks
        // that the connection is found unfit for reuse even then.
        const QByteArray big = answerOfSize(HttpConnection::kReadChunkBytes);
        const QString bigAnswer = describe(200, big.mid(big.indexOf("\r\n\r\n") + 4));
        // The connection count tells reuse from a new connection. The two "taken, then closed"
        // rows expect 1: the second request went over the first connection, and its failure must
        // not open another one to repeat it.
        const struct
        {
            const char *name;
            Script script;
            QByteArray secondMethod;
            QStringList outcomes;
            int connections;
        } rows[] = {
            { "kept alive", Script::KeepsTheConnection, "GET", { "200 /1", "200 /2" }, 1 },
            { "Connection: close", Script::SaysClose, "GET", { "200 /1", "200 /2" }, 2 },
            { "closed after each answer", Script::ClosesAfterEachAnswer, "GET", { "200 /1", "200 /2" }, 2 },
            { "a GET taken, then closed", Script::ClosesOnTheSecondRequest, "GET", { "200 /1", "failed: closed" }, 1 },
            { "a POST taken, then closed", Script::ClosesOnTheSecondRequest, "POST", { "200 /1", "failed: closed" },
                1 },
            { "closed inside the body", Script::ClosesInsideTheBody, "GET", { "failed: closed", "200 /2" }, 2 },
            { "a stray answer behind the first", Script::StrayAnswerBehindTheFirst, "GET", { "200 /1", "200 /2" }, 2 },
            { "a stray answer past the read buffer", Script::StrayAnswerPastTheReadBuffer, "GET",
                { bigAnswer, "200 /2" }, 2 },
            { "an answer without a length", Script::AnswersWithoutALength, "GET", { "failed: malformed", "200 /2" },
                2 },
            { "answered before the upload went out", Script::AnswersBeforeTheBody, "GET", { "200 early", "200 /2" },
                2 },
            { "a folded header line", Script::FoldsAHeaderLine, "GET", { "200 /1", "200 /2" }, 1 },
        };
        // Each script runs once plain and once over TLS, so the 11 rows make 22 tests.
        for (const auto &row : rows) {
            for (const Security security : { Security::Plain, Security::Tls }) {
                QTest::addRow("%s, %s", row.name, security == Security::Plain ? "plain" : "tls")
                    << security << row.script << row.secondMethod << row.outcomes << row.connections;
            }
        }
    }
    void answersAndConnections()
    {
        QFETCH(Security, security);
        QFETCH(Script, script);
        QFETCH(QByteArray, secondMethod);
        QFETCH(QStringList, outcomes);
        QFETCH(int, connections);
        RawHttpListener server;
        QVERIFY(listen(server, security));
        // A case that returns has dealt with the request itself; one that breaks goes on to the
        // ordinary answer at the end, with the target as its body.
        const auto respond = [&](const RawHttpListener::Request &request, QTcpSocket *connection) {
            // The listener has already recorded the current request at this point, so a size of 1
            // means the first one.
            const bool first = server.requests.size() == 1;
            switch (script) {
            case Script::KeepsTheConnection:
                break;
            case Script::SaysClose:
                RawHttpListener::answer(connection, 200, request.target, "Connection: close\r\n");
                closeSoon(connection);
                return;
            case Script::ClosesAfterEachAnswer:
                RawHttpListener::answer(connection, 200, request.target);
                closeSoon(connection);
                return;
            case Script::ClosesOnTheSecondRequest:
                if (!first) {
                    closeSoon(connection);
                    return;
                }
                break;
            case Script::ClosesInsideTheBody:
                if (first) {
                    // Ten bytes are announced and four sent, so the close falls inside the body
                    // and the client must report a failure, not a short answer.
                    connection->write("HTTP/1.1 200 X\r\nContent-Length: 10\r\n\r\nhalf");
                    closeSoon(connection);
                    return;
                }
                break;
            case Script::StrayAnswerBehindTheFirst:
            case Script::StrayAnswerPastTheReadBuffer:
                if (first) {
                    // The body "/1" is written out to match the target of the first request, so
                    // this row expects the same first outcome as the ordinary ones.
                    const QByteArray answer = script == Script::StrayAnswerBehindTheFirst
                        ? "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\n/1"
                        : answerOfSize(HttpConnection::kReadChunkBytes);
                    // One write puts the stray answer directly behind the first. Were the
                    // connection used again, "stray" could be read as the answer to the second
                    // request; the rows expect "200 /2" from a second connection instead.
                    connection->write(answer + "HTTP/1.1 200 X\r\nContent-Length: 5\r\n\r\nstray");
                    return;
                }
                break;
            case Script::AnswersWithoutALength:
                if (first) {
                    // The connection is left open here, so the failure has to follow from the
                    // header alone. A client that waited for the close to end the body would run
                    // into the time limit.
                    connection->write("HTTP/1.1 200 X\r\n\r\nunframed");
                    return;
                }
                break;
            case Script::AnswersBeforeTheBody:
                if (first) {
                    RawHttpListener::answer(connection, 200, "early");
                    // and reads no more of this connection
                    QObject::disconnect(connection, &QTcpSocket::readyRead, nullptr, nullptr);
                    // With room for a single byte the socket stops taking data from the network,
                    // and the rest of the upload backs up on the client's side. The client has to
                    // finish on the early answer although its body has not gone out.
                    connection->setReadBufferSize(1);
                    return;
                }
                break;
            case Script::FoldsAHeaderLine:
                // Both requests get the folded header, and the row still expects a single
                // connection: folding must neither fail the answer nor cost the reuse.
                RawHttpListener::answer(connection, 200, request.target, "X-Folded: a\r\n b\r\n");
                return;
            }
            RawHttpListener::answer(connection, 200, request.target);
        };
        // This script has to answer while the 16 MiB body is still on its way, so it is hooked to
        // the arrival of the head.
        if (script == Script::AnswersBeforeTheBody)
            server.respondToHead = respond;
        else
            server.respond = respond;

        HttpConnection http(server.root(), kBodyBound);
        QStringList seen;
        // Called after every outcome, but sends only after the first, when one entry has been
        // seen. The second outcome makes it two and ends the chain.
        const auto sendSecond = [&] {
            if (seen.size() == 1)
                http.send(secondMethod, "/2", secondMethod == "POST" ? "second" : "",
                    secondMethod == "POST" ? "text/plain;charset=UTF-8" : "");
        };
        // The second send() happens inside the signal, so the connection must already be done with
        // the first request when it emits finished() or failed().
        connect(&http, &HttpConnection::finished, this, [&](int status, const QByteArray &, const QByteArray &body) {
            seen.append(describe(status, body));
            sendSecond();
        });
        connect(&http, &HttpConnection::failed, this, [&](HttpFailure failure, const QString &) {
            seen.append(describe(failure));
            sendSecond();
        });
        if (script == Script::AnswersBeforeTheBody)
            http.send("POST", "/1", QByteArray(16 * 1024 * 1024, 'u'), "application/octet-stream");
        else
            http.send("GET", "/1");
        QTRY_VERIFY2_WITH_TIMEOUT(seen.size() == 2, qPrintable(seen.join(", ")), kLong);
        QCOMPARE(seen, outcomes);
        QCOMPARE(server.connections, connections);
        // Requests are counted even when the server closes without answering. A third entry here
        // would mean that one of the two had been sent again.
        QCOMPARE(server.requests.size(), 2);
        QVERIFY(!http.isBusy());
    }

    // The request as it goes out: the origin as Host, no user agent, and
    // the body's type and length.
    void sendsTheRequestAsGiven_data()
    {
        QTest::addColumn<Security>("security");
        addSecurityRows("request");
    }
    void sendsTheRequestAsGiven()
    {
        QFETCH(Security, security);
        RawHttpListener server;
        QVERIFY(listen(server, security));
        server.respond = [](const RawHttpListener::Request &, QTcpSocket *connection) {
            RawHttpListener::answer(connection, 200, "ok");
        };
        HttpConnection http(server.root(), kBodyBound);
        QSignalSpy finished(&http, &HttpConnection::finished);
        // The escaped slash in the target must arrive as "%2F"; decoding or encoding it anew on
        // the way would fail the comparison below.
        http.send("POST", "/ws/?EIO=4&sid=a%2Fb", "hello", "text/plain;charset=UTF-8");
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kLong);
        const RawHttpListener::Request &request = server.requests.first();
        QCOMPARE(request.method, "POST");
        QCOMPARE(request.target, "/ws/?EIO=4&sid=a%2Fb");
        // The whole header block is compared as one string, so an added header, another order or
        // another spelling fails the test. The length of 5 is that of "hello".
        QCOMPARE(request.headers,
            "Host: " + server.root().authority().toLatin1()
                + "\r\nAccept: */*\r\nConnection: keep-alive\r\nContent-Type: text/plain;charset=UTF-8\r\n"
                  "Content-Length: 5");
        QCOMPARE(request.body, "hello");
    }

    // A connection that cannot be made fails with what stopped it.
    void failsToConnect_data()
    {
        QTest::addColumn<Security>("security");
        QTest::addColumn<QString>("certificate"); // empty: nothing listens
        QTest::addColumn<HttpFailure>("failure");
        QTest::newRow("refused, plain") << Security::Plain << "" << HttpFailure::ConnectFailed;
        QTest::newRow("refused, tls") << Security::Tls << "" << HttpFailure::ConnectFailed;
        QTest::newRow("untrusted certificate") << Security::Tls << "untrusted.pem" << HttpFailure::TlsFailed;
        QTest::newRow("another host's certificate") << Security::Tls << "other-host.pem" << HttpFailure::TlsFailed;
    }
    void failsToConnect()
    {
        QFETCH(Security, security);
        QFETCH(QString, certificate);
        QFETCH(HttpFailure, failure);
        RawHttpListener server;
        // The refused rows listen too, only to obtain an origin of the right kind; their port is
        // replaced below.
        QVERIFY(listen(server, security, certificate.isEmpty() ? "good.pem" : certificate));
        QUrl origin = server.root();
        if (certificate.isEmpty()) {
            // A port nothing listens on any more.
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            // The system chose this port as free, and it is closed again when the block ends.
            // Changing just the port keeps the scheme and host of the origin, so the TLS row is
            // refused as a TLS connection.
            origin.setPort(closed.serverPort());
        }
        HttpConnection http(origin, kBodyBound);
        QSignalSpy finished(&http, &HttpConnection::finished);
        QSignalSpy failed(&http, &HttpConnection::failed);
        http.send("GET", "/");
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, kLong);
        QCOMPARE(failed.first().at(0).value<HttpFailure>(), failure);
        QCOMPARE(finished.size(), 0);
        // For the certificate rows this shows that the request is held back until the server's
        // certificate has been accepted.
        QVERIFY(server.requests.isEmpty());
        QVERIFY(!http.isBusy());
    }

    // Its receiver may delete the connection in the signal that ends a
    // request; the server then sees the connection closed.
    void deletedByItsReceiver_data()
    {
        QTest::addColumn<Security>("security");
        QTest::addColumn<bool>("answered"); // or the connection closes inside the body
        for (const bool answered : { true, false }) {
            const char *when = answered ? "inside finished()" : "inside failed()";
            QTest::addRow("%s, plain", when) << Security::Plain << answered;
            QTest::addRow("%s, tls", when) << Security::Tls << answered;
        }
    }
    void deletedByItsReceiver()
    {
        QFETCH(Security, security);
        QFETCH(bool, answered);
        RawHttpListener server;
        QVERIFY(listen(server, security));
        int closed = 0;
        server.respond = [&](const RawHttpListener::Request &, QTcpSocket *connection) {
            // Counted on the server's side, as the client object is gone by the time the close
            // arrives.
            connect(connection, &QTcpSocket::disconnected, connection, [&closed] { ++closed; });
            if (answered) {
                RawHttpListener::answer(connection, 200, "ok");
            } else {
                connection->write("HTTP/1.1 200 X\r\nContent-Length: 10\r\n\r\nhalf");
                closeSoon(connection);
            }
        };
        // The QPointer turns null on deletion, which is what the wait below looks for.
        QPointer<HttpConnection> http = new HttpConnection(server.root(), kBodyBound);
        int outcomes = 0;
        const auto deleteIt = [&] {
            // Counts the signals of either kind, so the final check for 1 also shows that deleting
            // the connection inside one does not bring on another.
            ++outcomes;
            delete http.data();
        };
        connect(http, &HttpConnection::finished, this, deleteIt);
        connect(http, &HttpConnection::failed, this, deleteIt);
        http->send("GET", "/");
        QTRY_VERIFY_WITH_TIMEOUT(!http, kLong);
        // The server learns of the close only through the event loop, some time after the
        // deletion, hence a wait of its own.
        QTRY_COMPARE_WITH_TIMEOUT(closed, 1, kLong);
        QCOMPARE(outcomes, 1);
    }

    // Through Qt's application proxy, an HTTP proxy: one CONNECT tunnel
    // carries the requests that follow one another. (Qt takes no proxy to a
    // loopback address, so the origin is named by a name only the proxy
    // knows, the one of the certificate for another host.)
    void carriesRequestsThroughAProxy_data()
    {
        QTest::addColumn<Security>("security");
        addSecurityRows("three requests");
    }
    void carriesRequestsThroughAProxy()
    {
        QFETCH(Security, security);
        RawHttpListener server;
        QVERIFY(listen(server, security, "other-host.pem"));
        server.respond = [](const RawHttpListener::Request &request, QTcpSocket *connection) {
            RawHttpListener::answer(connection, 200, request.target);
        };
        ConnectProxy proxy;
        QVERIFY(proxy.listen());
        QNetworkProxy::setApplicationProxy(proxy.proxy());
        // The application proxy is shared by the whole process. The guard resets it even when a
        // failing check returns early, so later tests do not inherit it.
        const auto noProxy = qScopeGuard([] { QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy); });
        QUrl origin = server.root();
        // Only the host changes; the port stays that of the listener, which is where the proxy
        // connects whatever name it is given.
        origin.setHost("other.example");
        HttpConnection http(origin, kBodyBound);
        QStringList bodies;
        connect(&http, &HttpConnection::finished, this, [&](int, const QByteArray &, const QByteArray &body) {
            bodies.append(QString::fromLatin1(body));
            // Sends the next request from inside the last one's signal: after "/1" there is one
            // body, so "/2" follows, then "/3", and the third body ends the chain.
            if (bodies.size() < 3)
                http.send("GET", "/" + QByteArray::number(bodies.size() + 1));
        });
        QSignalSpy failed(&http, &HttpConnection::failed);
        http.send("GET", "/1");
        // A failure ends the wait as well, so the comparison below reports it at once instead of
        // after the full time limit.
        QTRY_VERIFY2_WITH_TIMEOUT(bodies.size() == 3 || !failed.isEmpty(), qPrintable(bodies.join(", ")), kLong);
        QCOMPARE(bodies, (QStringList { "/1", "/2", "/3" }));
        QCOMPARE(proxy.tunnels, QList<QByteArray> { origin.authority().toLatin1() });
        QCOMPARE(server.connections, 1);
    }

    // Aborting closes the connection at once, while the server is still sending.
    void abortClosesTheConnectionAtOnce()
    {
        RawHttpListener server;
        QVERIFY(server.listen());
        server.respond = [&](const RawHttpListener::Request &, QTcpSocket *connection) {
            server.torrent(connection, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
        };
        // The bound lies above the 100000000 bytes the server announces, so the answer is not
        // refused as too large before it can be aborted.
        HttpConnection http(server.root(), 200000000);
        QSignalSpy finished(&http, &HttpConnection::finished);
        QSignalSpy failed(&http, &HttpConnection::failed);
        http.send("GET", "/");
        // Over 1 MiB sent, yet far from the announced length, means the abort falls in the middle
        // of the body.
        QTRY_VERIFY(server.streamedBytes > 1024 * 1024);
        http.abort();
        QTRY_COMPARE(server.streamsClosed, 1);
        QVERIFY(!http.isBusy());
        // An abort ends the request silently: neither signal may come, so the caller must not wait
        // for one.
        QCOMPARE(finished.size() + failed.size(), 0);
    }
};

// Sockets need an event loop, which this main provides through a QCoreApplication, without any
// GUI.
QTEST_GUILESS_MAIN(TestHttpConnection)
#include "tst_http_connection.moc"
