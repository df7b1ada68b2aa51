#include "widgets/file_dialog_check.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlError>

namespace {
// The innermost error, the one that names what is missing, with where it was met.
QString reasonOf(const QQmlComponent &component)
{
    const QList<QQmlError> errors = component.errors();
    return errors.isEmpty() ? component.errorString() : errors.last().toString();
}
} // namespace

QString FileDialogCheck::problem(QQmlEngine &engine)
{
    // The import loads the module's plugin, which holds the dialog's QML;
    // compiling the dialog then resolves every module that its QML imports.
    // The engine keeps the compiled types, so asking again is cheap.
    QQmlComponent module(&engine);
    module.setData("import QtQml\nimport QtQuick.Dialogs.quickimpl\nQtObject {}\n", QUrl());
    if (module.isError())
        return reasonOf(module);
    const QQmlComponent dialog(
        &engine, QUrl(QStringLiteral("qrc:/qt-project.org/imports/QtQuick/Dialogs/quickimpl/qml/FileDialog.qml")));
    return dialog.isError() ? reasonOf(dialog) : QString();
}
