#include "router/app_entry.h"

#include "application.h"
#include "config/debug_config.h"

#include "platform/app_links.h"
#include "platform/desktop_entry.h"
#include "platform/launch_request.h"
#include "platform/paths.h"
#include "platform/share_channel.h"
#include "platform/single_instance.h"
#include "storage/session_token_store.h"
#include "utils/console.h"

#include <QDir>
#include <QGuiApplication>

int runPalimo(int &argc, char **argv, const std::function<void(MyApp &)> &onShown)
{
    DebugConfig::installMessageHandler();

    QGuiApplication guiApplication(argc, argv);
    MyApp::prepareApplication();

    // The only place that reads the command line: files and "palimo:" links
    // from the desktop. A later launch hands them to the running instance and
    // ends here, before it opens any of the application's files.
    const LaunchRequest launch = LaunchRequest::fromArguments(guiApplication.arguments().mid(1), QDir::currentPath());
    SingleInstance instance(SingleInstance::serverNameFor(Paths::instance().appDataDir()));
    switch (instance.claimOrForward(launch)) {
    case SingleInstance::Role::Forwarded:
        return 0;
    case SingleInstance::Role::Failed:
        Console::line(QStringLiteral("❌ 无法把启动请求交给正在运行的实例"));
        return 1;
    case SingleInstance::Role::Primary:
        break;
    }
    if (!DesktopEntry::installIfAbsent(DesktopEntry::dataDirs(), QCoreApplication::applicationFilePath()))
        Console::line(QStringLiteral("⚠️ 无法写入桌面入口"));
    DesktopShareChannel::desktopInstance().setLaunchShare(launch.shareData());
    DesktopAppLinks::desktopInstance().setLaunchLinks(launch.links);

    // The window comes up at once; the session token is read behind it, and
    // the session holder waits for it.
    SessionTokenStore::desktop().load();
    Application application;
    QObject::connect(&instance, &SingleInstance::requestReceived, &guiApplication,
        [&application](const LaunchRequest &request) { application.takeForwardedLaunch(request); });
    if (!application.start())
        return 1;
    if (onShown)
        onShown(application.root());
    return QGuiApplication::exec();
}
