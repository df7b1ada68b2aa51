pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Palimo

// The full-window page shown when a share started the application: the
// progress of the background send, then its outcome; it closes itself once
// the share is finished. It has no controls.
Popup {
    id: page

    // The opener may give its own; otherwise the page makes the application's.
    property ShareStatusScreenState screenState: ShareStatusScreenState {}

    objectName: "shareStatusScreen"
    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    modal: true
    closePolicy: Popup.NoAutoClose
    padding: 0

    background: Rectangle {
        color: "white"
    }

    Component.onCompleted: screenState.start()

    Connections {
        target: page.screenState
        function onFinished() { page.close() }
    }

    contentItem: Item {
        ColumnLayout {
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 480)
            spacing: 0

            Icon {
                id: statusIcon
                objectName: "shareStatusIcon"
                Layout.alignment: Qt.AlignHCenter
                size: 80
                name: !page.screenState.isCompleted ? "sync"
                                                    : (page.screenState.isSuccess ? "checkCircle" : "error")
                color: !page.screenState.isCompleted ? "#2196F3"
                                                     : (page.screenState.isSuccess ? "#4CAF50" : "#F44336")

                RotationAnimation on rotation {
                    running: !page.screenState.isCompleted
                    from: 0
                    to: 360
                    duration: 1000
                    loops: Animation.Infinite
                    onStopped: statusIcon.rotation = 0
                }
            }

            Label {
                objectName: "shareStatusTitle"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                Layout.topMargin: 24
                horizontalAlignment: Text.AlignHCenter
                text: page.screenState.statusTitle
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: "#212121"
                wrapMode: Text.Wrap
            }

            Label {
                objectName: "shareStatusDetail"
                textFormat: Text.PlainText
                visible: page.screenState.statusDetail !== ""
                Layout.fillWidth: true
                Layout.topMargin: 8
                horizontalAlignment: Text.AlignHCenter
                text: page.screenState.statusDetail
                font.pixelSize: 14
                color: "#757575"
                wrapMode: Text.Wrap
            }

            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 40
                spacing: 8
                Icon {
                    name: "share"
                    size: 20
                    color: "#2196F3"
                }
                Label {
                    text: "Palimo"
                    font.pixelSize: 16
                    font.weight: Font.Medium
                    color: "#2196F3"
                }
            }
        }
    }
}
