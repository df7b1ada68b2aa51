import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palimo

// The frame of a page that only its path reaches: a title bar with a back
// button to the home window.
Page {
    id: page

    property MyApp app
    property string heading
    property color barColor: AppTheme.brand

    header: Rectangle {
        implicitHeight: AppTheme.toolbarHeight
        color: page.barColor

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 16
            spacing: 4
            ToolButton {
                objectName: "backButton"
                contentItem: Icon {
                    name: "arrowBack"
                    size: 22
                    color: "white"
                }
                onClicked: page.app.router.go("/home")
            }
            Label {
                objectName: "pageTitle"
                Layout.fillWidth: true
                text: page.heading
                font: AppTheme.textFont("appBarTitle")
                color: "white"
                elide: Text.ElideRight
            }
        }
    }
}
