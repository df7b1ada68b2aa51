#include "router/app_entry.h"

#include "application.h"
#include "config/debug_config.h"

#include <QGuiApplication>

int runPalimo(int &argc, char **argv, const std::function<void(MyApp &)> &onShown)
{
    DebugConfig::installMessageHandler();

    QGuiApplication guiApplication(argc, argv);
    MyApp::prepareApplication();

    Application application;
    if (!application.start())
        return 1;
    if (onShown)
        onShown(application.root());
    return QGuiApplication::exec();
}
