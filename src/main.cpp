#include "config/debug_config.h"
#include "providers/app_session.h"
#include "router/my_app.h"

#include <QGuiApplication>
#include <QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(PalimoPlugin)

int main(int argc, char *argv[])
{
    DebugConfig::installMessageHandler();

    QGuiApplication application(argc, argv);
    MyApp::prepareApplication();

    const std::unique_ptr<SessionState> session = createAppSession();
    MyApp root(*session, MyApp::Platform::current());
    if (!root.load())
        return 1;
    return QGuiApplication::exec();
}
