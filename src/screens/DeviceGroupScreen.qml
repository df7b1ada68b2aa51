pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Palimo

// The devices of one group, reached by the path "/home/device-group/<id>":
// the group as the session knows it, its devices as the backend lists them,
// refresh, and leaving the group.
Page {
    id: page

    objectName: "deviceGroupScreen"

    required property MyApp app
    property string groupId

    background: Rectangle { color: AppTheme.inputFill }

    DeviceGroupState {
        id: pageState
        session: page.app.session
        notices: page.app.notices
        groupId: page.groupId
        onCloseRequested: page.app.router.go("/home")
    }

    Component.onCompleted: pageState.loadDevices()

    header: Rectangle {
        implicitHeight: AppTheme.toolbarHeight
        color: AppTheme.brand

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 4
            spacing: 4
            ToolButton {
                objectName: "backButton"
                contentItem: Icon { name: "arrowBack"; size: 22; color: "white" }
                onClicked: page.app.router.go("/home")
            }
            Label {
                objectName: "pageTitle"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: pageState.title
                font: AppTheme.textFont("appBarTitle")
                color: "white"
                elide: Text.ElideRight
            }
            ToolButton {
                objectName: "refreshButton"
                ToolTip.visible: hovered
                ToolTip.text: L10n.texts.refresh
                contentItem: Icon { name: "refresh"; size: 22; color: "white" }
                onClicked: pageState.refresh()
            }
            ToolButton {
                objectName: "menuButton"
                contentItem: Icon { name: "moreVert"; size: 22; color: "white" }
                onClicked: menu.open()
                Menu {
                    id: menu
                    objectName: "groupMenu"
                    margins: 8
                    y: parent.height
                    MenuItem {
                        objectName: "leaveMenuItem"
                        height: 48
                        contentItem: Row {
                            spacing: 12
                            leftPadding: 12
                            Icon { anchors.verticalCenter: parent.verticalCenter; name: "exitToApp"; size: 20; color: AppTheme.alertRed }
                            Label {
                                anchors.verticalCenter: parent.verticalCenter
                                text: L10n.texts.leaveGroup
                                color: AppTheme.alertRed
                            }
                        }
                        onTriggered: leaveDialog.open()
                    }
                }
            }
        }
    }

    BusyIndicator {
        objectName: "loadingIndicator"
        anchors.centerIn: parent
        visible: pageState.loading
        running: visible
        Material.accent: AppTheme.brand
    }

    ColumnLayout {
        objectName: "deviceGroupBody"
        anchors.fill: parent
        anchors.margins: AppTheme.getPadding(page.width)
        visible: !pageState.loading
        spacing: 16

        // The summary card; counts come from the loaded list.
        Rectangle {
            objectName: "summaryCard"
            visible: pageState.groupFound
            Layout.fillWidth: true
            implicitHeight: 80
            radius: AppTheme.cardRadius
            color: AppTheme.surface
            border.color: AppTheme.border
            RowLayout {
                anchors.fill: parent
                anchors.margins: 16
                spacing: 14
                Rectangle {
                    implicitWidth: 48
                    implicitHeight: 48
                    radius: 12
                    color: Qt.rgba(AppTheme.brand.r, AppTheme.brand.g, AppTheme.brand.b, 0.1)
                    Icon { anchors.centerIn: parent; name: "devices"; size: 26; color: AppTheme.brand }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Label {
                        objectName: "summaryName"
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        text: pageState.groupName
                        font.pixelSize: 16
                        font.bold: true
                        color: AppTheme.textPrimary
                        elide: Text.ElideRight
                    }
                    Label {
                        text: L10n.texts.createdOn("") // the date is not shown
                        font: AppTheme.textFont("bodyMedium")
                        color: AppTheme.textSecondary
                    }
                }
                Chip {
                    objectName: "summaryCount"
                    text: L10n.texts.deviceCount(pageState.deviceCount)
                    fill: AppTheme.border
                    textColor: AppTheme.textSecondary
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                text: L10n.texts.deviceList
                font.pixelSize: 15
                font.bold: true
                color: AppTheme.textPrimary
            }
            Chip {
                objectName: "listCount"
                text: L10n.texts.deviceCount(pageState.deviceCount)
                fill: AppTheme.brand
                textColor: "white"
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Column {
                objectName: "noDevices"
                anchors.centerIn: parent
                visible: pageState.devices.length === 0
                spacing: 12
                Icon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "devices"
                    size: 64
                    color: AppTheme.textTertiary
                }
                Label {
                    text: L10n.texts.noDevicesToDisplay
                    color: AppTheme.textSecondary
                }
            }

            ListView {
                id: deviceList
                objectName: "deviceList"
                anchors.fill: parent
                clip: true
                spacing: 12
                model: pageState.devices
                delegate: DeviceCard {}
            }
        }
    }

    component Chip: Rectangle {
        property alias text: chipLabel.text
        property color fill
        property color textColor
        implicitWidth: chipLabel.implicitWidth + 16
        implicitHeight: chipLabel.implicitHeight + 6
        radius: height / 2
        color: fill
        Label {
            id: chipLabel
            textFormat: Text.PlainText
            anchors.centerIn: parent
            font.pixelSize: 11
            color: parent.textColor
        }
    }

    component DeviceCard: Rectangle {
        id: card
        required property var modelData
        required property int index
        objectName: "deviceCard" + index
        width: ListView.view.width
        implicitHeight: 68
        radius: AppTheme.cardRadius
        color: AppTheme.surface
        border.color: AppTheme.border

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 8
            spacing: 12
            Rectangle {
                implicitWidth: 40
                implicitHeight: 40
                radius: 10
                color: card.modelData.isCurrentDevice
                       ? Qt.rgba(AppTheme.brand.r, AppTheme.brand.g, AppTheme.brand.b, 0.1) : "#F3F4F6"
                Icon {
                    objectName: "deviceIcon"
                    anchors.centerIn: parent
                    name: card.modelData.icon
                    size: 22
                    color: card.modelData.isCurrentDevice ? AppTheme.brand : AppTheme.textSecondary
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                RowLayout {
                    spacing: 6
                    Label {
                        objectName: "deviceName"
                        textFormat: Text.PlainText
                        Layout.maximumWidth: card.width - 220
                        text: card.modelData.name
                        font.pixelSize: 14
                        font.bold: card.modelData.isCurrentDevice
                        color: AppTheme.textPrimary
                        elide: Text.ElideRight
                    }
                    Chip {
                        objectName: "currentDeviceChip"
                        visible: card.modelData.isCurrentDevice
                        text: L10n.texts.currentDevice
                        fill: AppTheme.brand
                        textColor: "white"
                    }
                    Chip {
                        objectName: "ownerChip"
                        visible: card.modelData.isOwner
                        text: L10n.texts.groupOwner
                        fill: AppTheme.brand
                        textColor: "white"
                    }
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: card.modelData.subtitle
                    font: AppTheme.textFont("bodyMedium")
                    color: AppTheme.textSecondary
                    elide: Text.ElideRight
                }
            }
            ToolButton {
                objectName: "removeButton"
                visible: card.modelData.removable
                ToolTip.visible: hovered
                ToolTip.text: L10n.texts.removeDevice
                contentItem: Icon { name: "removeCircle"; size: 22; color: AppTheme.alertRed }
                onClicked: {
                    removeDialog.question = pageState.removeQuestion(card.index);
                    removeDialog.open();
                }
            }
        }
    }

    component ConfirmDialog: Popup {
        id: confirmDialog
        property alias title: titleLabel.text
        property alias question: questionLabel.text
        signal confirmed()
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 48 : 400, 400)
        modal: true
        focus: true
        // A tap outside closes it.
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        padding: 24
        background: Rectangle { radius: 16; color: AppTheme.surface }
        contentItem: ColumnLayout {
            spacing: 16
            Label {
                id: titleLabel
                textFormat: Text.PlainText
                font: AppTheme.textFont("headlineLarge")
                color: AppTheme.textPrimary
            }
            Label {
                id: questionLabel
                textFormat: Text.PlainText
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font: AppTheme.textFont("bodyLarge")
                color: AppTheme.textSecondary
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8
                AppButton {
                    objectName: "dialogCancelButton"
                    variant: "text"
                    tint: AppTheme.textSecondary
                    text: L10n.texts.cancel
                    onClicked: confirmDialog.close()
                }
                AppButton {
                    objectName: "dialogConfirmButton"
                    variant: "text"
                    tint: AppTheme.alertRed
                    text: L10n.texts.confirm
                    onClicked: { confirmDialog.close(); confirmDialog.confirmed() }
                }
            }
        }
    }

    ConfirmDialog {
        id: removeDialog
        objectName: "removeDeviceDialog"
        title: L10n.texts.removeDevice
        onConfirmed: pageState.confirmRemoveDevice()
    }

    ConfirmDialog {
        id: leaveDialog
        objectName: "leaveGroupDialog"
        title: L10n.texts.leaveGroup
        question: L10n.texts.confirmLeaveGroup
        onConfirmed: pageState.leaveGroup()
    }
}
