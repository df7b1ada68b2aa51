#include "application.h"
#include "config/debug_config.h"

#include <QGuiApplication>
#include <QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(PalimoPlugin)

int main(int argc, char *argv[])
{
    DebugConfig::installMessageHandler();
    QGuiApplication guiApplication(argc, argv);
    MyApp::prepareApplication();

    Application application;
    if (!application.start())
        return 1;
    return QGuiApplication::exec();
}
