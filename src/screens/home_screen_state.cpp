/*
 * Runs the home window: it passes lifecycle and group changes on to the status refresher, restores
 * the connections after a resume, sends shared content to the current group and keeps the
 * conversation filter. setApp has to come first, as it fills in the services that other steps test
 * for; afterFirstFrame then attaches the listeners once. The coroutines hold a lifetime guard and
 * look at it after waiting, because the window can close while they are suspended.
 */
#include "screens/home_screen_state.h"

#include "config/delay_scale.h"
#include "l10n/l10n.h"
#include "providers/group_provider.h"
#include "providers/session_state.h"
#include "realtime/status_refresh_manager.h"
#include "realtime/websocket_manager.h"
#include "realtime/websocket_service.h"
#include "router/my_app.h"
#include "share/sent_share_records.h"
#include "utils/console.h"
#include "utils/json_id.h"
#include "utils/json_text.h"
#include "utils/lifetime_guard.h"
#include "widgets/notice_center.h"

#include <QCoroTimer>
#include <QJsonDocument>

using namespace std::chrono_literals;

namespace {
constexpr int kNoticeDurationMs = 2000;

QString filterText(const QVariant &params)
{
    if (params.isNull() || !params.isValid())
        return QStringLiteral("null");
    return jsonText(QJsonValue::fromVariant(params));
}
} // namespace

HomeScreenState::HomeScreenState(QObject *parent)
    : QObject(parent)
{
    // Both timers end in the same refresh. Starting a running single-shot timer again restarts it,
    // so resumes in quick succession bring one refresh after the last.
    m_resumeTimer.setSingleShot(true);
    connect(&m_resumeTimer, &QTimer::timeout, this, &HomeScreenState::forceRefreshAllStates);
    m_termsRefreshTimer.setSingleShot(true);
    connect(&m_termsRefreshTimer, &QTimer::timeout, this, &HomeScreenState::forceRefreshAllStates);
}

// Closing the window: the listeners go; the refresher and the share service are
// the application's and stay as they are.
HomeScreenState::~HomeScreenState()
{
    disconnect(m_groupListener);
    disconnect(m_lifecycleListener);
}

void HomeScreenState::setApp(MyApp *app)
{
    if (m_app == app)
        return;
    m_app = app;
    m_groups = app ? app->groups() : nullptr;
    m_session = app ? app->session() : nullptr;
    m_notices = app ? app->notices() : nullptr;
    // The services are copied, and without an application an empty set takes their place. The chat
    // client exists only along with a complete set, so handleSharedContent can test it alone
    // before sending.
    m_services = app ? app->homeServices() : HomeServices();
    if (m_services.complete())
        m_chatService.emplace(m_services.apiBase, *m_services.preferences);
    else
        m_chatService.reset();
    emit appChanged();
}

void HomeScreenState::afterFirstFrame()
{
    // Without an application the call returns before m_started is set, so a later call can still
    // do the work; once done, it is not repeated.
    if (m_started || !m_app)
        return;
    m_started = true;
    m_lifecycleListener = connect(
        &m_app->lifecycle(), &AppLifecycleObserver::stateChanged, this, &HomeScreenState::didChangeAppLifecycleState);
    if (m_groups)
        m_groupListener = connect(m_groups, &GroupProvider::changed, this, &HomeScreenState::onGroupChanged);
    if (m_services.complete()) {
        m_services.statusRefresher->initialize();
        m_services.statusRefresher->onAppStart();
        setupSystemShareListener();
    }
    // The terms check reads the preferences before it shows anything, so its
    // dialog follows the work above.
    if (!m_app->termsAccepted())
        emit termsRequested();
}

void HomeScreenState::termsAccepted()
{
    m_termsRefreshTimer.start(DelayScale::scaled(kTermsRefreshDelay));
}

// --- Following the groups ---------------------------------------------------

void HomeScreenState::onGroupChanged()
{
    Console::line(QStringLiteral("检测到群组变化"));
    if (m_services.complete()) {
        const bool hasGroup = m_groups && m_groups->currentGroup();
        m_services.statusRefresher->onGroupChanged(
            hasGroup ? std::optional<QString>(m_groups->currentGroupId()) : std::nullopt);
    }
    // The group is not compared with the former one: each changed signal clears the filter and
    // closes the panel, also when the same group stays current.
    setFilter(QVariant(), false);
}

QVariantMap HomeScreenState::deviceCountLine(const QVariantList &groups, const QVariant &groupId)
{
    AppLocalizations *texts = L10n::instance().texts();
    const QString id
        = groupId.isValid() && !groupId.isNull() ? JsonId::text(QJsonValue::fromVariant(groupId)) : QString();
    if (!id.isEmpty()) {
        // Ids are compared as texts made the same way on both sides. For a matching group with
        // three devices the line is deviceCount(3) with the icon; no match, or no id, gives
        // deviceCount(0) without it.
        for (const QVariant &entry : groups) {
            const QVariantMap group = entry.toMap();
            if (JsonId::text(QJsonValue::fromVariant(group.value(QStringLiteral("id")))) != id)
                continue;
            if (group.isEmpty())
                break;
            const qint64 count = group.value(QStringLiteral("devices")).toList().size();
            return { { QStringLiteral("text"), texts->deviceCount(count) }, { QStringLiteral("showIcon"), true } };
        }
    }
    return { { QStringLiteral("text"), texts->deviceCount(0) }, { QStringLiteral("showIcon"), false } };
}

// --- Lifecycle --------------------------------------------------------------

void HomeScreenState::didChangeAppLifecycleState(AppLifecycleState state)
{
    // The state's number is the index, so the names have to keep the order of AppLifecycleState,
    // and a state added there needs its name here.
    static const char *const names[] = { "resumed", "inactive", "hidden", "paused", "detached" };
    Console::line(QStringLiteral("🔄 应用生命周期变化: AppLifecycleState.") + QLatin1String(names[int(state)]));
    switch (state) {
    case AppLifecycleState::resumed:
        Console::line(QStringLiteral("📱 应用回到前台，触发状态刷新..."));
        if (m_services.complete())
            m_services.statusRefresher->onAppResume();
        handleAppResumed();
        break;
    case AppLifecycleState::paused:
        Console::line(QStringLiteral("⏸️ 应用暂停"));
        break;
    case AppLifecycleState::detached:
        Console::line(QStringLiteral("🚪 应用关闭，清理资源"));
        break;
    default:
        break;
    }
}

QCoro::Task<> HomeScreenState::handleAppResumed()
{
    if (!m_services.complete())
        co_return;
    const LifetimeGuard self(this);
    // A copy in the coroutine's frame keeps the same services through the waits, also when setApp
    // changes m_services or the window goes.
    const HomeServices services = m_services;
    Console::line(QStringLiteral("🔄 应用恢复 - 使用事件驱动状态刷新"));

    // Content handed over while the window was in the background goes to the
    // receiver before anything else; the service logs its own failures.
    co_await services.shareService->handleAndroidIntent();
    if (!self)
        co_return;

    // A reconnect is reported as done only when the connection came up.
    if (!services.webSocketService->isConnected()) {
        Console::line(QStringLiteral("🔄 WebSocket未连接，尝试重连..."));
        const bool connected = co_await services.webSocketService->reconnect();
        Console::line(
            connected ? QStringLiteral("✅ WebSocket重连成功") : QStringLiteral("❌ WebSocket重连失败: 连接未建立"));
        if (!self)
            co_return;
    }
    if (services.webSocketManager->connectionState() != ConnectionState::connected) {
        Console::line(QStringLiteral("🔄 WebSocket管理器未连接，尝试重连..."));
        const bool connected = co_await services.webSocketManager->reconnect();
        Console::line(connected ? QStringLiteral("✅ WebSocket管理器重连成功")
                                : QStringLiteral("❌ WebSocket管理器重连失败: 连接未建立"));
        if (!self)
            co_return;
    }
    // The delayed full refresh is counted from the end of the reconnect attempts, while
    // onUserInteraction asks for a refresh right now.
    m_resumeTimer.start(DelayScale::scaled(kResumeRefreshDelay));
    onUserInteraction();
}

void HomeScreenState::forceRefreshAllStates()
{
    Console::line(QStringLiteral("🔄 强制刷新所有状态..."));
    if (m_groups)
        m_groups->refreshCurrentGroup();
    if (m_services.complete())
        m_services.statusRefresher->manualRefresh(QStringLiteral("应用恢复后强制刷新"));
    Console::line(QStringLiteral("✅ 状态刷新完成"));
}

void HomeScreenState::onUserInteraction()
{
    m_services.statusRefresher->manualRefresh(QStringLiteral("用户交互"));
    // The refresh is asked for in either case; activity is reported through the service only while
    // the manager says it is connected.
    if (m_services.webSocketManager->connectionState() == ConnectionState::connected)
        m_services.webSocketService->notifyDeviceActivityChange();
}

// --- Shared content -----------------------------------------------------------

// The receiver stays registered after the window has gone, until the next
// window registers its own; what reaches it then is dropped.
void HomeScreenState::setupSystemShareListener()
{
    const LifetimeGuard self(this);
    // The guard is captured by value so the callback can tell that the window has gone.
    // handleSharedContent takes the content by value, because this reference need not last beyond
    // the call.
    m_services.shareService->onSharedContent = [self](const SharedContent &content) {
        if (!self) {
            Console::line(QStringLiteral("❌ 处理分享内容失败: 主页已关闭"));
            return;
        }
        self->handleSharedContent(content);
    };
    Console::line(QStringLiteral("✅ 系统分享监听器设置完成"));
}

QCoro::Task<> HomeScreenState::handleSharedContent(SharedContent content)
{
    const LifetimeGuard self(this);
    Console::line(QStringLiteral("📥 处理分享内容: ") + sharedContentTypeText(content.type));
    if (!m_session || !m_session->isLoggedIn()) {
        showMessage(L10n::instance().texts()->pleaseLogInFirst());
        co_return;
    }
    // The holder can go away separately from the window, so both are tested after each wait below.
    QPointer<GroupProvider> groups = m_groups;
    if (!groups || !m_chatService)
        co_return;
    // At most two loads are tried, with a scaled pause between them. If the first brings a current
    // group, the pause and the second load are skipped; if neither does, a notice asks for a group
    // and the content is not sent.
    if (!groups->currentGroup()) {
        Console::line(QStringLiteral("📥 当前没有选择群组，尝试加载群组列表..."));
        co_await groups->loadGroups();
        if (!self || !groups)
            co_return;
        if (!groups->currentGroup()) {
            Console::line(QStringLiteral("📥 第一次加载失败，等待2秒后重试..."));
            co_await QCoro::sleepFor(DelayScale::scaled(kGroupReloadDelay));
            if (!self || !groups)
                co_return;
            co_await groups->loadGroups();
            if (!self || !groups)
                co_return;
        }
        if (!groups->currentGroup()) {
            showMessage(L10n::instance().texts()->createOrJoinGroupFirst());
            co_return;
        }
    }
    // The group is copied, so the content goes to the one that was current here even if the user
    // switches during the upload.
    const QJsonObject group = *groups->currentGroup();
    Console::line(QStringLiteral("🚀 自动发送分享内容到群组: ") + group.value(QStringLiteral("name")).toString());
    co_await sendSharedContent(std::move(content), group);
}

QCoro::Task<> HomeScreenState::sendSharedContent(SharedContent content, QJsonObject group)
{
    const LifetimeGuard self(this);
    // The client is the window's; a copy keeps it for sends that outlive it.
    const ChatService chat = *m_chatService;
    const QString groupId = JsonId::text(group.value(QStringLiteral("id")));
    showMessage(L10n::instance().texts()->sendingInProgress());

    // What was sent is recorded in the group's conversation as this device's
    // own, also when the window has closed meanwhile.
    std::optional<SentShareRecords> records;
    // Built before the first wait, while m_services can still be read; without storage or
    // preferences the content is sent but not recorded.
    if (m_services.storage && m_services.preferences)
        records.emplace(SentShareRecords::Services {
            *m_services.storage, *m_services.preferences, m_services.serverRoot, m_services.clock });

    // Captures the guard and not this: the failure is logged in either case, the notice appears
    // only while the window exists.
    auto fail = [self](const FailureText &error) {
        Console::line(QStringLiteral("❌ 发送分享内容失败: ") + error.logText());
        if (self)
            self->showMessage(L10n::instance().texts()->sharedContentSendFailed(error.shown()));
    };

    switch (content.type) {
    case SharedContentType::text: {
        if (content.text.isEmpty())
            co_return;
        const RestResult<MessageSendResponse> sent = co_await chat.sendGroupMessage(content.text, groupId);
        if (!sent) {
            fail(sent.exception());
            co_return;
        }
        // Recording comes after the server's acceptance, because it needs the answer, and before
        // the guard is tested, so a closed window does not lose it.
        if (records)
            co_await records->recordText(groupId, content.text, sent.value());
        if (self)
            showMessage(L10n::instance().texts()->textSent());
        co_return;
    }
    case SharedContentType::image:
    case SharedContentType::video:
    case SharedContentType::audio:
    case SharedContentType::file: {
        if (content.filePath.isEmpty())
            co_return;
        const QString name = content.fileName.isEmpty() ? QStringLiteral("shared_file") : content.fileName;
        // The type comes from the extension and not from content.type: something shared as an
        // image under "a.heic" is sent as "file".
        const QString type = fileTypeFromPath(content.filePath);
        const RestResult<MessageSendResponse> sent = co_await chat.sendGroupFile(content.filePath, name, type, groupId);
        if (!sent) {
            fail(sent.exception());
            co_return;
        }
        if (records)
            co_await records->recordFile(groupId, name, content.filePath, type, sent.value());
        if (self)
            showMessage(L10n::instance().texts()->fileSent());
        co_return;
    }
    case SharedContentType::files: {
        if (content.files.isEmpty())
            co_return;
        // Files go one after another and the first failure ends the run. When the second of three
        // fails, the first stays sent and recorded, the third is not tried, and only the failure
        // is told.
        for (const SharedFile &file : content.files) {
            const QString type = fileTypeFromPath(file.path);
            const RestResult<MessageSendResponse> sent
                = co_await chat.sendGroupFile(file.path, file.name, type, groupId);
            if (!sent) {
                fail(sent.exception());
                co_return;
            }
            if (records)
                co_await records->recordFile(groupId, file.name, file.path, type, sent.value());
        }
        if (self)
            showMessage(L10n::instance().texts()->filesSentSuccessfully(content.files.size()));
        co_return;
    }
    }
}

QString HomeScreenState::fileTypeFromPath(const QString &path)
{
    // The part after the last dot is taken in lower case: "/tmp/Photo.JPG" gives "jpg" and so
    // "image", while "a.tar.gz" gives "gz", which is not listed, and so "file". A path without a
    // dot is looked up whole.
    const QString extension = path.section(QLatin1Char('.'), -1).toLower();
    static const QHash<QString, QString> types { { "jpg", "image" }, { "jpeg", "image" }, { "png", "image" },
        { "gif", "image" }, { "bmp", "image" }, { "webp", "image" }, { "mp4", "video" }, { "avi", "video" },
        { "mov", "video" }, { "wmv", "video" }, { "flv", "video" }, { "webm", "video" }, { "mp3", "audio" },
        { "wav", "audio" }, { "flac", "audio" }, { "aac", "audio" }, { "m4a", "audio" }, { "pdf", "document" },
        { "doc", "document" }, { "docx", "document" }, { "xls", "document" }, { "xlsx", "document" },
        { "ppt", "document" }, { "pptx", "document" }, { "txt", "document" }, { "rtf", "document" } };
    return types.value(extension, QStringLiteral("file"));
}

void HomeScreenState::showMessage(const QString &text)
{
    if (m_notices)
        m_notices->show(text, QColor(), kNoticeDurationMs);
}

// --- Conversation filter --------------------------------------------------------

void HomeScreenState::updateFilterParams(const QVariant &params)
{
    Console::line(QStringLiteral("🔍 更新筛选参数: ") + filterText(params));
    setFilter(params, false);
    // An empty map is stored as given but logged as a cleared filter.
    const bool present = params.isValid() && !params.isNull() && !params.toMap().isEmpty();
    Console::line(present ? QStringLiteral("🔍 设置筛选参数: ") + filterText(params) : QStringLiteral("🔍 清除筛选参数"));
}

void HomeScreenState::closeFilterPanel()
{
    // The current parameters are handed back in, so the filter stays in force and just the panel
    // goes.
    setFilter(m_filterParams, false);
}

void HomeScreenState::setFilter(QVariant params, bool showPanel)
{
    // Both values are set before the single signal, which goes out even when nothing differs.
    m_filterParams = std::move(params);
    m_showFilterPanel = showPanel;
    emit filterChanged();
}
