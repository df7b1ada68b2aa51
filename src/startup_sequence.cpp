/*
 * Runs start-up as two coroutines launched together: a long background sequence and a short check
 * for a share launch. The background sequence goes from device info to share intake, version
 * check, session steps and storage upkeep, and a failed device lookup ends it early. Two points
 * where the stored session may or may not be ready decide whether the session steps run before the
 * upkeep or alongside it. Delayed work hangs on timers owned by or bound to this object, and
 * coroutines that use the object after a wait first test a lifetime guard. The version check leads
 * to a dialog whose retry button leads back into the check.
 */
#include "startup_sequence.h"

#include "api/device_auth_service.h"
#include "config/delay_scale.h"
#include "platform/share_channel.h"
#include "realtime/enhanced_sync_manager.h"
#include "realtime/network_optimization_service.h"
#include "realtime/websocket_manager.h"
#include "realtime/websocket_service.h"
#include "router/root_navigator.h"
#include "share/system_share_service.h"
#include "storage/local_storage_service.h"
#include "storage/preferences_store.h"
#include "utils/console.h"
#include "utils/lifetime_guard.h"
#include "utils/task_timeout.h"
#include "widgets/force_update_dialog_helper.h"

#include <QCoroTimer>
#include <QtDebug>

using namespace std::chrono_literals;

namespace {
QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
} // namespace

StartupSequence::Services StartupSequence::Services::application()
{
    // The list is positional: each instance binds to the reference declared at the same place in
    // Services, so both orders must change together.
    return Services { PreferencesStore::instance(), DeviceAuthService::instance(), LocalStorageService::instance(),
        WebSocketService::instance(), WebSocketManager::instance(), EnhancedSyncManager::instance(),
        SystemShareService::instance(), NetworkOptimizationService::instance(), AppVersionService::instance(),
        ShareChannel::instance() };
}

StartupSequence::StartupSequence(Services services, RootNavigator &navigator, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_navigator(navigator)
{
    m_connectedCheck.setInterval(DelayScale::scaled(5s));
    // The timer repeats until a tick finds the manager connected. That tick requests the resume
    // sync and the unread counts once and then stops the timer; ticks without a connection do
    // nothing.
    connect(&m_connectedCheck, &QTimer::timeout, this, [this] {
        if (!m_services.webSocketManager.isConnected())
            return;
        m_services.webSocketManager.performAppResumeSync();
        m_services.webSocketManager.requestUnreadCounts();
        m_connectedCheck.stop();
    });
}

void StartupSequence::start()
{
    // Each call runs up to its first real suspension before returning, so the background sequence
    // gets going first. The returned tasks are dropped; the coroutines carry on without them.
    _performBackgroundInitialization();
    _checkShareIntentImmediately();
}

QCoro::Task<> StartupSequence::_performBackgroundInitialization()
{
    // This object can be destroyed while the coroutine is suspended. The guard is therefore tested
    // after every co_await, before s, which refers to a member, or any other member is used again.
    const LifetimeGuard self(this);
    Services &s = m_services;
    const QString appVersion = QString::fromLatin1(kAppVersion);

    Console::line(QStringLiteral("🚀 开始后台初始化服务..."));
    // Read before the session steps can overwrite it, and handed to them later to decide whether a
    // write is needed.
    const std::optional<QString> storedVersion = s.preferences.getString(QStringLiteral("last_app_version"));
    if (storedVersion && *storedVersion != appVersion)
        Console::line(QStringLiteral("📱 检测到应用升级: ") + *storedVersion + QStringLiteral(" -> ") + appVersion);

    Console::line(QStringLiteral("📱 获取设备信息..."));
    const auto deviceInfo = co_await s.auth.getDeviceInfo();
    if (!self)
        co_return;
    // Without device info nothing further is started: no share intake, reachability, version
    // check, session steps or upkeep. The signal is still emitted, so a listener is not left
    // waiting.
    if (!deviceInfo) {
        Console::line(QStringLiteral("❌ 后台初始化失败: ") + deviceInfo.errorText());
        emit backgroundInitializationFinished();
        co_return;
    }
    Console::line(QStringLiteral("当前设备UUID: ") + deviceInfo.value().deviceId);

    // The token may still be on its way from the secret store (a locked or
    // silent keyring): only the steps that need it wait for it.
    QCoro::Task<> sessionRead = s.auth.storedSessionRead();
    // Readiness is sampled here and again after the version check, as the read may finish in
    // between. This first answer settles who logs the login state: this function now, or
    // runSessionSteps once the read is done.
    const bool readAtOnce = sessionRead.isReady();
    if (readAtOnce)
        logStoredSession();

    Console::line(QStringLiteral("📤 初始化系统分享服务..."));
    co_await s.share.initialize();
    if (!self)
        co_return;
    Console::line(QStringLiteral("✅ 系统分享服务初始化完成"));

    // With this object as context the timer is dropped if the object goes first. The sequence does
    // not wait for it.
    QTimer::singleShot(DelayScale::scaled(3s), this, [this] { startReachability(); });

    qDebug().noquote() << QStringLiteral("🔍 [VERSION] 开始检查应用版本...");
    const VersionCheckResult version = co_await s.versions.checkForUpdate();
    if (!self)
        co_return;
    qDebug().noquote() << QStringLiteral("📊 [VERSION] 版本检查结果: ") + version.toString();
    if (version.needsUpdate) {
        qDebug().noquote() << QStringLiteral("📱 [VERSION] 发现新版本: ") + version.latestVersion;
        qDebug().noquote() << QStringLiteral("🔒 [VERSION] 强制升级: ") + boolText(version.isForceUpdate);
        qDebug().noquote() << QStringLiteral("📝 [VERSION] 更新消息: ") + version.updateNote;
        qDebug().noquote() << QStringLiteral("🔗 [VERSION] 下载链接: ") + version.downloadLink;
        // The result is captured by value because the coroutine's local may be gone when the timer
        // fires. Any needed update leads to the dialog; isForceUpdate is only logged here.
        QTimer::singleShot(DelayScale::scaled(2s), this, [this, version] { _showForceUpdateDialog(version); });
    } else {
        qDebug().noquote() << QStringLiteral("✅ [VERSION] 当前版本已是最新，无需更新");
    }

    // Read by now, the session's steps come here, in their order; else the
    // upkeep goes first and they follow the token.
    const bool readInTime = sessionRead.isReady();
    if (!readInTime)
        Console::line(QStringLiteral("⏳ 认证令牌尚未读取，需要令牌的步骤稍后执行"));
    // The call starts the steps immediately; with an unread token they park at their first
    // co_await. For example, a read not ready at the first sample but ready at the second gives
    // readAtOnce false and readInTime true: the steps log the session themselves and are still
    // awaited before the upkeep.
    QCoro::Task<> sessionSteps = runSessionSteps(std::move(sessionRead), !readAtOnce, storedVersion);
    if (readInTime) {
        co_await sessionSteps;
        if (!self)
            co_return;
    }

    Console::line(QStringLiteral("🧹 开始执行应用启动维护..."));
    // Cleaning comes before measuring, so the logged size is what remains.
    co_await s.storage.cleanupOldData();
    if (!self)
        co_return;
    const StorageUsageRecord usage = co_await s.storage.getStorageInfo();
    if (!self)
        co_return;
    Console::line(QStringLiteral("💾 存储使用情况: ") + QString::number(usage.totalSize) + QStringLiteral(" bytes"));
    Console::line(QStringLiteral("✅ 应用启动维护完成"));

    if (!readInTime) {
        // Joining the steps here keeps the finished signal behind them on this path too.
        co_await sessionSteps;
        if (!self)
            co_return;
    }
    Console::line(QStringLiteral("🎉 后台初始化完成"));
    emit backgroundInitializationFinished();
}

void StartupSequence::logStoredSession()
{
    if (m_services.auth.isLoggedIn())
        Console::line(QStringLiteral("✅ 设备已登录，跳过注册"));
    else
        Console::line(QStringLiteral("📝 未检测到登录状态，等待用户手动注册..."));
}

// The parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once the caller moves on.
QCoro::Task<> StartupSequence::runSessionSteps(
    QCoro::Task<> sessionRead, bool logSession, std::optional<QString> storedVersion)
{
    const LifetimeGuard self(this);
    Services &s = m_services;
    co_await sessionRead;
    if (!self)
        co_return;
    if (logSession)
        logStoredSession();
    const std::optional<QString> token = s.auth.getAuthToken();
    const std::optional<QString> serverId = s.auth.getServerDeviceId();
    // Returning here also skips saving the version. If 1.0.0 is stored and 1.1.0 runs without a
    // session, 1.0.0 stays stored and the next start reports the upgrade again.
    if (!token || !serverId) {
        Console::line(QStringLiteral("⚠️ 缺少认证信息，跳过WebSocket初始化和消息同步"));
        co_return;
    }

    Console::line(QStringLiteral("🔄 初始化增强同步管理器..."));
    s.sync.initialize();
    Console::line(QStringLiteral("✅ 增强同步管理器初始化完成"));

    Console::line(QStringLiteral("🌐 初始化WebSocket管理器..."));
    const bool connected = co_await s.webSocketManager.initialize(*serverId, *token);
    if (!self)
        co_return;
    // The outcome only decides whether the connected check starts; the later connection attempt
    // and the message sync follow either way.
    if (connected) {
        Console::line(QStringLiteral("✅ WebSocket管理器连接成功"));
        startConnectedCheck();
    } else {
        Console::line(QStringLiteral("❌ WebSocket管理器连接失败"));
    }
    // Armed only now: 5 s after this attempt ended, however long it took.
    QTimer::singleShot(DelayScale::scaled(5s), this, [this] { connectAgain(); });

    Console::line(QStringLiteral("📥 开始增强应用启动离线消息同步..."));
    const EnhancedSyncResult synced = co_await s.sync.performAppStartupSync();
    if (!self)
        co_return;
    if (synced.success) {
        Console::line(QStringLiteral("✅ 增强离线消息同步完成: 获取") + QString::number(synced.fetchedCount)
            + QStringLiteral("条，处理") + QString::number(synced.processedCount) + QStringLiteral("条消息"));
        Console::line(QStringLiteral("🔄 同步阶段: ") + synced.phases.join(QStringLiteral(", ")));
        if (synced.fetchedCount > 0)
            s.webSocketManager.requestUnreadCounts();
    } else {
        Console::line(QStringLiteral("⚠️ 增强离线消息同步失败: ") + synced.error.value_or(QString()));
    }

    const QString appVersion = QString::fromLatin1(kAppVersion);
    // An empty optional compares unequal to any string, so a first run stores the version as well.
    // A failed sync does not prevent this.
    if (storedVersion != appVersion) {
        s.preferences.setString(QStringLiteral("last_app_version"), appVersion);
        Console::line(QStringLiteral("✅ 已保存当前应用版本: ") + appVersion);
    }
}

void StartupSequence::startConnectedCheck()
{
    m_connectedCheck.start();
}

QCoro::Task<> StartupSequence::startReachability()
{
    const LifetimeGuard self(this);
    NetworkOptimizationService &network = m_services.network;
    Console::line(QStringLiteral("🌐 异步启动网络优化服务..."));
    // The answers of both checks are not used: monitoring starts after them whatever they find.
    co_await network.checkNetworkConnectivity();
    if (!self)
        co_return;
    co_await network.checkServerConnectivity();
    if (!self)
        co_return;
    network.startNetworkMonitoring();
    Console::line(QStringLiteral("✅ 网络优化服务启动完成"));
}

QCoro::Task<> StartupSequence::connectAgain()
{
    Console::line(QStringLiteral("🔄 延迟初始化传统WebSocket服务..."));
    // No guard is needed: the service is reached before the suspension, and afterwards only the
    // local result is read.
    const auto connected = co_await m_services.webSocketService.connect();
    if (connected)
        Console::line(QStringLiteral("✅ 传统WebSocket连接已初始化"));
    else
        Console::line(QStringLiteral("❌ 传统WebSocket连接失败: ") + connected.errorText());
}

QCoro::Task<> StartupSequence::_checkShareIntentImmediately()
{
    const LifetimeGuard self(this);
    Console::line(QStringLiteral("🔍 立即检查分享Intent..."));
    const std::optional<ShareChannel::Reply> reply = co_await awaitWithTimeout(
        m_services.shareChannel.invokeMethod(QStringLiteral("isShareIntent")), DelayScale::scaled(5s));
    if (!self)
        co_return;

    // Stays false on a timeout, which is logged and then treated as a normal launch. An error or a
    // valid value that is not a bool returns early instead.
    bool startedByShare = false;
    if (!reply) {
        Console::line(QStringLiteral("❌ 检查分享Intent超时"));
    } else if (reply->failed() || (reply->value.isValid() && reply->value.metaType().id() != QMetaType::Bool)) {
        const QString error = reply->failed() ? reply->error : QStringLiteral("isShareIntent: not a boolean");
        Console::line(QStringLiteral("❌ 立即检查分享Intent失败: ") + error);
        Console::line(QStringLiteral("❌ 错误堆栈: StartupSequence::_checkShareIntentImmediately"));
        co_return;
    } else {
        // An invalid QVariant, meaning a reply without a value, passes the type test above and
        // converts to false.
        startedByShare = reply->value.toBool();
    }
    Console::line(QStringLiteral("🔍 立即分享Intent检查结果: ") + boolText(startedByShare));
    if (!startedByShare) {
        Console::line(QStringLiteral("❌ 未检测到分享Intent，继续正常流程"));
        co_return;
    }

    Console::line(QStringLiteral("✅ 检测到分享Intent，立即导航到分享处理界面"));
    co_await QCoro::sleepFor(DelayScale::scaled(100ms));
    if (!self)
        co_return;
    // Tested after the pause, so it reflects the navigator at the moment of opening. Unlike the
    // update dialog, this path does not try again.
    if (!m_navigator.isAvailable()) {
        Console::line(QStringLiteral("❌ 无法获取导航上下文，分享Intent处理失败"));
        co_return;
    }
    m_navigator.openPopup(QStringLiteral("screens/ShareStatusScreenSimple.qml"), {});
}

void StartupSequence::_showForceUpdateDialog(const VersionCheckResult &result)
{
    if (!m_navigator.isAvailable()) {
        qDebug().noquote() << QStringLiteral("❌ [VERSION] 无法获取导航上下文，延迟显示对话框...");
        // Tries again every second (scaled) until the navigator is available. The lambda copies
        // the result, since the reference may not outlive this call.
        QTimer::singleShot(DelayScale::scaled(1s), this, [this, result] { _showForceUpdateDialog(result); });
        return;
    }
    qDebug().noquote() << QStringLiteral("🚀 [VERSION] 准备显示强制升级对话框...");
    showUpdateDialog(result);
}

void StartupSequence::showUpdateDialog(const VersionCheckResult &result)
{
    const LifetimeGuard self(this);
    ForceUpdateDialogHelper::show(
        m_navigator,
        [self] {
            qDebug().noquote() << QStringLiteral("🔄 [VERSION] 用户点击重试，重新检查版本...");
            if (self)
                self->_checkVersionAgain();
        },
        result, m_services.versions);
}

QCoro::Task<> StartupSequence::_checkVersionAgain()
{
    const LifetimeGuard self(this);
    qDebug().noquote() << QStringLiteral("🔍 [VERSION] 重新检查应用版本...");
    const VersionCheckResult result = co_await m_services.versions.checkForUpdate();
    if (!self)
        co_return;
    // A version still outdated brings the dialog up again without the two-second delay of the
    // first check.
    if (result.needsUpdate)
        _showForceUpdateDialog(result);
    else
        qDebug().noquote() << QStringLiteral("✅ [VERSION] 当前版本已是最新");
}
