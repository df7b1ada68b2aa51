pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Palimo

// The create-group dialog of the home window. While a creation runs the field
// and both buttons are disabled; a tap outside never closes it.
Popup {
    id: dialog

    objectName: "createGroupDialog"

    required property MyApp app
    readonly property alias flow: flow

    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: flow.creating ? Popup.NoAutoClose : Popup.CloseOnEscape
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 400, 400)
    padding: 24
    background: Rectangle {
        radius: 16
        color: AppTheme.surface
    }

    CreateGroupFlow {
        id: flow
        groups: dialog.app.groups
        notices: dialog.app.notices
        onFinished: dialog.close()
    }

    onOpened: nameField.forceActiveFocus()

    contentItem: ColumnLayout {
        spacing: 0

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 56
            implicitHeight: 56
            radius: 28
            color: Qt.rgba(AppTheme.brand.r, AppTheme.brand.g, AppTheme.brand.b, 0.1)
            Icon {
                anchors.centerIn: parent
                name: "groupAdd"
                size: 28
                color: AppTheme.brand
            }
        }
        Label {
            Layout.fillWidth: true
            Layout.topMargin: 16
            horizontalAlignment: Text.AlignHCenter
            text: L10n.texts.createGroup
            font: AppTheme.textFont("headlineLarge")
            color: AppTheme.textPrimary
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            Layout.topMargin: 20
            text: L10n.texts.groupName
            font: AppTheme.textFont("bodySmall")
            color: AppTheme.textSecondary
        }
        TextField {
            id: nameField
            objectName: "groupNameField"
            Layout.fillWidth: true
            Layout.topMargin: 4
            enabled: !flow.creating
            placeholderText: L10n.texts.groupNameHint
            Material.accent: AppTheme.brand
            Keys.onReturnPressed: flow.submit(text)
            Keys.onEnterPressed: flow.submit(text)
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 24
            spacing: 12
            AppButton {
                objectName: "createGroupCancelButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                variant: "outlined"
                tint: AppTheme.textSecondary
                enabled: !flow.creating
                text: L10n.texts.cancel
                onClicked: dialog.close()
            }
            AppButton {
                objectName: "createGroupConfirmButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                enabled: !flow.creating
                busy: flow.creating
                opacity: flow.creating ? 0.6 : 1
                text: flow.creating ? L10n.texts.creating : L10n.texts.createGroup
                onClicked: flow.submit(nameField.text)
            }
        }
    }
}
