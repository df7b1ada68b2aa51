/*
 * Wires the session, the groups, the window root and the start-up sequence to each other and to
 * the process-wide services. The constructor makes all connections before start() loads the
 * window, and the first frame then sets off the background work. Two of the services keep
 * callbacks that reach into this object, so the destructor takes them back.
 */
#include "application.h"

#include "api/device_auth_service.h"
#include "config/app_settings.h"
#include "platform/app_links.h"
#include "realtime/status_refresh_manager.h"
#include "realtime/websocket_manager.h"
#include "realtime/websocket_service.h"
#include "share/background_share_service.h"
#include "share/system_share_service.h"
#include "storage/local_storage_service.h"
#include "storage/preferences_store.h"
#include "storage/session_token_store.h"
#include "utils/console.h"
#include "widgets/share_link_confirmation.h"

// The members are built in the order the class declares them, which matters: the root refers to
// the session, and the start-up sequence to the root's navigator. Destruction runs in reverse, so
// the groups outlive the root that holds a pointer to them.
Application::Application()
    : m_session(DeviceAuthService::instance(), WebSocketService::instance(), StatusRefreshManager::instance())
    , m_groups(GroupService(AppSettings::instance().apiBase()), PreferencesStore::instance(),
          WebSocketService::instance(), WebSocketManager::instance())
    , m_root(m_session, MyApp::Platform::current())
    , m_startup(StartupSequence::Services::application(), *m_root.navigator())
{
    m_root.setGroups(&m_groups);
    m_root.setSessionTokens(&SessionTokenStore::desktop());
    m_root.setHomeServices(
        { &WebSocketService::instance(), &WebSocketManager::instance(), &StatusRefreshManager::instance(),
            &SystemShareService::instance(), AppSettings::instance().apiBase(), &PreferencesStore::instance(),
            systemClock(), &LocalStorageService::instance(), AppSettings::instance().serverRoot() });
    QObject::connect(&m_root.lifecycle(), &AppLifecycleObserver::stateChanged, &m_session,
        &AuthProvider::didChangeAppLifecycleState);
    // The session shows this device under the name a rename gave it.
    QObject::connect(&m_groups, &GroupProvider::deviceRenamed, &m_session, &AuthProvider::applyDeviceRename);
    // A share that registers this device leaves the window on its session.
    BackgroundShareService::setApplicationRegistrationListener([session = QPointer<AuthProvider>(&m_session)] {
        if (session)
            session->takeUpStoredSession();
    });
    // Plain pointers are captured here; they stay valid because the destructor clears the callback
    // before the members go.
    RootNavigator *navigator = m_root.navigator();
    GroupProvider *groups = &m_groups;
    SystemShareService::instance().setLinkConfirmation([navigator, groups](QString text) {
        // The name is empty when no group is current.
        const QString groupName
            = groups->currentGroup() ? groups->currentGroup()->value(QStringLiteral("name")).toString() : QString();
        return ShareLinkConfirmation::ask(*navigator, std::move(text), groupName);
    });
}

// This body runs while all members still exist, so neither callback can be left pointing at a
// destroyed one.
Application::~Application()
{
    SystemShareService::instance().setLinkConfirmation({});
    BackgroundShareService::setApplicationRegistrationListener({});
}

void Application::takeForwardedLaunch(const LaunchRequest &request)
{
    Console::line(QStringLiteral("📨 收到另一次启动的请求: ") + QString::number(request.files.size())
        + QStringLiteral(" 个文件, ") + QString::number(request.links.size()) + QStringLiteral(" 个链接"));
    // Without a window yet, only the raising is skipped; files and links are still delivered.
    if (QQuickWindow *window = m_root.window()) {
        window->show();
        window->raise();
        window->requestActivate();
    }
    if (!request.files.isEmpty())
        SystemShareService::instance().handleSharedData(request.shareData());
    for (const QUrl &link : request.links)
        DesktopAppLinks::desktopInstance().deliver(link);
}

bool Application::start()
{
    Console::line(QStringLiteral("🔍 开始检查分享Intent..."));
    Console::line(QStringLiteral("⏳ 延迟检查分享Intent，先启动应用..."));
    // Loading comes first because the connection below needs the window. frameSwapped is emitted
    // for each frame, and the single-shot connection lets only the first one start the sequence.
    if (!m_root.load())
        return false;
    // The background sequences begin once the window has shown its first
    // frame, so nothing of theirs delays it.
    QObject::connect(
        m_root.window(), &QQuickWindow::frameSwapped, &m_startup, &StartupSequence::start, Qt::SingleShotConnection);
    return true;
}
