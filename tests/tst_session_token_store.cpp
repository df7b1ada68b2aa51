#include "api/device_auth_service.h"
#include "config/delay_scale.h"
#include "storage/preferences_store.h"
#include "storage/session_token_store.h"
#include "support/await_task.h"
#include "support/console_capture.h"
#include "support/dev_backend.h"
#include "support/event_order.h"
#include "support/fake_device_platform.h"
#include "support/fake_secret_store.h"
#include "support/file_scan.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;

namespace {
const QString kKey = QStringLiteral("/data/of/this/installation");
const QString kFallbackLine = QStringLiteral(
    "⚠️ 系统密钥服务无应答，认证令牌保存在偏好设置文件中 (仅本用户可读)");
const QString kMovedLine = QStringLiteral("🔐 认证令牌已移入系统密钥服务");
const QString kListsNothingLine = QStringLiteral("🔒 系统密钥服务未列出认证令牌，等待其解锁或给出令牌");
const QString kLoggedOutKey = SessionTokenStore::loggedOutSecretKey(kKey);
} // namespace

// Where the bearer token lives: only in a secret store that answers, else in
// the preferences file, never longer than the session; and what a start does
// while the store is silent, locked or absent, with the files of this
// version and of earlier ones.
class TestSessionTokenStore : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    FakeDevicePlatform m_platform;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeSecretStore> m_secrets;
    std::unique_ptr<PreferencesStore> m_preferences;
    std::unique_ptr<SessionTokenStore> m_tokens;

    QString preferencesFile() const { return m_dir->filePath("prefs.sqlite"); }
    // The preferences and the token store as the next start has them; the
    // secret store stays, with whatever it has not answered yet.
    void restart()
    {
        m_tokens.reset();
        m_preferences.reset();
        m_preferences = std::make_unique<PreferencesStore>(preferencesFile());
        m_tokens = std::make_unique<SessionTokenStore>(*m_preferences, m_secrets.get(), kKey);
    }
    DeviceAuthService auth()
    {
        return DeviceAuthService(
            m_backend.apiBase(), *m_preferences, m_platform, systemClock(), HttpClient(), m_tokens.get());
    }
    QString registerForReal()
    {
        const RegistrationResult result = awaitTask(auth().registerDevice());
        if (!result)
            qWarning() << result.errorMessage();
        return result ? result.value().json().value("token").toString() : QString();
    }
    // The service on an address where nothing listens, as a backend that is down.
    DeviceAuthService authWithBackendDown()
    {
        return DeviceAuthService(
            QUrl("http://127.0.0.1:9/api"), *m_preferences, m_platform, systemClock(), HttpClient(), m_tokens.get());
    }
    std::optional<QString> token() const { return m_preferences->getString("auth_token"); }
    QString location() const { return m_preferences->getString("auth_token_location").value_or(QString()); }
    QString loggedOutPlace() const { return m_preferences->getString("logged_out_token_location").value_or(QString()); }
    // The log-out requests the backend had since its last reset: the token of each.
    QStringList loggedOutAtBackend() const
    {
        QStringList tokens;
        for (const QJsonValue &request : m_backend.requests("/api/device-auth/logout"))
            tokens.append(request["headers"]["authorization"].toString().remove("Bearer "));
        return tokens;
    }
    bool acceptedByBackend(const QString &token) const { return profileStatus(token) == 200; }
    int profileStatus(const QString &token) const
    {
        HttpRequest request;
        request.method = "GET";
        request.url = m_backend.apiBase().toString() + "/device-auth/profile";
        request.headers = { { "Authorization", "Bearer " + token.toUtf8() } };
        request.timeout = DevBackend::testRequestLimit();
        return QCoro::waitFor(HttpClient().send(std::move(request))).status;
    }
    QStringList filesHoldingToken(const QString &token) { return filesHolding(m_dir->path(), token.toUtf8()); }

private slots:
    void initTestCase()
    {
        // The desktop store is asked on a bus that does not exist, whatever session this runs in.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QDir::temp().filePath("no-session-bus-here").toUtf8());
        QVERIFY(m_backend.start());
    }

    void init()
    {
        // The waits of the token store (5 s, 1 s) become 50 ms and 10 ms.
        DelayScale::setFactorForTesting(0.01);
        m_backend.reset();
        m_backend.post("/reset", QJsonObject { { "state", true } });
        m_dir = std::make_unique<QTemporaryDir>();
        m_secrets = std::make_unique<FakeSecretStore>();
        restart();
    }

    void cleanup()
    {
        m_tokens.reset();
        m_secrets.reset();
        m_preferences.reset();
        DelayScale::setFactorForTesting(1);
    }

    void aRegisteredTokenLivesInTheStoreForTheSession()
    {
        // The registration's requests within their real limits.
        DelayScale::setFactorForTesting(1);
        const QString token = registerForReal();
        QVERIFY(!token.isEmpty());
        QCOMPARE(m_secrets->secrets.value(kKey), token);
        QCOMPARE(location(), "secret_store");
        QVERIFY(auth().isLoggedIn());
        QCOMPARE(filesHoldingToken(token), QStringList());

        restart();
        QVERIFY(!auth().isLoggedIn());
        QCoro::waitFor(auth().storedSessionRead());
        QCOMPARE(auth().getAuthToken(), std::optional<QString>(token));
        QCOMPARE(filesHoldingToken(token), QStringList());

        QCoro::waitFor(auth().performLogoutCleanup());
        QVERIFY(!auth().isLoggedIn());
        QVERIFY(m_secrets->secrets.isEmpty());
        QCOMPARE(location(), "preferences");
        // The next start knows the store holds nothing of this device, and does not ask it.
        restart();
        m_secrets->asked.clear();
        QCoro::waitFor(auth().storedSessionRead());
        QVERIFY(!auth().isLoggedIn());
        QCOMPARE(m_secrets->asked, QStringList());
    }

    void aRefusedRegistrationKeepsNoToken()
    {
        DelayScale::setFactorForTesting(1);
        QVERIFY(!registerForReal().isEmpty());
        m_backend.script({ { "path", "/api/device-auth/register" }, { "status", 200 },
            { "body", QJsonObject { { "success", false }, { "token", "REFUSED-TOKEN" } } }, { "times", 1 } });

        QVERIFY(!awaitTask(auth().registerDevice()));
        QVERIFY(m_secrets->secrets.isEmpty());
        QVERIFY(!auth().isLoggedIn());
        QCOMPARE(filesHoldingToken("REFUSED-TOKEN"), QStringList());
    }

    // Files of earlier versions: a token they keep in the preferences is the
    // session at once and moves into the store; an entry in the store is the
    // session only beside a server record of this device.
    void earlierVersionsKeepTheirSession_data()
    {
        QTest::addColumn<QString>("inFile");
        QTest::addColumn<QString>("inStore");
        QTest::addColumn<bool>("serverRecord");
        QTest::addColumn<QString>("session");
        QTest::newRow("a token in the preferences") << "older-token" << QString() << true << "older-token";
        QTest::newRow("an entry beside a server record") << QString() << "older-token" << true << "older-token";
        QTest::newRow("an entry of a deleted data folder") << QString() << "stale-token" << false << QString();
    }

    void earlierVersionsKeepTheirSession()
    {
        QFETCH(QString, inFile);
        QFETCH(QString, inStore);
        QFETCH(bool, serverRecord);
        QFETCH(QString, session);
        if (!inFile.isEmpty())
            m_preferences->setString("auth_token", inFile);
        if (!inStore.isEmpty())
            m_secrets->secrets.insert(kKey, inStore);
        if (serverRecord)
            m_preferences->setString("server_device_data", R"({"id":"server-1"})");
        restart();
        ConsoleCapture console;

        m_tokens->load();
        if (!inFile.isEmpty())
            QVERIFY(m_tokens->isRead());
        QTRY_VERIFY(m_tokens->isRead());
        QCOMPARE(token().value_or(QString()), session);
        if (session.isEmpty()) {
            QTRY_VERIFY(m_secrets->secrets.isEmpty());
            QCOMPARE(location(), "preferences");
        } else {
            QTRY_COMPARE(location(), "secret_store");
            QCOMPARE(m_secrets->secrets.value(kKey), session);
            QCOMPARE(filesHoldingToken(session), QStringList());
        }
        QCOMPARE(console.lines.count(kMovedLine), inFile.isEmpty() ? 0 : 1);

        // The next start finds the session where this one left it.
        restart();
        QCoro::waitFor(m_tokens->untilRead());
        QCOMPARE(token().value_or(QString()), session);
        QCOMPARE(console.lines.count(kMovedLine), inFile.isEmpty() ? 0 : 1);
    }

    // Where the preferences say the token lives in the secret store, the start
    // waits for the store, however it keeps the token back, and goes on when
    // it gives it; the window says so meanwhile.
    void aTokenInTheSecretStoreIsWaitedFor_data()
    {
        QTest::addColumn<FakeSecretStore::Mode>("mode");
        QTest::newRow("locked") << FakeSecretStore::Mode::Locked;
        QTest::newRow("silent") << FakeSecretStore::Mode::Silent;
        QTest::newRow("no store on the bus") << FakeSecretStore::Mode::Refuses;
    }

    void aTokenInTheSecretStoreIsWaitedFor()
    {
        QFETCH(FakeSecretStore::Mode, mode);
        m_secrets->secrets.insert(kKey, "kept-token");
        m_preferences->setString("auth_token_location", "secret_store");
        m_secrets->mode = mode;
        restart();

        m_tokens->load();
        QTRY_VERIFY(m_tokens->isWaitingForSecretStore());
        QCOMPARE(m_tokens->isAskingSecretStore(), mode == FakeSecretStore::Mode::Silent);
        QVERIFY(!m_tokens->isRead());
        QVERIFY(!token());
        QCOMPARE(location(), "secret_store");

        const qsizetype asked = m_secrets->asked.size();
        m_tokens->retry(); // asks again unless the question is still open
        QCOMPARE(m_secrets->asked.size(), asked + (mode == FakeSecretStore::Mode::Silent ? 0 : 1));
        m_secrets->mode = FakeSecretStore::Mode::Answers;
        if (mode == FakeSecretStore::Mode::Silent)
            m_secrets->release();
        else
            m_tokens->retry();
        QTRY_VERIFY(m_tokens->isRead());
        QVERIFY(!m_tokens->isWaitingForSecretStore());
        QCOMPARE(token(), std::optional<QString>("kept-token"));
        QCOMPARE(filesHoldingToken("kept-token"), QStringList());
    }

    // While the store keeps the token back it is asked again now and then,
    // without its prompt, and one question at a time: an unlock made
    // elsewhere, or a store that goes on again, is noticed with no retry.
    void anUnlockElsewhereIsNoticedWithoutAPrompt_data()
    {
        QTest::addColumn<FakeSecretStore::Mode>("mode");
        QTest::addColumn<bool>("hangsLater");
        QTest::newRow("locked") << FakeSecretStore::Mode::Locked << false;
        QTest::newRow("no store on the bus") << FakeSecretStore::Mode::Refuses << false;
        QTest::newRow("hung after its first answer") << FakeSecretStore::Mode::Refuses << true;
    }

    void anUnlockElsewhereIsNoticedWithoutAPrompt()
    {
        QFETCH(FakeSecretStore::Mode, mode);
        QFETCH(bool, hangsLater);
        m_secrets->secrets.insert(kKey, "kept-token");
        m_preferences->setString("auth_token_location", "secret_store");
        m_secrets->mode = mode;
        restart();
        ConsoleCapture console;

        m_tokens->load();
        QTRY_VERIFY(m_tokens->isWaitingForSecretStore());
        if (hangsLater)
            m_secrets->mode = FakeSecretStore::Mode::Silent;
        QTRY_VERIFY(m_secrets->asked.count("quiet read") >= 2 || m_secrets->waiting > 0);
        EventOrder::waitPastTimers(3 * DelayScale::scaled(SessionTokenStore::kQuietCheckInterval));
        QCOMPARE(m_secrets->asked.count("read"), 1);
        QVERIFY(!m_tokens->isAskingSecretStore());
        if (hangsLater)
            QCOMPARE(m_secrets->waiting, 1); // no question piles up behind the open one
        const QString why = mode == FakeSecretStore::Mode::Locked
            ? "🔒 系统密钥服务已锁定，解锁后才能读取认证令牌"
            : "⚠️ 系统密钥服务无应答，无法读取认证令牌";
        QCOMPARE(console.lines.count(why), 1);

        m_secrets->mode = FakeSecretStore::Mode::Answers;
        m_secrets->release();
        QTRY_VERIFY(m_tokens->isRead());
        QCOMPARE(token(), std::optional<QString>("kept-token"));
        QCOMPARE(m_secrets->asked.count("read"), 1);
        QCOMPARE(location(), "secret_store");
    }

    // A retry while a quiet question is open raises the prompt once that one
    // has found nothing; it neither waits in vain nor asks twice at once.
    void aRetryDuringAQuietQuestionAsksWithThePromptAfterIt()
    {
        m_secrets->secrets.insert(kKey, "kept-token");
        m_preferences->setString("auth_token_location", "secret_store");
        m_secrets->mode = FakeSecretStore::Mode::Refuses;
        restart();
        m_tokens->load();
        QTRY_VERIFY(m_tokens->isWaitingForSecretStore());
        m_secrets->mode = FakeSecretStore::Mode::Silent;
        QTRY_COMPARE(m_secrets->waiting, 1);
        QCOMPARE(m_secrets->asked.last(), "quiet read");

        const qsizetype open = m_secrets->asked.size() - 1;
        m_tokens->retry();
        QVERIFY(m_tokens->isAskingSecretStore());
        QCOMPARE(m_secrets->waiting, 1);
        m_secrets->mode = FakeSecretStore::Mode::Locked;
        m_secrets->release();
        QTRY_VERIFY(!m_tokens->isAskingSecretStore());
        QCOMPARE(m_secrets->asked.mid(open, 2), (QStringList { "quiet read", "read" }));
        QVERIFY(m_tokens->isWaitingForSecretStore());
    }

    // A store that lists nothing (locked, a prompt dismissed, written through
    // another interface) keeps the start waiting where the preferences place
    // the token in it; asked quietly again and again, it gives the token in
    // the end, and the session goes on.
    void aStoreThatListsNothingIsWaitedFor_data()
    {
        QTest::addColumn<QString>("place");
        QTest::newRow("in the store") << "secret_store";
        QTest::newRow("on its way there beside its record") << "secret_store_writing";
    }

    void aStoreThatListsNothingIsWaitedFor()
    {
        QFETCH(QString, place);
        m_secrets->secrets.insert(kKey, "kept-token");
        m_secrets->listsNothing = true;
        m_preferences->setString("auth_token_location", place);
        m_preferences->setString("server_device_data", R"({"id":"server-1"})");
        restart();
        ConsoleCapture console;

        m_tokens->load();
        QTRY_VERIFY(m_tokens->isWaitingForSecretStore());
        QTRY_VERIFY(m_secrets->asked.count("quiet read") >= 2);
        QVERIFY(!m_tokens->isRead());
        QVERIFY(!token());
        QCOMPARE(location(), place);
        QCOMPARE(console.lines.count(kListsNothingLine), 1);

        m_secrets->listsNothing = false;
        QTRY_VERIFY(m_tokens->isRead());
        QCOMPARE(token(), std::optional<QString>("kept-token"));
        QCOMPARE(location(), "secret_store");
        QCOMPARE(m_secrets->asked.count("read"), 1);
    }

    // The person's way out of the wait: the session ends with no prompt, its
    // entry is never the session's again, and it is told to the backend and
    // removed once the store gives it quietly (here at the next start).
    void theWayOutEndsTheStoredSession_data()
    {
        QTest::addColumn<FakeSecretStore::Mode>("mode");
        QTest::addColumn<bool>("listsNothing");
        QTest::addColumn<bool>("inStore");
        QTest::newRow("the entry gone") << FakeSecretStore::Mode::Answers << false << false;
        QTest::newRow("the entry listed nowhere") << FakeSecretStore::Mode::Answers << true << true;
        QTest::newRow("the store locked") << FakeSecretStore::Mode::Locked << false << true;
    }

    void theWayOutEndsTheStoredSession()
    {
        QFETCH(FakeSecretStore::Mode, mode);
        QFETCH(bool, listsNothing);
        QFETCH(bool, inStore);
        DelayScale::setFactorForTesting(1);
        const QString given = registerForReal();
        QVERIFY(!given.isEmpty());
        if (!inStore)
            m_secrets->secrets.clear();
        m_secrets->mode = mode;
        m_secrets->listsNothing = listsNothing;
        DelayScale::setFactorForTesting(0.01);
        restart();
        m_secrets->asked.clear();

        m_tokens->load();
        QTRY_VERIFY(m_tokens->isWaitingForSecretStore());
        m_tokens->endStoredSession();
        QVERIFY(m_tokens->isRead());
        QVERIFY(!m_tokens->isWaitingForSecretStore());
        QVERIFY(!token());
        QCoro::waitFor(auth().tellPendingLogout());
        // No prompt after the one of the start, and the entry is not the session's.
        QCOMPARE(m_secrets->asked.count("read"), 1);
        const bool readable = mode == FakeSecretStore::Mode::Answers && !listsNothing;
        QTRY_COMPARE(location(), readable || !inStore || listsNothing ? "preferences" : "void");
        QVERIFY(!m_secrets->secrets.contains(kKey) || !readable);

        // The next start, the store answering: no session, the entry told and gone.
        DelayScale::setFactorForTesting(1);
        m_secrets->mode = FakeSecretStore::Mode::Answers;
        m_secrets->listsNothing = false;
        restart();
        QCoro::waitFor(auth().storedSessionRead());
        QVERIFY(!auth().isLoggedIn());
        QCoro::waitFor(auth().tellPendingLogout());
        QTRY_COMPARE(location(), "preferences");
        QCOMPARE(m_secrets->asked.count("read"), 1);
        if (mode == FakeSecretStore::Mode::Locked) {
            QCOMPARE(loggedOutAtBackend(), QStringList { given });
            QVERIFY(!acceptedByBackend(given));
        } else {
            // An entry that no quiet question finds cannot be told: it is only removed.
            QCOMPARE(loggedOutAtBackend(), QStringList());
        }
        QTRY_COMPARE(loggedOutPlace(), QString());
        QVERIFY(!m_secrets->secrets.contains(kLoggedOutKey));
        QVERIFY(!m_secrets->secrets.contains(kKey) || listsNothing);
        QCOMPARE(filesHoldingToken(given), QStringList());
    }

    // A write the store reports done but does not keep counts as refused: the
    // token stays in the file, and moves in at a later start, checked the
    // same way.
    void aWriteTheStoreDidNotKeepLeavesTheTokenInTheFile_data()
    {
        QTest::addColumn<QString>("heldBefore");
        QTest::newRow("an older token kept") << "revoked-token";
        QTest::newRow("nothing kept") << QString();
    }

    void aWriteTheStoreDidNotKeepLeavesTheTokenInTheFile()
    {
        QFETCH(QString, heldBefore);
        if (!heldBefore.isEmpty()) {
            m_secrets->secrets.insert(kKey, heldBefore);
            m_preferences->setString("auth_token_location", "secret_store");
        }
        m_secrets->keepsOldOnWrite = true;
        restart();
        QCoro::waitFor(m_tokens->untilRead());
        ConsoleCapture console;

        QVERIFY(QCoro::waitFor(m_tokens->store("new-token")));
        QCOMPARE(token(), std::optional<QString>("new-token"));
        QCOMPARE(location(), "preferences");
        QVERIFY(!filesHoldingToken("new-token").isEmpty());
        QCOMPARE(console.lines.count(kFallbackLine), 1);

        // A start while the store still keeps the old one: the file's token is the session.
        restart();
        QCoro::waitFor(m_tokens->untilRead());
        QCOMPARE(token(), std::optional<QString>("new-token"));
        QTRY_COMPARE(m_secrets->asked.count("write"), 2);
        QCOMPARE(location(), "preferences");
        QVERIFY(!filesHoldingToken("new-token").isEmpty());

        // The store keeps what it is given again: the token moves in.
        m_secrets->keepsOldOnWrite = false;
        restart();
        QCoro::waitFor(m_tokens->untilRead());
        QCOMPARE(token(), std::optional<QString>("new-token"));
        QTRY_COMPARE(location(), "secret_store");
        QCOMPARE(m_secrets->secrets.value(kKey), "new-token");
        QCOMPARE(filesHoldingToken("new-token"), QStringList());
    }

    // A log-out the backend did not hear is told at every start until it
    // answers with success, or says it knows the token no more; the token
    // meanwhile is never the session's, and it lives in the store where one
    // answers, else in the file.
    void aLogOutIsToldUntilTheBackendHearsIt_data()
    {
        QTest::addColumn<FakeSecretStore::Mode>("mode");
        QTest::addColumn<int>("heardWith");
        QTest::addColumn<QString>("keptIn");
        QTest::newRow("kept in the store, heard") << FakeSecretStore::Mode::Answers << 200 << "secret_store";
        QTest::newRow("kept in the file, heard") << FakeSecretStore::Mode::Refuses << 200 << "preferences";
        QTest::newRow("kept in the store, token unknown") << FakeSecretStore::Mode::Answers << 401 << "secret_store";
    }

    void aLogOutIsToldUntilTheBackendHearsIt()
    {
        QFETCH(FakeSecretStore::Mode, mode);
        QFETCH(int, heardWith);
        QFETCH(QString, keptIn);
        DelayScale::setFactorForTesting(1);
        const QString ended = registerForReal();
        QVERIFY(!ended.isEmpty());
        m_secrets->mode = mode;

        // The person's log-out, the backend down: it ends on the device at once.
        QVERIFY(!QCoro::waitFor(authWithBackendDown().logout()).success());
        QCoro::waitFor(auth().performLogoutCleanup());
        QVERIFY(!auth().isLoggedIn());
        QCOMPARE(loggedOutPlace(), keptIn);
        QCOMPARE(m_secrets->secrets.value(kLoggedOutKey), keptIn == "secret_store" ? ended : QString());
        QCOMPARE(filesHoldingToken(ended).isEmpty(), keptIn == "secret_store");

        // Each start tells it: down, then 503, then up.
        const QList<int> answers { 0, 503, heardWith };
        for (qsizetype start = 0; start < answers.size(); ++start) {
            restart();
            m_backend.reset();
            if (answers[start] == 503 || answers[start] == 401)
                m_backend.script({ { "path", "/api/device-auth/logout" }, { "status", answers[start] },
                    { "body", QJsonObject { { "success", false } } }, { "times", 1 } });
            QCoro::waitFor(auth().storedSessionRead());
            QVERIFY(!auth().isLoggedIn());
            if (answers[start] == 0)
                QCoro::waitFor(authWithBackendDown().tellPendingLogout());
            else
                QCoro::waitFor(auth().tellPendingLogout());
            QCOMPARE(loggedOutAtBackend(), answers[start] == 0 ? QStringList() : QStringList { ended });
            const bool heard = start == answers.size() - 1;
            QCOMPARE(loggedOutPlace(), heard ? QString() : keptIn);
            QCOMPARE(acceptedByBackend(ended), heardWith == 401 || !heard);
        }
        QVERIFY(!m_secrets->secrets.contains(kLoggedOutKey));
        QCOMPARE(filesHoldingToken(ended), QStringList());

        // Heard: no later start tells it again.
        restart();
        m_backend.reset();
        QCoro::waitFor(auth().tellPendingLogout());
        QCOMPARE(loggedOutAtBackend(), QStringList());
    }

    // A registration while a log-out waits to be told keeps both apart: the
    // new token is the session's, the old one is told and never used.
    void aRegistrationKeepsAPendingLogOutApart_data()
    {
        QTest::addColumn<bool>("underTheSessionKey");
        QTest::newRow("kept apart at the log-out") << false;
        QTest::newRow("still under the session's key, the store locked") << true;
    }

    void aRegistrationKeepsAPendingLogOutApart()
    {
        QFETCH(bool, underTheSessionKey);
        DelayScale::setFactorForTesting(1);
        const QString ended = registerForReal();
        QVERIFY(!ended.isEmpty());
        if (underTheSessionKey) {
            // A run killed in the middle of the log-out; the next start finds the store locked.
            m_preferences->setString("auth_token_location", "logging_out");
            m_secrets->mode = FakeSecretStore::Mode::Locked;
        } else {
            QCoro::waitFor(authWithBackendDown().logout());
            QCoro::waitFor(auth().performLogoutCleanup());
        }
        restart();
        QCoro::waitFor(auth().storedSessionRead());
        QVERIFY(!auth().isLoggedIn());

        const QString fresh = registerForReal();
        QVERIFY(!fresh.isEmpty());
        QCOMPARE(token(), std::optional<QString>(fresh));
        QCOMPARE(m_secrets->secrets.value(underTheSessionKey ? kKey : kLoggedOutKey), ended);
        QCOMPARE(m_secrets->asked.count("read"), 0);

        m_secrets->mode = FakeSecretStore::Mode::Answers;
        restart();
        m_backend.reset();
        QCoro::waitFor(auth().storedSessionRead());
        QCOMPARE(auth().getAuthToken(), std::optional<QString>(fresh));
        QCoro::waitFor(auth().tellPendingLogout());
        QCOMPARE(loggedOutAtBackend(), QStringList { ended });
        QTRY_COMPARE(location(), "secret_store");
        QCOMPARE(m_secrets->secrets.value(kKey), fresh);
        QVERIFY(!m_secrets->secrets.contains(kLoggedOutKey));
        QCOMPARE(loggedOutPlace(), QString());
        QVERIFY(acceptedByBackend(fresh));
        QVERIFY(!acceptedByBackend(ended));
    }

    // An earlier version's entry beside its server record may be there or
    // not: a store that does not answer within the bound is read at the next
    // start, and a late answer is kept for it.
    void anEarlierVersionsEntryIsReadAtTheNextStartAfterSilence()
    {
        m_secrets->secrets.insert(kKey, "older-token");
        m_preferences->setString("server_device_data", R"({"id":"server-1"})");
        m_secrets->mode = FakeSecretStore::Mode::Silent;
        restart();
        QCoro::waitFor(m_tokens->untilRead());
        QVERIFY(!token());

        m_secrets->mode = FakeSecretStore::Mode::Answers;
        m_secrets->release();
        QTRY_COMPARE(location(), "secret_store");
        QVERIFY(!token());
        restart();
        QCoro::waitFor(m_tokens->untilRead());
        QCOMPARE(token(), std::optional<QString>("older-token"));
    }

    void withoutAnAnswerThePreferencesKeepTheToken_data()
    {
        QTest::addColumn<FakeSecretStore::Mode>("mode");
        QTest::newRow("no store") << FakeSecretStore::Mode::Refuses;
        QTest::newRow("a silent store") << FakeSecretStore::Mode::Silent;
    }

    void withoutAnAnswerThePreferencesKeepTheToken()
    {
        QFETCH(FakeSecretStore::Mode, mode);
        m_secrets->mode = mode;
        m_preferences->setString("auth_token", "kept-token");
        restart();
        ConsoleCapture console;

        // Read at once from the file; the move into the store is tried behind.
        m_tokens->load();
        QVERIFY(m_tokens->isRead());
        QCOMPARE(token(), std::optional<QString>("kept-token"));
        QTRY_COMPARE(console.lines.count(kFallbackLine), 1);
        QVERIFY(!filesHoldingToken("kept-token").isEmpty());

        // A new token now goes to the preferences too, after the bounded wait;
        // the line is logged once.
        QElapsedTimer started;
        started.start();
        QVERIFY(QCoro::waitFor(m_tokens->store("new-token")));
        if (mode == FakeSecretStore::Mode::Silent) {
            // The bound is a coarse timer, which may fire up to 5 % early.
            const auto wait = DelayScale::scaled(SessionTokenStore::kSecretStoreWait);
            QVERIFY2(std::chrono::milliseconds(started.elapsed()) >= wait * 9 / 10,
                qPrintable(QString::number(started.elapsed())));
        }
        QCOMPARE(token(), std::optional<QString>("new-token"));
        QVERIFY(!filesHoldingToken("new-token").isEmpty());
        QCOMPARE(console.lines.count(kFallbackLine), 1);
        // Said where the token is, with nothing that failed on the way.
        QCOMPARE(location(), "preferences");
        QCOMPARE(console.lines.filter("[ERROR]"), QStringList());

        QVERIFY(QCoro::waitFor(m_tokens->remove()));
        QVERIFY(!token());
        QCOMPARE(filesHoldingToken("new-token"), QStringList());
    }

    // A first-use prompt answered after the bound: the token moves into the
    // store then, and out of the file, in the same run.
    void aLateWriteMovesTheTokenOutOfTheFile()
    {
        m_secrets->mode = FakeSecretStore::Mode::Silent;
        m_tokens->load();
        ConsoleCapture console;
        QVERIFY(QCoro::waitFor(m_tokens->store("late-token")));
        QVERIFY(!filesHoldingToken("late-token").isEmpty());
        QCOMPARE(location(), "preferences");

        m_secrets->mode = FakeSecretStore::Mode::Answers;
        m_secrets->release();
        QTRY_COMPARE(location(), "secret_store");
        QCOMPARE(m_secrets->secrets.value(kKey), QString("late-token"));
        QCOMPARE(token(), std::optional<QString>("late-token"));
        QCOMPARE(filesHoldingToken("late-token"), QStringList());
        QCOMPARE(console.lines.count(kMovedLine), 1);
    }

    // A write still unanswered when the person logs out lands in the store
    // late; the removal asked after it takes it out again.
    void aLateWriteAfterALogOutIsRemoved()
    {
        m_preferences->setString("auth_token_location", "preferences");
        m_secrets->mode = FakeSecretStore::Mode::Silent;
        m_tokens->load();
        QVERIFY(QCoro::waitFor(m_tokens->store("ended-token")));
        QVERIFY(QCoro::waitFor(m_tokens->remove()));
        QCOMPARE(location(), "void");
        QVERIFY(!token());

        m_secrets->mode = FakeSecretStore::Mode::Answers;
        m_secrets->release();
        QTRY_COMPARE(m_secrets->asked, (QStringList { "write", "quiet read", "remove" }));
        QTRY_COMPARE(location(), "preferences");
        QVERIFY(m_secrets->secrets.isEmpty());
        QVERIFY(!token());
        QCOMPARE(filesHoldingToken("ended-token"), QStringList());
    }

    // A log-out ends the session on this device whatever the store does; a
    // token the store could not remove is void, and the next start removes it
    // before it asks the store anything else.
    void aLogOutEndsTheSessionForGood_data()
    {
        QTest::addColumn<FakeSecretStore::Mode>("mode");
        QTest::newRow("the store answers") << FakeSecretStore::Mode::Answers;
        QTest::newRow("the store is locked") << FakeSecretStore::Mode::Locked;
        QTest::newRow("the store hangs") << FakeSecretStore::Mode::Silent;
    }

    void aLogOutEndsTheSessionForGood()
    {
        QFETCH(FakeSecretStore::Mode, mode);
        m_secrets->secrets.insert(kKey, "ended-token");
        m_preferences->setString("auth_token_location", "secret_store");
        m_preferences->setString("server_device_data", R"({"id":"server-1"})");
        restart();
        QCoro::waitFor(auth().storedSessionRead());
        QVERIFY(auth().isLoggedIn());

        m_secrets->mode = mode;
        QCoro::waitFor(auth().performLogoutCleanup());
        QVERIFY(!auth().isLoggedIn());
        const bool removed = mode == FakeSecretStore::Mode::Answers;
        QCOMPARE(m_secrets->secrets.isEmpty(), removed);
        QCOMPARE(location(), removed ? "preferences" : "void");
        QCOMPARE(filesHoldingToken("ended-token"), QStringList());

        // The next start, with the store answering again.
        m_secrets->mode = FakeSecretStore::Mode::Answers;
        restart();
        m_secrets->asked.clear();
        QCoro::waitFor(auth().storedSessionRead());
        QVERIFY(!auth().isLoggedIn());
        QVERIFY(!m_secrets->asked.contains("read"));
        QCOMPARE(m_secrets->asked, removed ? QStringList() : QStringList { "remove" });
        QTRY_COMPARE(location(), "preferences");
        QVERIFY(m_secrets->secrets.isEmpty());
    }

    // A start after a run that was killed with the token on its way into the
    // store, or in the middle of a log-out: the token that went is the
    // session's; the one of a log-out never is, leaves the session's place
    // and is told to the backend (read out of the store quietly, so a locked
    // store keeps it for a later start). A write cut short that the store
    // never took is waited for (aStoreThatListsNothingIsWaitedFor).
    void aStartFinishesWhatAKilledRunLeft_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("inFile");
        QTest::addColumn<QString>("inStore");
        QTest::addColumn<FakeSecretStore::Mode>("mode");
        QTest::addColumn<QString>("session");
        QTest::addColumn<QString>("toldBackend");
        QTest::addColumn<QString>("placeAfter");
        const auto answers = FakeSecretStore::Mode::Answers;
        QTest::newRow("a write the store took") << "secret_store_writing" << QString() << "new-token" << answers
                                                << "new-token" << QString() << "secret_store";
        QTest::newRow("a log-out, the token in the store")
            << "logging_out" << QString() << "ended-token" << answers << QString() << "ended-token"
            << "preferences";
        QTest::newRow("a log-out, the token in the file") << "logging_out"
                                                          << "ended-token"
                                                          << "older-token" << answers << QString() << "ended-token"
                                                          << "preferences";
        QTest::newRow("a log-out, the store locked")
            << "logging_out" << QString() << "ended-token" << FakeSecretStore::Mode::Locked << QString() << QString()
            << "void";
    }

    void aStartFinishesWhatAKilledRunLeft()
    {
        QFETCH(QString, place);
        QFETCH(QString, inFile);
        QFETCH(QString, inStore);
        QFETCH(FakeSecretStore::Mode, mode);
        QFETCH(QString, session);
        QFETCH(QString, toldBackend);
        QFETCH(QString, placeAfter);
        m_preferences->setString("auth_token_location", place);
        m_preferences->setString("server_device_data", R"({"id":"server-1"})");
        if (!inFile.isEmpty())
            m_preferences->setString("auth_token", inFile);
        if (!inStore.isEmpty())
            m_secrets->secrets.insert(kKey, inStore);
        m_secrets->mode = mode;
        restart();

        QCoro::waitFor(auth().storedSessionRead());
        QCOMPARE(token().value_or(QString()), session);
        QCoro::waitFor(auth().tellPendingLogout());
        const QJsonArray logOuts = m_backend.requests("/api/device-auth/logout");
        QCOMPARE(logOuts.size(), toldBackend.isEmpty() ? 0 : 1);
        if (!toldBackend.isEmpty())
            QCOMPARE(logOuts[0]["headers"]["authorization"].toString(), "Bearer " + toldBackend);
        QTRY_COMPARE(location(), placeAfter);
        const bool kept = !session.isEmpty() || mode == FakeSecretStore::Mode::Locked;
        QCOMPARE(m_secrets->secrets.contains(kKey), kept);
        if (!inFile.isEmpty())
            QCOMPARE(filesHoldingToken(inFile), QStringList());

        // Gone once told; and the next start has what this one left.
        QCOMPARE(QCoro::waitFor(m_tokens->loggedOutToken()), std::optional<QString>());
        m_secrets->mode = FakeSecretStore::Mode::Answers;
        restart();
        QCoro::waitFor(auth().storedSessionRead());
        QCOMPARE(token().value_or(QString()), session);
    }

    // The desktop's own store, where no session bus exists: it answers at once.
    void theDesktopStoreWithoutABusAnswersAtOnce()
    {
        m_preferences->setString("auth_token", "kept-token");
        SessionTokenStore desktop(*m_preferences, &SecretStore::desktop(), kKey);
        ConsoleCapture console;
        desktop.load();
        QVERIFY(desktop.isRead());
        QTRY_COMPARE(console.lines.count(kFallbackLine), 1);
        QCOMPARE(token(), std::optional<QString>("kept-token"));
        QVERIFY(!filesHoldingToken("kept-token").isEmpty());

        // Where the token lives in the store, the start waits for one that
        // answers, and the file holds no token to speak of.
        QVERIFY(m_preferences->erase("auth_token"));
        QVERIFY(m_preferences->setString("auth_token_location", "secret_store"));
        SessionTokenStore waiting(*m_preferences, &SecretStore::desktop(), kKey);
        waiting.load();
        QTRY_VERIFY(waiting.isWaitingForSecretStore() && !waiting.isAskingSecretStore());
        QVERIFY(!waiting.isRead());
        QCOMPARE(location(), "secret_store");
        QCOMPARE(console.lines.count(kFallbackLine), 1);
    }
};

QTEST_GUILESS_MAIN(TestSessionTokenStore)
#include "tst_session_token_store.moc"
