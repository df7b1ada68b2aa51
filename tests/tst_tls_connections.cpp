// The REST calls and the socket over TLS: the local backend behind a TLS
// front with certificates of a CA this test makes and trusts in its own
// process only. A device registers, connects over wss and moves a text and a
// file each way; a front that shows an untrusted, misnamed or expired
// certificate gets neither request nor token.

#include "api/chat_service.h"
#include "api/device_auth_service.h"
#include "config/delay_scale.h"
#include "net/http_client.h"
#include "net/socket_io_client.h"
#include "storage/preferences_store.h"
#include "support/await_task.h"
#include "support/backend_devices.h"
#include "support/dev_backend.h"
#include "support/fake_device_platform.h"
#include "support/test_certificates.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;

namespace {
// TLS on a loopback port in front of the backend's plain one: each
// connection, once encrypted, is carried byte for byte to the backend.
class TlsFront
{
public:
    TlsFront(const QSslCertificate &certificate, const QSslKey &key, quint16 backendPort)
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificate);
        configuration.setPrivateKey(key);
        m_server.setSslConfiguration(configuration);
        QObject::connect(&m_server, &QSslServer::pendingConnectionAvailable, &m_server, [this, backendPort] {
            while (auto *client = qobject_cast<QSslSocket *>(m_server.nextPendingConnection())) {
                ++encryptedConnections;
                auto *backend = new QTcpSocket(client);
                const auto pass = [](QTcpSocket *from, QTcpSocket *to) {
                    QObject::connect(from, &QTcpSocket::readyRead, to, [from, to] { to->write(from->readAll()); });
                    QObject::connect(from, &QTcpSocket::disconnected, to, [to] { to->disconnectFromHost(); });
                };
                pass(client, backend);
                pass(backend, client);
                QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
                backend->connectToHost(QHostAddress::LocalHost, backendPort);
                backend->write(client->readAll());
            }
        });
    }

    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    QUrl root() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(m_server.serverPort())); }

    int encryptedConnections = 0;

private:
    QSslServer m_server;
};
} // namespace

class TestTlsConnections : public QObject
{
    Q_OBJECT

    TestCertificates m_certificates;
    DevBackend m_backend;
    std::unique_ptr<TlsFront> m_front;

    std::unique_ptr<SocketIoClient> socketFor(
        const QUrl &root, const BackendDevice &device, const QString &transport = "websocket") const
    {
        SocketIoClient::Options options;
        options.serverRoot = root;
        options.query = { { "deviceId", device.serverId }, { "token", device.token } };
        options.transports = { transport };
        options.connectTimeout = 20s;
        return std::make_unique<SocketIoClient>(options);
    }

    // Every request and socket handshake the backend saw, as text.
    QString backendTraffic() const
    {
        return QString::fromUtf8(QJsonDocument(m_backend.requests()).toJson())
            + QString::fromUtf8(QJsonDocument(m_backend.get("/socket/handshakes").toArray()).toJson());
    }

private slots:
    void initTestCase()
    {
        DelayScale::setFactorForTesting(1.0);
        QVERIFY(m_certificates.make());
        QVERIFY(m_backend.start());
        // Trusted by this process alone, on top of the system's CAs.
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.addCaCertificate(m_certificates.ca());
        QSslConfiguration::setDefaultConfiguration(trusting);
        m_front = std::make_unique<TlsFront>(
            m_certificates.certificate("good.pem"), m_certificates.key(), m_backend.port());
        QVERIFY(m_front->listen());
    }
    void init() { m_backend.reset(); }

    void registrationSocketAndTransfersWork()
    {
        const QUrl apiBase(m_front->root().toString() + "/api");
        QTemporaryDir dir;
        PreferencesStore preferences(dir.filePath("prefs.sqlite"));
        FakeDevicePlatform platform;
        const auto registered = awaitTask(DeviceAuthService(apiBase, preferences, platform).registerDevice());
        QVERIFY2(registered, qPrintable(registered.errorMessage()));
        BackendDevice me;
        me.token = registered.value().json().value("token").toString();
        me.serverId = registered.value().json().value("device").toObject().value("id").toString();
        BackendDevice peer = registerBackendDevice(m_backend, "local-peer");
        QVERIFY(!me.token.isEmpty() && !peer.serverId.isEmpty());

        auto socket = socketFor(m_front->root(), me);
        QList<QJsonObject> received;
        bool connected = false;
        socket->on("connect", [&](const QJsonArray &) { connected = true; });
        socket->on("new_message", [&](const QJsonArray &arguments) {
            received.append(arguments.first().toObject().value("message").toObject());
        });
        socket->open();
        QTRY_VERIFY_WITH_TIMEOUT(connected, 20000);
        QCOMPARE(socket->transportName(), "websocket");

        // Out: a text and a file through the front.
        const ChatService mine(apiBase, preferences);
        QVERIFY(awaitTask(mine.sendPrivateMessage("over tls", peer.serverId)));
        QTemporaryFile file;
        QVERIFY(file.open());
        const QByteArray bytes = QByteArray("file over tls ").repeated(20000);
        file.write(bytes);
        file.close();
        QVERIFY(awaitTask(mine.sendPrivateFile(file.fileName(), "out.bin", "application/octet-stream", peer.serverId)));
        QStringList outgoing;
        QByteArray uploaded;
        for (const QJsonValue &record : backendMessages(m_backend)) {
            const QJsonObject message = record.toObject();
            if (message.value("sourceDeviceId").toString() != me.serverId)
                continue;
            outgoing.append(message.value("content").toString());
            if (message.contains("fileUrl"))
                uploaded = backendFetch(m_backend, peer, message.value("fileUrl").toString());
        }
        QVERIFY2(outgoing.contains("over tls"), qPrintable(outgoing.join(',')));
        QCOMPARE(uploaded, bytes);

        // In: the peer's text and file arrive on the socket, the file is fetched through the front.
        const ChatService peers(m_backend.apiBase(), *peer.preferences);
        QVERIFY(awaitTask(peers.sendPrivateMessage("back over tls", me.serverId)));
        QVERIFY(awaitTask(peers.sendPrivateFile(file.fileName(), "in.bin", "application/octet-stream", me.serverId)));
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 20000);
        QCOMPARE(received.at(0).value("content").toString(), "back over tls");
        HttpRequest download;
        download.url = QUrl(m_front->root().toString() + received.at(1).value("fileUrl").toString());
        download.headers = { { "Authorization", "Bearer " + me.token.toUtf8() } };
        download.timeout = DevBackend::testRequestLimit();
        const HttpResponse fetched = awaitTask(HttpClient().send(download));
        QVERIFY2(fetched.ok(), qPrintable(fetched.errorText));
        QCOMPARE(fetched.body, bytes);
    }

    // The polling fallback over TLS: events both ways, and its GETs and
    // POSTs each over one kept connection rather than a handshake per request.
    void pollingWorksOverTls()
    {
        const BackendDevice me = registerBackendDevice(m_backend, "local-me");
        QVERIFY(!me.token.isEmpty());
        const int connectionsBefore = m_front->encryptedConnections;
        auto socket = socketFor(m_front->root(), me, "polling");
        bool connected = false;
        QStringList echoed;
        socket->on("connect", [&](const QJsonArray &) { connected = true; });
        socket->on("echo", [&](const QJsonArray &arguments) { echoed.append(arguments.first().toString()); });
        socket->open();
        QTRY_VERIFY_WITH_TIMEOUT(connected, 20000);
        QCOMPARE(socket->transportName(), "polling");

        const auto eventsNamed = [this](const QString &name) {
            QStringList values;
            for (const QJsonValue &entry : m_backend.get("/socket/events").toArray()) {
                if (entry.toObject().value("event").toString() == name)
                    values.append(entry.toObject().value("args").toArray().first().toString());
            }
            return values;
        };
        QStringList sent;
        for (int i = 0; i < 5; ++i) {
            sent.append(QString::number(i));
            socket->emitEvent("note", QJsonArray { sent.last() });
            QTRY_COMPARE_WITH_TIMEOUT(eventsNamed("note"), sent, 10000);
            m_backend.post("/socket/emit", QJsonObject { { "event", "echo" }, { "args", QJsonArray { sent.last() } } });
            QTRY_COMPARE_WITH_TIMEOUT(echoed, sent, 10000);
        }
        // One for the GETs, one for the POSTs (a request per connection would
        // be over a dozen); one more if a stall outlasted the server's 5 s
        // keep-alive between two POSTs.
        const int connections = m_front->encryptedConnections - connectionsBefore;
        QVERIFY2(connections >= 2 && connections <= 3, qPrintable(QString::number(connections)));
    }

    // A certificate the client must not accept: the REST call and the socket
    // fail in the TLS handshake, so nothing, the token least, reaches the backend.
    void refusedCertificatesGetNoToken_data()
    {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("transport");
        for (const QString transport : { "websocket", "polling" }) {
            QTest::addRow("untrusted CA, %s", qPrintable(transport)) << "untrusted.pem" << transport;
            QTest::addRow("another host name, %s", qPrintable(transport)) << "other-host.pem" << transport;
            QTest::addRow("expired, %s", qPrintable(transport)) << "expired.pem" << transport;
        }
    }
    void refusedCertificatesGetNoToken()
    {
        QFETCH(QString, certificate);
        QFETCH(QString, transport);
        const BackendDevice me = registerBackendDevice(m_backend, "local-me");
        QVERIFY(!me.token.isEmpty());
        m_backend.reset();
        TlsFront front(m_certificates.certificate(certificate), m_certificates.key(), m_backend.port());
        QVERIFY(front.listen());

        HttpRequest request;
        request.url = QUrl(front.root().toString() + "/api/device-auth/profile");
        request.headers = { { "Authorization", "Bearer " + me.token.toUtf8() } };
        request.timeout = DevBackend::testRequestLimit();
        const HttpResponse response = awaitTask(HttpClient().send(request));
        QCOMPARE(response.error, HttpErrorKind::Transport);
        QCOMPARE(response.status, 0);

        auto socket = socketFor(front.root(), me, transport);
        QString connectError;
        socket->on("connect_error", [&](const QJsonArray &arguments) {
            connectError = arguments.first().toObject().value("message").toString();
        });
        socket->open();
        QTRY_VERIFY_WITH_TIMEOUT(!connectError.isEmpty(), 20000);
        QVERIFY2(connectError.contains(transport == "websocket" ? "websocket error" : "xhr poll error"),
            qPrintable(connectError));
        QVERIFY(!connectError.contains(me.token));

        QCOMPARE(front.encryptedConnections, 0);
        const QString traffic = backendTraffic();
        QVERIFY2(!traffic.contains(me.token), qPrintable(traffic));
        QCOMPARE(m_backend.handshakeCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestTlsConnections)
#include "tst_tls_connections.moc"
