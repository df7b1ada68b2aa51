#include "api/device_auth_service.h"
#include "config/delay_scale.h"
#include "platform/secret_store.h"
#include "storage/preferences_store.h"
#include "storage/session_token_store.h"
#include "support/await_task.h"
#include "support/console_capture.h"
#include "support/dev_backend.h"
#include "support/fake_device_platform.h"
#include "support/file_scan.h"

#include <QCoroSignal>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;

namespace {
const QString kKey = QStringLiteral("/data/of/this/installation");

// A secret store in memory that answers, refuses at once (as a desktop
// without one does), or stays silent until it is destroyed.
class FakeSecretStore : public QObject, public SecretStore
{
    Q_OBJECT

public:
    enum class Mode { Answers, Refuses, Silent };
    Mode mode = Mode::Answers;
    QHash<QString, QString> secrets;

    // Silent operations end with it; the signal reaches their waits queued to
    // this object, so it is delivered before the object goes.
    ~FakeSecretStore() override
    {
        emit released();
        QCoreApplication::sendPostedEvents(this);
    }

    QCoro::Task<Read> read(QString key) override
    {
        if (const auto silent = co_await unanswered())
            co_return Read { *silent, {} };
        if (!secrets.contains(key))
            co_return Read { Outcome::Missing, {} };
        co_return Read { Outcome::Done, secrets.value(key) };
    }
    QCoro::Task<Outcome> write(QString key, QString secret) override
    {
        if (const auto silent = co_await unanswered())
            co_return *silent;
        secrets.insert(key, secret);
        co_return Outcome::Done;
    }
    QCoro::Task<Outcome> remove(QString key) override
    {
        if (const auto silent = co_await unanswered())
            co_return *silent;
        co_return secrets.remove(key) ? Outcome::Done : Outcome::Missing;
    }

signals:
    void released();

private:
    // NoAnswer when this store gives none; a silent one gives it only when destroyed.
    QCoro::Task<std::optional<Outcome>> unanswered()
    {
        if (mode == Mode::Silent)
            co_await qCoro(this, &FakeSecretStore::released);
        if (mode != Mode::Answers)
            co_return Outcome::NoAnswer;
        co_return std::nullopt;
    }
};
} // namespace

// Where the bearer token lives: only in a secret store that answers, else in
// the preferences file, and never longer than the session.
class TestSessionTokenStore : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    FakeDevicePlatform m_platform;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PreferencesStore> m_preferences;
    std::unique_ptr<FakeSecretStore> m_secrets;

    QString preferencesFile() const { return m_dir->filePath("prefs.sqlite"); }
    // The preferences as the next start opens them.
    void reopenPreferences()
    {
        m_preferences.reset();
        m_preferences = std::make_unique<PreferencesStore>(preferencesFile());
    }
    SessionTokenStore tokens() { return SessionTokenStore(*m_preferences, m_secrets.get(), kKey); }
    DeviceAuthService auth()
    {
        return DeviceAuthService(
            m_backend.apiBase(), *m_preferences, m_platform, systemClock(), HttpClient(), tokens());
    }
    QString registerForReal()
    {
        const RegistrationResult result = awaitTask(auth().registerDevice());
        if (!result)
            qWarning() << result.errorMessage();
        return result ? result.value().json().value("token").toString() : QString();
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
        DelayScale::setFactorForTesting(1);
        m_backend.reset();
        m_backend.post("/reset", QJsonObject { { "state", true } });
        m_dir = std::make_unique<QTemporaryDir>();
        m_preferences = std::make_unique<PreferencesStore>(preferencesFile());
        m_secrets = std::make_unique<FakeSecretStore>();
    }

    void cleanup()
    {
        m_preferences.reset();
        m_secrets.reset();
    }

    void aRegisteredTokenLivesInTheStoreForTheSession()
    {
        const QString token = registerForReal();
        QVERIFY(!token.isEmpty());
        QCOMPARE(m_secrets->secrets.value(kKey), token);
        QVERIFY(auth().isLoggedIn());
        QCOMPARE(auth().getAuthToken(), std::optional<QString>(token));
        QCOMPARE(filesHoldingToken(token), QStringList());

        reopenPreferences();
        QVERIFY(!auth().isLoggedIn());
        QCoro::waitFor(tokens().load());
        QCOMPARE(auth().getAuthToken(), std::optional<QString>(token));
        QCOMPARE(filesHoldingToken(token), QStringList());

        auth().performLogoutCleanup();
        QVERIFY(!auth().isLoggedIn());
        QTRY_VERIFY(m_secrets->secrets.isEmpty());
        reopenPreferences();
        QCoro::waitFor(tokens().load());
        QVERIFY(!auth().isLoggedIn());
    }

    void aRefusedRegistrationKeepsNoToken()
    {
        QVERIFY(!registerForReal().isEmpty());
        m_backend.script({ { "path", "/api/device-auth/register" }, { "status", 200 },
            { "body", QJsonObject { { "success", false }, { "token", "REFUSED-TOKEN" } } }, { "times", 1 } });

        QVERIFY(!awaitTask(auth().registerDevice()));
        QVERIFY(m_secrets->secrets.isEmpty());
        QVERIFY(!auth().isLoggedIn());
        QCOMPARE(filesHoldingToken("REFUSED-TOKEN"), QStringList());
    }

    void aTokenInThePreferencesMovesIntoTheStoreOnce()
    {
        m_preferences->setString("auth_token", "older-token");
        reopenPreferences();
        QVERIFY(!filesHoldingToken("older-token").isEmpty());

        for (const int moves : { 1, 0 }) {
            ConsoleCapture console;
            QCoro::waitFor(tokens().load());
            QCOMPARE(console.lines.count("🔐 认证令牌已移入系统密钥服务"), moves);
            QCOMPARE(m_secrets->secrets.value(kKey), QString("older-token"));
            QCOMPARE(auth().getAuthToken(), std::optional<QString>("older-token"));
            QCOMPARE(filesHoldingToken("older-token"), QStringList());
            reopenPreferences();
        }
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
        DelayScale::setFactorForTesting(0.01);
        const auto wait = DelayScale::scaled(SessionTokenStore::kSecretStoreWait);
        m_preferences->setString("auth_token", "kept-token");
        ConsoleCapture console;

        QElapsedTimer started;
        started.start();
        QCoro::waitFor(tokens().load());
        const auto waited = std::chrono::milliseconds(started.elapsed());
        // The bound is a coarse timer, which may fire up to 5 % early.
        if (mode == FakeSecretStore::Mode::Silent)
            QVERIFY2(waited >= wait * 9 / 10, qPrintable(QString::number(waited.count())));
        QCOMPARE(auth().getAuthToken(), std::optional<QString>("kept-token"));
        QVERIFY(!filesHoldingToken("kept-token").isEmpty());

        // A registration now keeps its token in the preferences too; the line is logged once.
        const QString token = registerForReal();
        QVERIFY(!token.isEmpty());
        QCOMPARE(auth().getAuthToken(), std::optional<QString>(token));
        QVERIFY(!filesHoldingToken(token).isEmpty());
        QCOMPARE(
            console.lines.count(
                "⚠️ 系统密钥服务无应答，认证令牌保存在偏好设置文件中 (仅本用户可读)"),
            1);

        auth().performLogoutCleanup();
        QVERIFY(!auth().isLoggedIn());
        QCOMPARE(filesHoldingToken(token), QStringList());
    }

    // The desktop's own store, where no session bus exists: the preferences
    // keep the token at once, without waiting for the bound.
    void theDesktopStoreWithoutABusAnswersAtOnce()
    {
        m_preferences->setString("auth_token", "kept-token");
        QElapsedTimer started;
        started.start();
        QCoro::waitFor(SessionTokenStore(*m_preferences, &SecretStore::desktop(), kKey).load());
        QVERIFY2(std::chrono::milliseconds(started.elapsed()) < SessionTokenStore::kSecretStoreWait,
            qPrintable(QString::number(started.elapsed())));
        QCOMPARE(m_preferences->getString("auth_token"), std::optional<QString>("kept-token"));
        QVERIFY(!filesHoldingToken("kept-token").isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSessionTokenStore)
#include "tst_session_token_store.moc"
