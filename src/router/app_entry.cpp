#include "router/app_entry.h"

#include "config/debug_config.h"
#include "providers/app_session.h"
#include "router/my_app.h"

#include <QGuiApplication>

int runPalimo(int &argc, char **argv, const std::function<void(MyApp &)> &onShown)
{
    DebugConfig::installMessageHandler();

    QGuiApplication application(argc, argv);
    MyApp::prepareApplication();

    const std::unique_ptr<SessionState> session = createAppSession();
    MyApp root(*session, MyApp::Platform::current());
    if (!root.load())
        return 1;
    if (onShown)
        onShown(root);
    return QGuiApplication::exec();
}
