pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Palimo

// Asks before the text of a "palimo:" link is sent to the current group, which it names.
Popup {
    id: dialog

    required property ShareLinkConfirmation question

    objectName: "shareLinkConfirmDialog"
    modal: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: Math.min(Overlay.overlay ? Overlay.overlay.width - 48 : 420, 420)
    padding: 24

    background: Rectangle {
        radius: 16
        color: AppTheme.surface
    }

    onClosed: question.answer(false)

    contentItem: ColumnLayout {
        spacing: 16

        RowLayout {
            spacing: 10
            Icon {
                name: "share"
                size: 24
                color: AppTheme.brand
            }
            Label {
                Layout.fillWidth: true
                text: L10n.texts.share
                font: AppTheme.textFont("headlineLarge")
                color: AppTheme.textPrimary
            }
        }

        Label {
            objectName: "shareLinkGroup"
            Layout.fillWidth: true
            visible: dialog.question.groupName.length > 0
            text: L10n.texts.shareLinkTargetGroup(dialog.question.groupName)
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 14
            font.bold: true
            color: AppTheme.textPrimary
        }

        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(linkText.implicitHeight, 240)
            clip: true
            Label {
                id: linkText
                objectName: "shareLinkText"
                width: dialog.availableWidth
                text: dialog.question.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 14
                color: AppTheme.textPrimary
            }
        }

        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8
            AppButton {
                objectName: "shareLinkCancel"
                variant: "text"
                text: L10n.texts.cancel
                onClicked: {
                    dialog.question.answer(false);
                    dialog.close();
                }
            }
            AppButton {
                objectName: "shareLinkConfirm"
                text: L10n.texts.confirm
                onClicked: {
                    dialog.question.answer(true);
                    dialog.close();
                }
            }
        }
    }
}
