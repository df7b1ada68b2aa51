#include "platform/secret_store.h"
#include "storage/preferences_store.h"
#include "storage/session_token_store.h"
#include "support/console_capture.h"
#include "support/dev_backend.h"
#include "support/driven_instance.h"
#include "support/driven_steps.h"
#include "support/file_scan.h"
#include "support/keyring_devices.h"
#include "support/keyring_test_bed.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {
constexpr int kWait = DrivenSteps::kStepWait;
const QString kMoved = QStringLiteral("🔐 认证令牌已移入系统密钥服务");
using DrivenSteps::clickOnceReady;
using DrivenSteps::createGroup;
using DrivenSteps::registerAndAcceptTerms;
using DrivenSteps::typeInto;
} // namespace

// The session token in a real Secret Service: a GNOME Keyring daemon,
// unlocked, on a session bus of this test's own. Two named instances register
// through their windows and one writes into a group; each token lies in the
// keyring under its instance's data directory, found as the README says, and
// in no file (logs included) of the instances or of this test; a restart
// keeps the session, a log-out takes the token out of the keyring. A token
// that the preferences hold from a run without a store moves in once.
class TestKeyringSession : public QObject
{
    Q_OBJECT

    KeyringTestBed m_bed;
    KeyringDaemon *m_keyring = nullptr;
    DevBackend &m_backend = m_bed.backend();

    // The keyring's items of this application: each one's key (the instance's data directory) and secret.
    QHash<QString, QString> storedSecrets() const { return m_keyring->storedSecrets(); }
    // Whether the backend took a text message.
    bool sentText() const
    {
        for (const QJsonValue &request : m_backend.requests()) {
            const QString path = request["path"].toString();
            if (path.startsWith("/api/messages/group/") && path.endsWith("/text"))
                return true;
        }
        return false;
    }
    // The files of the instances' and of this test's folders that hold the bytes.
    static QStringList filesHoldingAnywhere(const QList<DrivenInstance *> &instances, const QString &secret)
    {
        QStringList holding;
        for (const DrivenInstance *instance : instances)
            holding += filesHolding(instance->home(), secret.toUtf8());
        for (const char *xdg : { "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME" }) {
            if (const QString dir = qEnvironmentVariable(xdg); !dir.isEmpty())
                holding += filesHolding(dir, secret.toUtf8());
        }
        return holding;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_bed.start());
        m_keyring = &m_bed.keyring();
    }

    void aTokenInThePreferencesMovesIntoTheKeyringOnce()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("preferences.sqlite");
        const QString key = dir.filePath("palimo");
        PreferencesStore(file).setString("auth_token", "token-of-an-older-run");

        for (const int moves : { 1, 0 }) {
            PreferencesStore preferences(file);
            ConsoleCapture console;
            SessionTokenStore tokens(preferences, &SecretStore::desktop(), key);
            QCoro::waitFor(tokens.untilRead());
            QCOMPARE(preferences.getString("auth_token"), std::optional<QString>("token-of-an-older-run"));
            QTRY_COMPARE_WITH_TIMEOUT(
                preferences.getString("auth_token_location"), std::optional<QString>("secret_store"), kWait);
            QCOMPARE(console.lines.count(kMoved), moves);
            QCOMPARE(storedSecrets().value(key), QString("token-of-an-older-run"));
            QCOMPARE(filesHolding(dir.path(), "token-of-an-older-run"), QStringList());
        }
        PreferencesStore preferences(file);
        QCOMPARE(QCoro::waitFor(SessionTokenStore(preferences, &SecretStore::desktop(), key).remove()), true);
        QVERIFY(!storedSecrets().contains(key));
        QCOMPARE(preferences.getString("auth_token_location"), std::optional<QString>("preferences"));
    }

    void namedInstancesKeepTheirTokensInTheKeyring()
    {
        DrivenInstance a("keyring-a", m_backend);
        DrivenInstance b("keyring-b", m_backend);
        const QList<DrivenInstance *> both { &a, &b };
        for (DrivenInstance *instance : both) {
            QVERIFY(instance->start());
            registerAndAcceptTerms(*instance);
        }
        const QHash<QString, QString> secrets = storedSecrets();
        const QString tokenA = secrets.value(dataDirOf(a));
        const QString tokenB = secrets.value(dataDirOf(b));
        QVERIFY2(!tokenA.isEmpty() && !tokenB.isEmpty() && tokenA != tokenB, qPrintable(secrets.keys().join(", ")));

        // A session with traffic: A makes a group and writes into it.
        createGroup(a, "Keyring group");
        if (QTest::currentTestFailed())
            return;
        typeInto(a, "messageInput", "sent with the keyring's token");
        if (QTest::currentTestFailed())
            return;
        QVERIFY(a.key("Return"));
        QTRY_VERIFY_WITH_TIMEOUT(sentText(), kWait);
        for (const QString &token : { tokenA, tokenB })
            QCOMPARE(filesHoldingAnywhere(both, token), QStringList());

        // A restart keeps the session; a log-out takes the token out of the keyring, and only its own.
        QVERIFY(a.quit());
        QVERIFY(a.start());
        QTRY_VERIFY_WITH_TIMEOUT(a.shown("homeScreen"), kWait);
        QVERIFY(clickOnceReady(a, "sidebarLogoutButton"));
        QVERIFY(clickOnceReady(a, "logoutConfirmButton"));
        QTRY_VERIFY_WITH_TIMEOUT(a.shown("registerButton"), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!storedSecrets().contains(dataDirOf(a)), kWait);
        QCOMPARE(storedSecrets().value(dataDirOf(b)), tokenB);

        for (DrivenInstance *instance : both)
            QVERIFY(instance->quit());
        for (DrivenInstance *instance : both)
            QVERIFY(instance->start());
        QTRY_VERIFY_WITH_TIMEOUT(a.shown("registerButton"), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(b.shown("homeScreen"), kWait);
        for (const QString &token : { tokenA, tokenB })
            QCOMPARE(filesHoldingAnywhere(both, token), QStringList());
        for (DrivenInstance *instance : both)
            QVERIFY(instance->quit());
    }
};

QTEST_GUILESS_MAIN(TestKeyringSession)
#include "tst_keyring_session.moc"
