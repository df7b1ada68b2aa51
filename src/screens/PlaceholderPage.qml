import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palimo

// A page opened above the home window whose content is not built yet: its
// title bar with a back button that closes it.
Page {
    id: page

    objectName: "placeholderPage"

    property MyApp app
    property string heading

    background: Rectangle { color: AppTheme.surface }

    header: Rectangle {
        implicitHeight: AppTheme.toolbarHeight
        color: AppTheme.surface

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 16
            spacing: 4
            ToolButton {
                objectName: "placeholderBackButton"
                contentItem: Icon { name: "arrowBack"; size: 24 }
                onClicked: page.StackView.view.pop()
            }
            Label {
                objectName: "placeholderTitle"
                Layout.fillWidth: true
                Layout.leftMargin: 12
                text: page.heading
                font: AppTheme.textFont("appBarTitle")
                color: AppTheme.textPrimary
                elide: Text.ElideRight
            }
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: AppTheme.border
        }
    }
}
