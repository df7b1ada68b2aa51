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
const QString kEndedLine
    = QStringLiteral("⚠️ 系统密钥服务中没有本设备的认证令牌，会话已结束");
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
    std::optional<QString> token() const { return m_preferences->getString("auth_token"); }
    QString location() const { return m_preferences->getString("auth_token_location").value_or(QString()); }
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

    // Only the store's own word that it holds nothing ends the session.
    void aStoreWithoutTheTokenEndsTheSession()
    {
        m_preferences->setString("auth_token_location", "secret_store");
        restart();
        ConsoleCapture console;
        QCoro::waitFor(m_tokens->untilRead());
        QVERIFY(!token());
        QCOMPARE(console.lines.count(kEndedLine), 1);
        QCOMPARE(location(), "preferences");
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
        QTRY_COMPARE(m_secrets->asked, (QStringList { "write", "remove" }));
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
    // session's; the one of a log-out never is, leaves the file and the
    // store, and is handed out once to tell the backend.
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
        QTest::newRow("a write the store never took")
            << "secret_store_writing" << QString() << QString() << answers << QString() << QString() << "preferences";
        QTest::newRow("a log-out, the token in the store")
            << "logging_out" << QString() << "ended-token" << answers << QString() << "ended-token"
            << "preferences";
        QTest::newRow("a log-out, the token in the file") << "logging_out"
                                                          << "ended-token"
                                                          << "older-token" << answers << QString() << "ended-token"
                                                          << "preferences";
        QTest::newRow("a log-out, the store locked")
            << "logging_out" << QString() << "ended-token" << FakeSecretStore::Mode::Locked << QString() << QString()
            << "logging_out";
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
        QCoro::waitFor(auth().finishInterruptedLogout());
        const QJsonArray logOuts = m_backend.requests("/api/device-auth/logout");
        QCOMPARE(logOuts.size(), toldBackend.isEmpty() ? 0 : 1);
        if (!toldBackend.isEmpty())
            QCOMPARE(logOuts[0]["headers"]["authorization"].toString(), "Bearer " + toldBackend);
        QTRY_COMPARE(location(), placeAfter);
        const bool kept = !session.isEmpty() || mode == FakeSecretStore::Mode::Locked;
        QCOMPARE(m_secrets->secrets.contains(kKey), kept);
        if (!inFile.isEmpty())
            QCOMPARE(filesHoldingToken(inFile), QStringList());

        // Handed out once; and the next start has what this one left.
        QCOMPARE(QCoro::waitFor(m_tokens->takeLoggedOutToken()), std::optional<QString>());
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
