import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palimo

// One agreement document in a dialog that a tap outside closes.
Popup {
    id: viewer

    property string title
    property var blocks: []
    property string iconName: "description"

    objectName: "agreementDocumentViewer"
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: Math.min(Overlay.overlay ? Overlay.overlay.width - 48 : 560, 560)
    height: Math.min(Overlay.overlay ? Overlay.overlay.height - 48 : 640, 640)
    padding: 0

    background: Rectangle {
        radius: 16
        color: AppTheme.surface
    }

    contentItem: ColumnLayout {
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            Layout.leftMargin: 20
            spacing: 10

            Icon {
                name: viewer.iconName
                size: 22
                color: AppTheme.brand
            }
            Label {
                Layout.fillWidth: true
                text: viewer.title
                font: AppTheme.textFont("headlineMedium")
                color: AppTheme.textPrimary
                elide: Text.ElideRight
            }
            ToolButton {
                objectName: "closeDocumentButton"
                implicitWidth: 36
                implicitHeight: 36
                contentItem: Icon {
                    name: "close"
                    size: 20
                    color: AppTheme.textSecondary
                }
                onClicked: viewer.close()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: AppTheme.border
        }

        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: availableWidth

            AgreementDocument {
                objectName: "agreementDocument"
                x: 20
                width: scroll.availableWidth - 40
                blocks: viewer.blocks
                bottomPadding: 20
            }
        }
    }
}
