#include "api/app_version_service.h"
#include "api/offline_sync_service.h"
#include "config/delay_scale.h"
#include "platform/app_links.h"
#include "platform/package_info.h"
#include "platform/share_channel.h"
#include "realtime/enhanced_sync_manager.h"
#include "realtime/network_optimization_service.h"
#include "router/root_navigator.h"
#include "share/system_share_service.h"
#include "startup_sequence.h"
#include "storage/local_storage_service.h"
#include "storage/session_token_store.h"
#include "support/channel_fixture.h"
#include "support/console_capture.h"
#include "support/fake_secret_store.h"
#include "support/fake_url_launcher.h"
#include "support/scaled_backend.h"

#include <QCoroTimer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;

namespace {
// A share channel whose answer to "isShareIntent" the test sets, after a delay.
class ScriptedShareChannel final : public ShareChannel
{
public:
    QVariant answer = false;
    std::chrono::milliseconds delay { 0 };
    int answered = 0;

    QCoro::Task<Reply> invokeMethod(QString) override
    {
        if (delay.count() > 0)
            co_await QCoro::sleepFor(delay);
        ++answered;
        co_return Reply { answer, {} };
    }
};

// One device's whole start-up against dev-backend, from test instances. Its
// token lives in the preferences, or in a keyring of the test's own.
struct StartupFixture
{
    enum class Token { InPreferences, InKeyring };

    explicit StartupFixture(const DevBackend &backend, Token token = Token::InPreferences)
        : channel(backend)
        , tokens(channel.preferences, &keyring, "this-installation")
        , keyringAuth(backend.apiBase(), channel.preferences, channel.platform, systemClock(), HttpClient(), &tokens)
        , storage(Paths::underRoot(channel.dir.filePath("tree")), channel.preferences)
        , offlineSync(backend.apiBase(), channel.preferences)
        , sync(offlineSync, storage, channel.manager, channel.preferences)
        , share(links)
        , network(backend.serverRoot(), { "probe.test" }, channel.resolver)
        , versions(backend.apiBase(), PackageInfo { "1.1.0", "1" }, launcher)
        , sequence(
              StartupSequence::Services { channel.preferences, token == Token::InKeyring ? keyringAuth : channel.auth,
                  storage, channel.service, channel.manager, sync, share, network, versions, shareChannel },
              navigator)
    { }

    // Registers the device, whose token then lies in the keyring alone.
    bool registerIntoKeyring()
    {
        if (!channel.registerDevice())
            return false;
        keyring.secrets.insert("this-installation", channel.preferences.getString("auth_token").value_or(QString()));
        return channel.preferences.remove("auth_token")
            && channel.preferences.setString("auth_token_location", "secret_store");
    }

    ChannelFixture channel;
    FakeSecretStore keyring;
    SessionTokenStore tokens;
    DeviceAuthService keyringAuth;
    LocalStorageService storage;
    OfflineSyncService offlineSync;
    EnhancedSyncManager sync;
    DesktopAppLinks links;
    SystemShareService share;
    NetworkOptimizationService network;
    FakeUrlLauncher launcher;
    AppVersionService versions;
    ScriptedShareChannel shareChannel;
    RootNavigator navigator;
    StartupSequence sequence;
};
} // namespace

class TestStartupSequence : public QObject
{
    Q_OBJECT

    // 20 times faster; the connect limits (8 s and 13 s) stay roomy on a loaded machine.
    ScaledBackend m_backend { 0.05 };
    std::unique_ptr<ConsoleCapture> m_console;

    QStringList requestedPaths()
    {
        QStringList paths;
        for (const QJsonValue &request : m_backend.requests())
            paths.append(request.toObject().value("path").toString());
        return paths;
    }

private slots:
    void initTestCase() { QVERIFY(m_backend.start()); }
    void init()
    {
        m_backend.reset();
        m_console = std::make_unique<ConsoleCapture>();
    }
    void cleanup() { m_console.reset(); }

    void firstStartWithNothingStored()
    {
        StartupFixture app(m_backend);
        QSignalSpy finished(&app.sequence, &StartupSequence::backgroundInitializationFinished);
        app.sequence.start();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);

        QVERIFY(m_console->lines.contains("⚠️ 缺少认证信息，跳过WebSocket初始化和消息同步"));
        QVERIFY(!std::any_of(m_console->lines.cbegin(), m_console->lines.cend(),
            [](const QString &line) { return line.startsWith("📱 检测到应用升级"); }));
        QVERIFY(m_console->lines.contains("🎉 后台初始化完成"));
        QVERIFY(!app.channel.preferences.containsKey("last_app_version"));
        QCOMPARE(m_backend.handshakeCount(), 0);
        // The version check goes first; the reachability probe follows its 3 s timer.
        QCOMPARE(requestedPaths().value(0), "/api/app/version-check");
        QTRY_VERIFY(requestedPaths().contains("/health"));
        QVERIFY(m_console->lines.contains("❌ 未检测到分享Intent，继续正常流程"));
    }

    void startWithAStoredSession()
    {
        StartupFixture app(m_backend);
        QVERIFY(app.channel.registerDevice());
        app.channel.preferences.setString("last_app_version", "1.0.9");
        m_backend.reset();

        QSignalSpy finished(&app.sequence, &StartupSequence::backgroundInitializationFinished);
        app.sequence.start();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 15000);

        QVERIFY(m_console->lines.contains("📱 检测到应用升级: 1.0.9 -> 1.1.0"));
        QVERIFY(m_console->lines.contains("✅ WebSocket管理器连接成功"));
        QVERIFY(std::any_of(m_console->lines.cbegin(), m_console->lines.cend(),
            [](const QString &line) { return line.startsWith("✅ 增强离线消息同步完成"); }));
        QCOMPARE(app.channel.preferences.getString("last_app_version"), std::optional<QString>("1.1.0"));
        const QStringList paths = requestedPaths();
        QVERIFY(paths.indexOf("/api/app/version-check") >= 0);
        QVERIFY(std::any_of(paths.cbegin(), paths.cend(),
            [](const QString &path) { return path.startsWith("/api/messages/sync/offline/"); }));

        // The second connect replaces the socket 5 s (scaled) after the first
        // attempt, which may be before or after the sequence finished.
        QTRY_VERIFY_WITH_TIMEOUT(m_console->lines.contains("✅ 传统WebSocket连接已初始化"), 15000);
        QVERIFY(m_backend.handshakeCount() >= 2);
        // The connected check asks for the resume sync once the connection is up.
        QTRY_VERIFY_WITH_TIMEOUT(!m_backend.get("/socket/events").toArray().isEmpty(), 15000);
    }

    // A version check answered with a body without end (dripping, or as fast
    // as it is read) fails alone, at its deadline or its size limit, and the
    // offline sync behind it still runs. A dripping body's connection is
    // closed; one cut off at full speed may stay open inside Qt for a while
    // (so its requests then go to a new manager), which is not checked here.
    void endlessVersionReplyStopsOnlyTheVersionCheck_data()
    {
        QTest::addColumn<int>("chunkBytes");
        QTest::addColumn<int>("intervalMs"); // 0: as fast as the client reads
        QTest::newRow("drip, cut off at the deadline") << 16 << 20;
        QTest::newRow("flood, cut off at the size limit") << 65536 << 0;
    }

    void endlessVersionReplyStopsOnlyTheVersionCheck()
    {
        QFETCH(int, chunkBytes);
        QFETCH(int, intervalMs);
        StartupFixture app(m_backend);
        QVERIFY(app.channel.registerDevice());
        m_backend.reset();
        m_backend.script({ { "path", "/api/app/version-check" },
            { "stream", QJsonObject { { "chunkBytes", chunkBytes }, { "intervalMs", intervalMs } } }, { "times", 1 } });

        QSignalSpy finished(&app.sequence, &StartupSequence::backgroundInitializationFinished);
        app.sequence.start();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QVERIFY(std::any_of(m_console->lines.cbegin(), m_console->lines.cend(),
            [](const QString &line) { return line.startsWith("✅ 增强离线消息同步完成"); }));
        const QStringList paths = requestedPaths();
        QVERIFY(std::any_of(paths.cbegin(), paths.cend(),
            [](const QString &path) { return path.startsWith("/api/messages/sync/offline/"); }));
        if (intervalMs > 0) {
            QTRY_VERIFY_WITH_TIMEOUT(
                m_backend.requests("/api/app/version-check").first()["streamClosedAt"].isDouble(), 10000);
        }
        // The reachability probe is done too, so none of its requests reaches the next case.
        QTRY_VERIFY_WITH_TIMEOUT(m_console->lines.contains("✅ 网络优化服务启动完成"), 10000);
    }

    // While the keyring keeps the token back, the share intake (with the link
    // that started the application), the version check, the reachability
    // start and the upkeep go on; connecting, the catch-up and recording this
    // version follow the token once the keyring gives it.
    void theStepsWithoutATokenGoOnWhileTheKeyringKeepsItBack()
    {
        StartupFixture app(m_backend, StartupFixture::Token::InKeyring);
        QVERIFY(app.registerIntoKeyring());
        app.keyring.mode = FakeSecretStore::Mode::Silent;
        m_backend.reset();
        app.links.setLaunchLinks({ QUrl("palimo://share?text=from+a+web+page") });
        QStringList handed;
        app.share.setLinkConfirmation([](QString) -> QCoro::Task<bool> { co_return true; });
        app.share.onSharedContent = [&handed](const SharedContent &content) { handed.append(content.text); };

        QSignalSpy finished(&app.sequence, &StartupSequence::backgroundInitializationFinished);
        app.sequence.start();
        QTRY_VERIFY_WITH_TIMEOUT(m_console->lines.contains("✅ 应用启动维护完成"), 10000);
        QCOMPARE(handed, QStringList { "from a web page" });
        QCOMPARE(m_backend.requests("/api/app/version-check").size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(m_console->lines.contains("✅ 网络优化服务启动完成"), 10000);
        QVERIFY(!app.tokens.isRead());
        QCOMPARE(finished.count(), 0);
        QCOMPARE(m_backend.handshakeCount(), 0);
        QVERIFY(!requestedPaths().join(' ').contains("/api/messages/sync/"));
        QVERIFY(!app.channel.preferences.containsKey("last_app_version"));
        QVERIFY(!m_console->lines.contains("✅ 设备已登录，跳过注册"));

        app.keyring.mode = FakeSecretStore::Mode::Answers;
        app.keyring.release();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 15000);
        const qsizetype loggedIn = m_console->lines.indexOf("✅ 设备已登录，跳过注册");
        QVERIFY(loggedIn > m_console->lines.indexOf("✅ 应用启动维护完成"));
        QVERIFY(m_console->lines.indexOf("✅ WebSocket管理器连接成功") > loggedIn);
        QVERIFY(m_console->lines.indexOf("🎉 后台初始化完成") > loggedIn);
        QVERIFY(requestedPaths().join(' ').contains("/api/messages/sync/offline/"));
        QCOMPARE(app.channel.preferences.getString("last_app_version"), std::optional<QString>("1.1.0"));
    }

    void unreadableDeviceDescriptionStopsTheSequence()
    {
        StartupFixture app(m_backend);
        app.channel.platform.facts = QStringLiteral("registry unavailable");
        QSignalSpy finished(&app.sequence, &StartupSequence::backgroundInitializationFinished);
        app.sequence.start();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
        QVERIFY(std::any_of(m_console->lines.cbegin(), m_console->lines.cend(),
            [](const QString &line) { return line.startsWith("❌ 后台初始化失败: "); }));
        QVERIFY(!m_console->lines.contains("🧹 开始执行应用启动维护..."));
        QVERIFY(requestedPaths().isEmpty());
    }

    void shareCheck_data()
    {
        QTest::addColumn<QVariant>("answer");
        QTest::addColumn<int>("delayMs"); // real time, against the scaled 5 s
        QTest::addColumn<QString>("line");
        QTest::newRow("not a share") << QVariant(false) << 0 << "❌ 未检测到分享Intent，继续正常流程";
        QTest::newRow("null answer") << QVariant() << 0 << "❌ 未检测到分享Intent，继续正常流程";
        QTest::newRow("too late") << QVariant(true) << 400 << "❌ 检查分享Intent超时";
        QTest::newRow("share without a navigator") << QVariant(true) << 0 << "❌ 无法获取导航上下文，分享Intent处理失败";
        QTest::newRow("not a boolean") << QVariant("yes") << 0
                                       << "❌ 立即检查分享Intent失败: isShareIntent: not a boolean";
    }

    void shareCheck()
    {
        QFETCH(QVariant, answer);
        QFETCH(int, delayMs);
        QFETCH(QString, line);
        StartupFixture app(m_backend);
        app.shareChannel.answer = answer;
        app.shareChannel.delay = std::chrono::milliseconds(delayMs);
        QCoro::waitFor(app.sequence._checkShareIntentImmediately());
        QVERIFY2(m_console->lines.contains(line), qPrintable(m_console->lines.join('\n')));
        // A late answer still comes; the channel outlives it.
        QTRY_COMPARE_WITH_TIMEOUT(app.shareChannel.answered, 1, 10000);
    }
};

QTEST_MAIN(TestStartupSequence)
#include "tst_startup_sequence.moc"
