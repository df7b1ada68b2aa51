#include "net/http_client.h"
#include "storage/preferences_store.h"
#include "support/backend_devices.h"
#include "support/dev_backend.h"
#include "support/driven_instance.h"
#include "support/driven_steps.h"
#include "support/file_contents.h"
#include "support/file_scan.h"
#include "support/keyring_devices.h"
#include "support/keyring_test_bed.h"

#include <QTcpServer>
#include <QtTest>

namespace {
constexpr int kWait = DrivenSteps::kStepWait;
const QString kTokenInFileLine = QStringLiteral(
    "⚠️ 系统密钥服务无应答，认证令牌保存在偏好设置文件中 (仅本用户可读)");
using DrivenSteps::clickOnceReady;

// Where a run of the instance stands when it is killed.
enum class KilledAt {
    // the registration or log-out request, held by the backend, unanswered
    BackendRequest,
    // the log-out request, held, while the backend has ended the session (another way)
    BackendEndedSession,
    // the keyring asked to take or remove the token, and stopped
    KeyringSilent,
    // the same, and the keyring takes the token once it goes on, with no one left to hear it
    KeyringAnswerLost,
    // the keyring still stopped after the bounded wait: the token in the file
    TokenInFile,
    // the registration or log-out done
    Done,
};
// What the next start shows: as the row says, or by whether the keyring took
// the token before the kill (it has not, so far, where it was stopped first):
// a token the preferences place in the keyring is waited for, until the
// person ends that session on the splash.
enum class NextStart { Registration, Home, AsTheKeyringHolds, WaitingForKeyring };
} // namespace

Q_DECLARE_METATYPE(KilledAt)
Q_DECLARE_METATYPE(NextStart)

// A registration or a log-out killed (SIGKILL) at each step of the token's
// way, with a real GNOME Keyring daemon on a session bus of this test's own:
// the next start is logged in with the token its preferences name, or logged
// out with no token of its folder in the keyring and none that the backend
// accepts presented again; a log-out the kill interrupted is finished, at the
// backend too.
class TestInterruptedSessions : public QObject
{
    Q_OBJECT

    KeyringTestBed m_bed;
    KeyringDaemon *m_keyring = nullptr;
    DevBackend &m_backend = m_bed.backend();

    // Where the instance's preferences say its token lives.
    static QString locationIn(const DrivenInstance &instance)
    {
        return PreferencesStore(dataDirOf(instance) + "/preferences.sqlite")
            .getString("auth_token_location")
            .value_or(QString());
    }
    static QString loggedOutPlaceIn(const DrivenInstance &instance)
    {
        return PreferencesStore(dataDirOf(instance) + "/preferences.sqlite")
            .getString("logged_out_token_location")
            .value_or(QString());
    }
    // The root of a server that is down: a port that was free a moment ago.
    static QByteArray deadServerRoot()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        return "http://127.0.0.1:" + QByteArray::number(probe.serverPort());
    }
    static QString serverIdIn(const DrivenInstance &instance)
    {
        const QString record = PreferencesStore(dataDirOf(instance) + "/preferences.sqlite")
                                   .getString("server_device_data")
                                   .value_or(QString());
        return QJsonDocument::fromJson(record.toUtf8())["id"].toString();
    }
    // The token of the backend's live session of a device.
    QString sessionTokenOf(const QString &serverId) const
    {
        const QJsonObject sessions = m_backend.get("/state")["sessions"].toObject();
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            if (!serverId.isEmpty() && it.value().toString() == serverId)
                return it.key();
        }
        return {};
    }
    // What reached the backend with the token since its last reset: "METHOD
    // path" of each request, "socket" for each handshake.
    QStringList presentedWith(const QString &token) const
    {
        QStringList presented;
        for (const QJsonValue &request : m_backend.requests()) {
            if (request["headers"]["authorization"].toString() == "Bearer " + token)
                presented.append(request["method"].toString() + " " + request["path"].toString());
        }
        for (const QJsonValue &handshake : m_backend.get("/socket/handshakes").toArray()) {
            if (handshake["query"]["token"].toString() == token)
                presented.append("socket");
        }
        return presented;
    }
    // The backend's log-out of a session, asked by the test itself; its status.
    int logOutAtBackend(const QString &token) const
    {
        HttpRequest request;
        request.method = "POST";
        request.url = m_backend.apiBase().toString() + "/device-auth/logout";
        request.headers = { { "Authorization", "Bearer " + token.toUtf8() }, { "Content-Type", "application/json" } };
        request.timeout = DevBackend::testRequestLimit();
        return QCoro::waitFor(HttpClient().send(std::move(request))).status;
    }
    bool acceptedByBackend(const QString &token) const
    {
        BackendDevice device;
        device.token = token;
        int status = 0;
        backendFetch(m_backend, device, "/api/device-auth/profile", &status);
        return status == 200;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_bed.start());
        m_keyring = &m_bed.keyring();
    }

    // What the backend recorded of an earlier row (a log-out told again at
    // its last start) would pass this row's wait for its own request.
    void init() { m_backend.reset(); }
    void cleanup() { QVERIFY(m_bed.restoreKeyring()); }

    void aKillAtAnyStepLeavesOneWholeSession_data()
    {
        QTest::addColumn<bool>("logOut");
        QTest::addColumn<KilledAt>("killedAt");
        QTest::addColumn<NextStart>("nextStart");
        QTest::newRow("registering: request at the backend")
            << false << KilledAt::BackendRequest << NextStart::Registration;
        QTest::newRow("registering: token on its way to the keyring")
            << false << KilledAt::KeyringSilent << NextStart::AsTheKeyringHolds;
        QTest::newRow("registering: keyring took the token, its answer lost")
            << false << KilledAt::KeyringAnswerLost << NextStart::Home;
        QTest::newRow("registering: token in the file") << false << KilledAt::TokenInFile << NextStart::Home;
        QTest::newRow("registering: done") << false << KilledAt::Done << NextStart::Home;
        QTest::newRow("logging out: request at the backend")
            << true << KilledAt::BackendRequest << NextStart::Registration;
        QTest::newRow("logging out: session ended at the backend")
            << true << KilledAt::BackendEndedSession << NextStart::Registration;
        QTest::newRow("logging out: keyring removing the token")
            << true << KilledAt::KeyringSilent << NextStart::Registration;
        QTest::newRow("logging out: done") << true << KilledAt::Done << NextStart::Registration;
    }

    void aKillAtAnyStepLeavesOneWholeSession()
    {
        QFETCH(bool, logOut);
        QFETCH(KilledAt, killedAt);
        QFETCH(NextStart, nextStart);
        const QString path = logOut ? "/api/device-auth/logout" : "/api/device-auth/register";
        DrivenInstance instance(QStringLiteral("killed-%1-%2").arg(logOut).arg(int(killedAt)), m_backend);
        QString loggedOutToken;
        if (logOut) {
            loggedOutToken = m_bed.seedRegistered(instance);
            QVERIFY(!loggedOutToken.isEmpty());
        }
        QVERIFY(instance.start());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown(logOut ? "homeScreen" : "registerButton"), kWait);
        // The start has asked the keyring all it asks.
        QTRY_COMPARE_WITH_TIMEOUT(locationIn(instance), logOut ? "secret_store" : "preferences", kWait);

        if (killedAt == KilledAt::BackendRequest || killedAt == KilledAt::BackendEndedSession)
            m_backend.post("/holds", QJsonObject { { "path", path }, { "times", 1 } });
        if (killedAt == KilledAt::KeyringSilent || killedAt == KilledAt::KeyringAnswerLost
            || killedAt == KilledAt::TokenInFile)
            m_keyring->stop();
        if (logOut) {
            QVERIFY(clickOnceReady(instance, "sidebarLogoutButton"));
            QVERIFY(clickOnceReady(instance, "logoutConfirmButton"));
        } else {
            QVERIFY(clickOnceReady(instance, "registerButton"));
        }
        switch (killedAt) {
        case KilledAt::BackendRequest:
        case KilledAt::BackendEndedSession:
            QTRY_VERIFY_WITH_TIMEOUT(!m_backend.requests(path).isEmpty(), kWait);
            if (killedAt == KilledAt::BackendEndedSession) {
                // As if the backend had answered and the answer never came back.
                QCOMPARE(logOutAtBackend(loggedOutToken), 200);
                QVERIFY(!acceptedByBackend(loggedOutToken));
            }
            break;
        case KilledAt::KeyringSilent:
        case KilledAt::KeyringAnswerLost:
            QTRY_COMPARE_WITH_TIMEOUT(locationIn(instance), logOut ? "void" : "secret_store_writing", kWait);
            break;
        case KilledAt::TokenInFile:
            QTRY_VERIFY_WITH_TIMEOUT(instance.log().contains(kTokenInFileLine), kWait);
            break;
        case KilledAt::Done:
            if (logOut)
                QTRY_VERIFY_WITH_TIMEOUT(instance.shown("registerButton"), kWait);
            else
                QTRY_VERIFY_WITH_TIMEOUT(instance.value("termsAgreementDialog", "opened").toBool(), kWait);
            break;
        }
        instance.kill();
        m_keyring->resume();

        // The keyring holds what it took before the kill; here, as it would
        // have taken the registration's token: the backend's for the server
        // record that the registration stored before the token went.
        if (killedAt == KilledAt::KeyringAnswerLost) {
            const QString token = sessionTokenOf(serverIdIn(instance));
            QVERIFY(!token.isEmpty());
            QVERIFY(m_keyring->storeSecret(dataDirOf(instance), token));
        }
        const QString kept = m_keyring->storedSecrets().value(dataDirOf(instance));
        if (nextStart == NextStart::AsTheKeyringHolds)
            nextStart = kept.isEmpty() ? NextStart::WaitingForKeyring : NextStart::Home;
        m_backend.reset();
        QVERIFY(instance.start());
        if (nextStart == NextStart::WaitingForKeyring) {
            QTRY_VERIFY_WITH_TIMEOUT(instance.shown("keyringWaiting"), kWait);
            QVERIFY(!instance.shown("registerButton"));
            QVERIFY(clickOnceReady(instance, "keyringSessionEndButton"));
            nextStart = NextStart::Registration;
        }
        if (nextStart == NextStart::Home) {
            QTRY_VERIFY_WITH_TIMEOUT(instance.shown("homeScreen"), kWait);
            QTRY_COMPARE_WITH_TIMEOUT(locationIn(instance), "secret_store", kWait);
            const QString token = m_keyring->storedSecrets().value(dataDirOf(instance));
            QVERIFY(!token.isEmpty());
            QVERIFY(kept.isEmpty() || kept == token);
            QCOMPARE(filesHolding(instance.home(), token.toUtf8()), QStringList());
            QVERIFY(acceptedByBackend(token));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(instance.shown("registerButton"), kWait);
            QTRY_VERIFY_WITH_TIMEOUT(!m_keyring->storedSecrets().contains(dataDirOf(instance)), kWait);
            QTRY_COMPARE_WITH_TIMEOUT(locationIn(instance), "preferences", kWait);
            QVERIFY(!instance.shown("homeScreen"));
        }
        if (logOut) {
            // Told again where the kill may have kept it from the backend, and nothing else.
            const bool toldAgain = killedAt == KilledAt::BackendRequest || killedAt == KilledAt::BackendEndedSession;
            if (toldAgain)
                QTRY_COMPARE_WITH_TIMEOUT(
                    presentedWith(loggedOutToken), QStringList { "POST /api/device-auth/logout" }, kWait);
            else
                QCOMPARE(presentedWith(loggedOutToken), QStringList());
            QCOMPARE(filesHolding(instance.home(), loggedOutToken.toUtf8()), QStringList());
            QVERIFY(!acceptedByBackend(loggedOutToken));
        }
        QVERIFY(instance.quit());
    }

    // A log-out cut off while the backend held it: the next starts find the
    // backend down, then answering 503, then up. Each start tells it again
    // until the backend has heard, with the logged-out token and nothing
    // else, and none runs on that token; after that no start tells it again.
    void aCutLogOutIsToldUntilTheBackendHears()
    {
        const QString path = "/api/device-auth/logout";
        DrivenInstance instance("cut-log-out", m_backend);
        const QString loggedOutToken = m_bed.seedRegistered(instance);
        QVERIFY(!loggedOutToken.isEmpty());
        QVERIFY(instance.start());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("homeScreen"), kWait);
        m_backend.post("/holds", QJsonObject { { "path", path }, { "times", 1 } });
        QVERIFY(clickOnceReady(instance, "sidebarLogoutButton"));
        QVERIFY(clickOnceReady(instance, "logoutConfirmButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_backend.requests(path).isEmpty(), kWait);
        QVERIFY(instance.kill());
        // Let go only once the backend has seen the killed client leave: a
        // release that comes first hands the log-out on, as if it had been heard.
        QTRY_VERIFY_WITH_TIMEOUT(m_backend.requests(path).first()["abandoned"].toBool(), kWait);
        m_backend.post("/holds/release", QJsonObject { { "path", path } });
        QVERIFY(acceptedByBackend(loggedOutToken));

        const QString settingsPath = instance.home() + "/config/palimo/settings.json";
        const QByteArray settings = readFile(settingsPath);
        // Starts: the backend down (an address where nothing listens), then 503, then up.
        for (int start = 0; start < 3; ++start) {
            m_backend.reset();
            writeFile(settingsPath,
                start == 0 ? QByteArray(settings).replace(m_backend.serverRoot().toString().toUtf8(), deadServerRoot())
                           : settings);
            if (start == 1)
                m_backend.script({ { "path", path }, { "status", 503 },
                    { "body", QJsonObject { { "success", false }, { "message", "unavailable" } } }, { "times", 1 } });
            QVERIFY(instance.start());
            QTRY_VERIFY_WITH_TIMEOUT(instance.shown("registerButton"), kWait);
            if (start == 0) {
                QTRY_VERIFY_WITH_TIMEOUT(instance.log().contains("登出API请求异常"), kWait);
                QCOMPARE(presentedWith(loggedOutToken), QStringList());
            } else {
                QTRY_COMPARE_WITH_TIMEOUT(presentedWith(loggedOutToken), QStringList { "POST " + path }, kWait);
            }
            const bool heard = start == 2;
            QTRY_COMPARE_WITH_TIMEOUT(loggedOutPlaceIn(instance), heard ? QString() : "secret_store", kWait);
            QCOMPARE(acceptedByBackend(loggedOutToken), !heard);
            // The logged-out token is apart from the session's place, which holds none.
            QVERIFY(!m_keyring->storedSecrets().contains(dataDirOf(instance)));
            QCOMPARE(locationIn(instance), "preferences");
            QVERIFY(!instance.shown("homeScreen"));
            QVERIFY(instance.quit());
        }
        QCOMPARE(m_keyring->storedSecrets().keys().filter(dataDirOf(instance)), QStringList());
        QCOMPARE(filesHolding(instance.home(), loggedOutToken.toUtf8()), QStringList());

        // Heard: the next start tells nothing, and registers anew on a click.
        m_backend.reset();
        QVERIFY(instance.start());
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("registerButton"), kWait);
        QVERIFY(clickOnceReady(instance, "registerButton"));
        QTRY_VERIFY_WITH_TIMEOUT(instance.shown("homeScreen"), kWait);
        QCOMPARE(presentedWith(loggedOutToken), QStringList());
        QVERIFY(instance.quit());
    }
};

QTEST_GUILESS_MAIN(TestInterruptedSessions)
#include "tst_interrupted_sessions.moc"
