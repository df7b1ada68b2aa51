pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palimo

// One transfer under a file preview: the file, the share done, and the
// transferred bytes, speed and time left that the record carries.
Rectangle {
    id: card

    property bool isUpload: true
    property real progress: 0
    property string fileName: "unknown_file"
    property var fileSize
    property real transferSpeed: 0
    property var eta
    readonly property color accent: isUpload ? AppTheme.brand : "#3B82F6"

    signal cancelRequested()

    objectName: isUpload ? "uploadCard" : "downloadCard"
    implicitHeight: column.implicitHeight + 16
    radius: 8
    color: "#F8FAFC"
    border.color: Qt.rgba(AppTheme.brand.r, AppTheme.brand.g, AppTheme.brand.b, 0.15)
    border.width: 1

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 8
        spacing: 6

        RowLayout {
            spacing: 6
            Icon {
                name: card.isUpload ? "cloudUpload" : "cloudDownload"
                size: 16
                color: card.accent
                rotation: card.progress * 720
            }
            Label {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: card.fileName
                elide: Text.ElideRight
                font.pixelSize: 11
                color: "#111827"
            }
            Rectangle {
                radius: 4
                color: card.accent
                implicitWidth: badge.implicitWidth + 8
                implicitHeight: badge.implicitHeight + 4
                Label {
                    id: badge
                    objectName: "transferPercent"
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    text: L10n.texts, MessageBubbleLook.badgeText(card.isUpload, card.progress)
                    color: "white"
                    font.pixelSize: 9
                }
            }
            CircleButton {
                objectName: "cancelTransferButton"
                diameter: 22
                fill: "#FDECEA"
                iconName: "close"
                iconSize: 12
                iconColor: "#E53935"
                onClicked: card.cancelRequested()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 4
            radius: 2
            color: "#E2E8F0"
            Rectangle {
                width: parent.width * Math.max(0, Math.min(1, card.progress))
                height: parent.height
                radius: 2
                color: card.accent
                Behavior on width { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
            }
        }

        RowLayout {
            Label {
                objectName: "transferredText"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: MessageBubbleLook.transferredText(card.fileSize, card.progress)
                font.pixelSize: 9
                color: AppTheme.textSecondary
            }
            Icon {
                visible: card.transferSpeed > 0
                name: "speed"
                size: 10
                color: AppTheme.textSecondary
            }
            Label {
                objectName: "transferSpeedText"
                textFormat: Text.PlainText
                text: MessageBubbleLook.speedText(card.transferSpeed, card.eta)
                font.pixelSize: 9
                color: AppTheme.textSecondary
            }
        }
    }
}
