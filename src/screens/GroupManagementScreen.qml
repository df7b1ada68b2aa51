pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Palimo

// Managing one group: its information card with renaming, and its members
// with their options (rename this device, leave or dissolve, remove another
// device). The home window pushes it with the group's record:
//   StackView.view.push(Qt.resolvedUrl("GroupManagementScreen.qml"), { app: app, group: group })
Page {
    id: page

    objectName: "groupManagementScreen"

    required property MyApp app
    required property var group

    background: Rectangle { color: AppTheme.inputFill }

    GroupManagementState {
        id: pageState
        notices: page.app.notices
        groups: page.app.groups
        onCloseRequested: if (page.StackView.view) page.StackView.view.pop()
    }

    Component.onCompleted: {
        pageState.group = page.group;
        pageState.load();
    }

    header: Rectangle {
        implicitHeight: AppTheme.toolbarHeight
        color: AppTheme.surface
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 16
            spacing: 4
            ToolButton {
                objectName: "managementBackButton"
                contentItem: Icon { name: "arrowBack"; size: 24 }
                onClicked: page.StackView.view.pop()
            }
            Label {
                objectName: "pageTitle"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: pageState.title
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

    BusyIndicator {
        objectName: "loadingIndicator"
        anchors.centerIn: parent
        visible: pageState.loading
        running: visible
        Material.accent: AppTheme.brand
    }

    ListView {
        id: content
        objectName: "managementContent"
        anchors.fill: parent
        visible: !pageState.loading
        clip: true
        boundsBehavior: Flickable.DragOverBounds
        // Scrollable even when short, so that it can be pulled down. A margin
        // rather than a header: Qt 6.4 builds a header in a context of its
        // own, which a bound file's components refuse.
        topMargin: 1
        model: 1
        NumberAnimation on opacity { from: 0; to: 1; duration: 600; easing.type: Easing.OutCubic }

        // Pulled down past the threshold and let go: load again.
        readonly property bool pulledFar: verticalOvershoot < -72
        property bool armed: false
        onPulledFarChanged: if (pulledFar) armed = true
        onDraggingChanged: if (!dragging && armed) { armed = false; pageState.load() }

        delegate: ColumnLayout {
            width: ListView.view.width
            spacing: 20
            InfoCard {
                Layout.fillWidth: true
                Layout.margins: AppTheme.getPadding(page.width)
                Layout.bottomMargin: 0
            }
            MembersSection {
                Layout.fillWidth: true
                Layout.margins: AppTheme.getPadding(page.width)
                Layout.topMargin: 0
            }
        }
    }

    Label {
        objectName: "pullHint"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 8
        visible: content.verticalOvershoot < -24
        text: "↓"
        color: AppTheme.brand
        font.pixelSize: 20
    }

    component InfoCard: Rectangle {
        objectName: "groupInfoCard"
        implicitHeight: infoColumn.implicitHeight + 40
        radius: AppTheme.cardRadius
        color: AppTheme.brand

        ColumnLayout {
            id: infoColumn
            anchors.fill: parent
            anchors.margins: 20
            spacing: 14
            RowLayout {
                spacing: 12
                Icon { name: "group"; size: 32; color: "white" }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        objectName: "groupName"
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        text: pageState.groupName
                        font.pixelSize: 20
                        font.bold: true
                        color: "white"
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: "groupDescription"
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        visible: pageState.groupDescription !== ""
                        text: pageState.groupDescription
                        color: Qt.rgba(1, 1, 1, 0.85)
                        wrapMode: Text.Wrap
                    }
                }
            }
            RowLayout {
                spacing: 10
                Icon { name: "calendar"; size: 20; color: Qt.rgba(1, 1, 1, 0.85) }
                ColumnLayout {
                    spacing: 0
                    Label {
                        text: L10n.texts.createdOn("") // the date is not shown
                        font.pixelSize: 11
                        color: Qt.rgba(1, 1, 1, 0.8)
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: "createdOnValue"
                        textFormat: Text.PlainText
                        text: pageState.createdOn
                        font.pixelSize: 14
                        color: "white"
                        elide: Text.ElideRight
                    }
                }
            }
            AppButton {
                objectName: "renameGroupButton"
                Layout.alignment: Qt.AlignLeft
                variant: "outlined"
                tint: "white"
                iconName: "edit"
                text: L10n.texts.renameGroup
                onClicked: renameGroupDialog.open()
                background: Rectangle {
                    radius: 8
                    color: Qt.rgba(1, 1, 1, 0.15)
                    border.color: Qt.rgba(1, 1, 1, 0.6)
                }
            }
        }
    }

    component MembersSection: ColumnLayout {
        spacing: 12
        Label {
            objectName: "membersTitle"
            textFormat: Text.PlainText
            visible: pageState.members.length > 0
            text: pageState.membersTitle
            font.pixelSize: 16
            font.bold: true
            color: AppTheme.textPrimary
        }
        Repeater {
            model: pageState.members
            delegate: MemberCard {}
        }
        Column {
            objectName: "noMembers"
            visible: pageState.members.length === 0
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 32
            spacing: 10
            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "group"
                size: 56
                color: AppTheme.textTertiary
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: L10n.texts.noDevices
                color: AppTheme.textSecondary
            }
        }
    }

    component MemberCard: Rectangle {
        id: card
        required property var modelData
        required property int index
        objectName: "memberCard" + index
        Layout.fillWidth: true
        implicitHeight: 76
        radius: AppTheme.cardRadius
        color: AppTheme.surface
        border.color: modelData.isMe ? AppTheme.brand : AppTheme.border
        border.width: modelData.isMe ? 2 : 1

        // Each card arrives once, later cards later: 200 ms + 50 ms per index.
        property real arrival
        opacity: arrival
        transform: Translate { y: (1 - card.arrival) * 20 }
        NumberAnimation on arrival { from: 0; to: 1; duration: 200 + 50 * card.index }

        MouseArea {
            anchors.fill: parent
            onClicked: optionsSheet.openFor(card.index)
        }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 4
            spacing: 12
            Rectangle {
                implicitWidth: 44
                implicitHeight: 44
                radius: 12
                readonly property color tint: card.modelData.isMe ? AppTheme.brand : AppTheme.successGreen
                color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
                Label {
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    text: card.modelData.emoji
                    font.pixelSize: 22
                }
                Rectangle {
                    objectName: "statusDot"
                    width: 12
                    height: 12
                    radius: 6
                    x: parent.width - 9
                    y: parent.height - 9
                    border.color: "white"
                    border.width: 2
                    color: card.modelData.online ? AppTheme.successGreen : AppTheme.textTertiary
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    // The name takes what it needs and elides in a narrow window;
                    // the chip follows it.
                    Label {
                        id: memberName
                        objectName: "memberName"
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        Layout.maximumWidth: Math.ceil(nameMetrics.advanceWidth)
                        text: card.modelData.name
                        font.pixelSize: 14
                        font.bold: true
                        color: AppTheme.textPrimary
                        elide: Text.ElideRight
                        TextMetrics { id: nameMetrics; font: memberName.font; text: memberName.text }
                    }
                    Rectangle {
                        objectName: "myselfChip"
                        visible: card.modelData.isMe
                        implicitWidth: myself.implicitWidth + 12
                        implicitHeight: myself.implicitHeight + 4
                        radius: height / 2
                        color: AppTheme.brand
                        Label { id: myself; anchors.centerIn: parent; text: L10n.texts.myself; font.pixelSize: 10; color: "white" }
                    }
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: card.modelData.details
                    font: AppTheme.textFont("bodyMedium")
                    color: AppTheme.textSecondary
                    elide: Text.ElideRight
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: card.modelData.connected
                    font.pixelSize: 11
                    color: AppTheme.textTertiary
                    elide: Text.ElideRight
                }
            }
            ToolButton {
                objectName: "memberMenuButton"
                contentItem: Icon { name: "moreVert"; size: 20; color: AppTheme.textSecondary }
                onClicked: optionsSheet.openFor(card.index)
            }
        }
    }

    // The options of one member, from the bottom of the window.
    Drawer {
        id: optionsSheet
        objectName: "memberOptionsSheet"
        property int memberIndex: -1
        property var options: []
        edge: Qt.BottomEdge
        width: page.width
        height: sheetColumn.implicitHeight + 32
        parent: Overlay.overlay
        background: Rectangle { radius: 16; color: AppTheme.surface }

        function openFor(index) {
            memberIndex = index;
            options = pageState.memberOptions(index);
            open();
        }

        readonly property var rows: ({
            renameDevice: { icon: "edit", color: AppTheme.infoBlue, text: L10n.texts.deviceName },
            dissolve: { icon: "delete", color: AppTheme.alertRed, text: L10n.texts.dissolveGroup },
            leave: { icon: "exitToApp", color: AppTheme.warningOrange, text: L10n.texts.leaveGroup },
            remove: { icon: "removeCircle", color: AppTheme.alertRed, text: L10n.texts.removeDevice }
        })

        function choose(option) {
            close();
            if (option === "renameDevice")
                renameDeviceDialog.open();
            else if (option === "dissolve")
                dissolveDialog.open();
            else if (option === "leave")
                leaveDialog.open();
            else if (option === "remove")
                removeDialog.openFor(memberIndex);
        }

        ColumnLayout {
            id: sheetColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 16
            spacing: 4
            Label {
                objectName: "sheetTitle"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                horizontalAlignment: Text.AlignHCenter
                text: optionsSheet.memberIndex >= 0 ? pageState.memberName(optionsSheet.memberIndex) : ""
                font.pixelSize: 16
                font.bold: true
                color: AppTheme.textPrimary
            }
            Repeater {
                model: optionsSheet.options
                delegate: ItemDelegate {
                    id: option
                    required property string modelData
                    readonly property var row: optionsSheet.rows[modelData]
                    objectName: "option_" + modelData
                    Layout.fillWidth: true
                    contentItem: Row {
                        spacing: 16
                        Icon { anchors.verticalCenter: parent.verticalCenter; name: option.row.icon; size: 22; color: option.row.color }
                        Label {
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            text: option.row.text
                            font.pixelSize: 15
                            color: option.modelData === "renameDevice" ? AppTheme.textPrimary : option.row.color
                        }
                    }
                    onClicked: optionsSheet.choose(modelData)
                }
            }
        }
    }

    component DialogFrame: Popup {
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 48 : 400, 400)
        modal: true
        focus: true
        padding: 24
        background: Rectangle { radius: 16; color: AppTheme.surface }
    }

    DialogFrame {
        id: removeDialog
        objectName: "removeDeviceDialog"
        property int memberIndex: -1
        function openFor(index) { memberIndex = index; open() }
        contentItem: ColumnLayout {
            spacing: 16
            Label {
                text: L10n.texts.removeDevice
                font: AppTheme.textFont("headlineLarge")
                color: AppTheme.textPrimary
            }
            Label {
                objectName: "removeQuestion"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: removeDialog.memberIndex >= 0 ? pageState.removeQuestion(removeDialog.memberIndex) : ""
                color: AppTheme.textSecondary
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8
                AppButton {
                    variant: "text"
                    tint: AppTheme.textSecondary
                    text: L10n.texts.cancel
                    onClicked: removeDialog.close()
                }
                AppButton {
                    objectName: "removeConfirmButton"
                    tint: AppTheme.alertRed
                    text: L10n.texts.removeDevice
                    onClicked: { removeDialog.close(); pageState.removeDevice(removeDialog.memberIndex) }
                }
            }
        }
    }

    component LeavingDialog: DialogFrame {
        id: leaving
        property string iconName
        property color tint
        property string title
        property string question
        signal confirmed()
        contentItem: ColumnLayout {
            spacing: 14
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 64
                implicitHeight: 64
                radius: 32
                color: Qt.rgba(leaving.tint.r, leaving.tint.g, leaving.tint.b, 0.12)
                Icon { anchors.centerIn: parent; name: leaving.iconName; size: 32; color: leaving.tint }
            }
            Label {
                textFormat: Text.PlainText
                Layout.alignment: Qt.AlignHCenter
                text: leaving.title
                font: AppTheme.textFont("headlineLarge")
                color: AppTheme.textPrimary
            }
            Label {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: leaving.question
                color: AppTheme.textSecondary
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 6
                spacing: 12
                AppButton {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    variant: "outlined"
                    tint: AppTheme.textSecondary
                    text: L10n.texts.cancel
                    onClicked: leaving.close()
                }
                AppButton {
                    objectName: "leavingConfirmButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    tint: leaving.tint
                    text: leaving.title
                    onClicked: { leaving.close(); leaving.confirmed() }
                }
            }
        }
    }

    LeavingDialog {
        id: leaveDialog
        objectName: "leaveGroupDialog"
        iconName: "exitToApp"
        tint: AppTheme.warningOrange
        title: L10n.texts.leaveGroup
        question: L10n.texts.groupLeaveConfirm
        onConfirmed: pageState.leaveGroup()
    }

    LeavingDialog {
        id: dissolveDialog
        objectName: "dissolveGroupDialog"
        iconName: "delete"
        tint: AppTheme.alertRed
        title: L10n.texts.dissolveGroup
        question: L10n.texts.groupDissolveConfirm
        onConfirmed: pageState.dissolveGroup()
    }

    component NameDialog: DialogFrame {
        id: nameDialog
        property string title
        property string label
        property string hint
        property string startText
        // Answers whether the name was taken; a blank one leaves the dialog open.
        property var submit
        onOpened: { nameField.text = startText; nameField.forceActiveFocus() }
        contentItem: ColumnLayout {
            spacing: 16
            Label {
                textFormat: Text.PlainText
                text: nameDialog.title
                font: AppTheme.textFont("headlineLarge")
                color: AppTheme.textPrimary
            }
            Label {
                textFormat: Text.PlainText
                text: nameDialog.label
                font.pixelSize: 12
                color: AppTheme.textSecondary
            }
            TextField {
                id: nameField
                objectName: "nameField"
                Layout.fillWidth: true
                placeholderText: nameDialog.hint
                Material.accent: AppTheme.brand
                onAccepted: okButton.clicked()
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8
                AppButton {
                    variant: "text"
                    tint: AppTheme.textSecondary
                    text: L10n.texts.cancel
                    onClicked: nameDialog.close()
                }
                AppButton {
                    id: okButton
                    objectName: "nameOkButton"
                    variant: "text"
                    text: L10n.texts.ok
                    onClicked: {
                        const name = nameField.text;
                        if (name.trim() === "") {
                            nameDialog.submit(name); // tells the user, the dialog stays
                            return;
                        }
                        nameDialog.close();
                        nameDialog.submit(name);
                    }
                }
            }
        }
    }

    NameDialog {
        id: renameGroupDialog
        objectName: "renameGroupDialog"
        title: L10n.texts.renameGroup
        label: L10n.texts.groupName
        hint: L10n.texts.enterNewGroupName
        startText: pageState.currentName
        submit: name => pageState.renameGroup(name)
    }

    NameDialog {
        id: renameDeviceDialog
        objectName: "renameDeviceDialog"
        title: L10n.texts.deviceName
        label: L10n.texts.deviceName
        hint: L10n.texts.deviceName
        startText: ""
        submit: name => pageState.renameDevice(name)
    }

    // Covers the page while a rename runs; a tap outside does not close it.
    DialogFrame {
        objectName: "renameProgressDialog"
        visible: pageState.renaming
        closePolicy: Popup.NoAutoClose
        width: undefined
        contentItem: RowLayout {
            spacing: 20
            BusyIndicator {
                implicitWidth: 32
                implicitHeight: 32
                padding: 0
                Material.accent: AppTheme.brand
            }
            Label {
                textFormat: Text.PlainText
                text: pageState.renamingDevice ? L10n.texts.loading : L10n.texts.renamingGroup
                color: AppTheme.textPrimary
            }
        }
    }
}
