#include "router/app_entry.h"

#include <QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(PalimoPlugin)

int main(int argc, char *argv[])
{
    return runPalimo(argc, argv);
}
