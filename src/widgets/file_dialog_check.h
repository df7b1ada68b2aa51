#pragma once

#include <QString>

class QQmlEngine;

// Whether the toolkit's own file dialog can be made in an engine. Where the
// platform theme offers no dialog of the desktop's own, the toolkit builds its
// dialog from QML modules of its own; when one of them is not installed, Qt
// cannot open the dialog and fails as it opens it, so the picker asks first.
namespace FileDialogCheck {
// Empty when the dialog can be made; otherwise the reason, as the engine gives it.
QString problem(QQmlEngine &engine);
} // namespace FileDialogCheck
