#include "net/http_connection.h"
#include "support/raw_http_listener.h"

#include <QSignalSpy>
#include <QtTest>

namespace {
enum class ServerEnd { Keeps, SaysClose, ClosesAfterAnswer, ClosesUnanswered };
} // namespace
Q_DECLARE_METATYPE(ServerEnd)

class TestHttpConnection : public QObject
{
    Q_OBJECT

private slots:
    // Requests share a connection while the server keeps it, and go over a
    // new one when it has closed it, also when it closes as a request comes.
    void reusesTheConnectionTheServerKeeps_data()
    {
        QTest::addColumn<ServerEnd>("end");
        QTest::addColumn<int>("connections");
        QTest::newRow("kept") << ServerEnd::Keeps << 1;
        QTest::newRow("Connection: close") << ServerEnd::SaysClose << 2;
        QTest::newRow("closed after the answer") << ServerEnd::ClosesAfterAnswer << 2;
        QTest::newRow("closed as the next request comes") << ServerEnd::ClosesUnanswered << 2;
    }
    void reusesTheConnectionTheServerKeeps()
    {
        QFETCH(ServerEnd, end);
        QFETCH(int, connections);
        RawHttpListener server;
        QVERIFY(server.listen());
        server.respond = [&](const RawHttpListener::Request &request, QTcpSocket *connection) {
            // Closed a turn later, as the listener is still reading from it.
            const auto closeSoon = [connection] {
                QMetaObject::invokeMethod(connection, &QTcpSocket::disconnectFromHost, Qt::QueuedConnection);
            };
            if (end == ServerEnd::ClosesUnanswered && server.requests.size() == 2) {
                closeSoon();
                return;
            }
            RawHttpListener::answer(
                connection, 200, request.body, end == ServerEnd::SaysClose ? "Connection: close\r\n" : "");
            if (end == ServerEnd::ClosesAfterAnswer)
                closeSoon();
        };
        HttpConnection http(server.root(), 1024);
        QSignalSpy finished(&http, &HttpConnection::finished);
        QSignalSpy failed(&http, &HttpConnection::failed);
        for (const QByteArray body : { "first", "second" }) {
            http.send("POST", "/ws/?EIO=4", body, "text/plain;charset=UTF-8");
            QTRY_COMPARE(finished.size() + failed.size(), body == "first" ? 1 : 2);
            QCOMPARE(finished.last().at(2).toByteArray(), body);
        }
        QCOMPARE(failed.size(), 0);
        QCOMPARE(server.connections, connections);
        const QByteArray head = server.requests.first().headers;
        QVERIFY2(head.startsWith("Host: " + server.root().authority().toLatin1() + "\r\n"), head.constData());
        QVERIFY2(head.endsWith("\r\nContent-Type: text/plain;charset=UTF-8\r\nContent-Length: 5"), head.constData());
        QCOMPARE(server.requests.first().method, "POST");
        QCOMPARE(server.requests.first().target, "/ws/?EIO=4");
    }

    // Aborting closes the connection at once, while the server is still sending.
    void abortClosesTheConnectionAtOnce()
    {
        RawHttpListener server;
        QVERIFY(server.listen());
        server.respond = [&](const RawHttpListener::Request &, QTcpSocket *connection) {
            server.torrent(connection, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
        };
        HttpConnection http(server.root(), 200000000);
        QSignalSpy finished(&http, &HttpConnection::finished);
        QSignalSpy failed(&http, &HttpConnection::failed);
        http.send("GET", "/");
        QTRY_VERIFY(server.streamedBytes > 1024 * 1024);
        http.abort();
        QTRY_COMPARE(server.streamsClosed, 1);
        QVERIFY(!http.isBusy());
        QCOMPARE(finished.size() + failed.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestHttpConnection)
#include "tst_http_connection.moc"
