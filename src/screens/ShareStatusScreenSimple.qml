pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Palimo

// The full-window page shown when a share started the application: the
// progress of the background send, then its outcome; it closes itself once
// the share is finished. Its only controls come while the session's token
// waits for the keyring: ask the keyring again, give the share up, or end
// the stored session and register again.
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

            // While the keyring keeps the share waiting, the icon turns for
            // its first seconds, then a still clock stands in its place.
            SpinnerRest {
                id: keyringSpinner
                objectName: "shareSpinnerRest"
                waiting: page.screenState.waitingForKeyring
                asking: page.screenState.askingKeyring
            }

            Icon {
                id: statusIcon
                objectName: "shareStatusIcon"
                Layout.alignment: Qt.AlignHCenter
                size: 80
                name: page.screenState.isCompleted ? (page.screenState.isSuccess ? "checkCircle" : "error")
                                                   : (keyringSpinner.resting ? "schedule" : "sync")
                color: !page.screenState.isCompleted ? "#2196F3"
                                                     : (page.screenState.isSuccess ? "#4CAF50" : "#F44336")

                RotationAnimation on rotation {
                    objectName: "shareStatusTurning"
                    running: !page.screenState.isCompleted && !keyringSpinner.resting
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
                text: page.screenState.waitingForKeyring ? L10n.texts.waitingForKeyring : page.screenState.statusTitle
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: "#212121"
                wrapMode: Text.Wrap
            }

            Label {
                objectName: "shareStatusDetail"
                textFormat: Text.PlainText
                visible: text !== ""
                Layout.fillWidth: true
                Layout.topMargin: 8
                horizontalAlignment: Text.AlignHCenter
                text: page.screenState.waitingForKeyring ? L10n.texts.waitingForKeyringHint
                                                         : page.screenState.statusDetail
                font.pixelSize: 14
                color: "#757575"
                wrapMode: Text.Wrap
            }

            Row {
                objectName: "shareKeyringActions"
                visible: page.screenState.waitingForKeyring
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 20
                spacing: 12

                AppButton {
                    objectName: "shareKeyringRetryButton"
                    variant: "outlined"
                    busy: keyringSpinner.asking && !keyringSpinner.resting
                    enabled: !keyringSpinner.asking
                    text: L10n.texts.retry
                    onClicked: page.screenState.retryKeyring()
                }
                AppButton {
                    objectName: "shareGiveUpButton"
                    variant: "text"
                    tint: "#757575"
                    text: L10n.texts.cancel
                    onClicked: page.screenState.giveUp()
                }
            }

            AppButton {
                objectName: "shareKeyringSessionEndButton"
                visible: page.screenState.waitingForKeyring
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: parent.width
                Layout.topMargin: 8
                variant: "text"
                tint: "#757575"
                text: L10n.texts.waitingForKeyringSessionEnd
                onClicked: page.screenState.endKeyringSession()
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
