pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Palimo

// A path that no route holds.
Page {
    id: page

    objectName: "pathErrorScreen"

    property MyApp app
    property string path

    background: Rectangle { color: AppTheme.surface }

    Label {
        objectName: "pathErrorText"
        textFormat: Text.PlainText
        anchors.centerIn: parent
        text: L10n.texts.pathError(page.path)
        font: AppTheme.textFont("bodyLarge")
        color: AppTheme.textPrimary
    }
}
