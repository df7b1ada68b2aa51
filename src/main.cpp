#include "config/debug_config.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>

Q_IMPORT_QML_PLUGIN(PalimoPlugin)

int main(int argc, char *argv[])
{
    DebugConfig::installMessageHandler();

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("palimo"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Palimo"));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/Palimo/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    return QGuiApplication::exec();
}
