pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palimo

// The home window: the sidebar with this device, its groups and the settings
// and log-out entries, beside the message pane of the current group.
Page {
    id: page

    objectName: "homeScreen"

    property MyApp app

    readonly property alias state: homeState
    readonly property var groupList: app && app.groups ? app.groups.groups : []
    readonly property string currentGroupId: app && app.groups ? app.groups.currentGroupId : ""
    readonly property string deviceName: {
        const info = app ? app.session.deviceInfo : null;
        return info && info.name ? info.name : "Palimo";
    }

    background: Rectangle { color: AppTheme.surface }

    HomeScreenState {
        id: homeState
        app: page.app
        onTermsRequested: (termsDialog.createObject(page, {
            agreement: page.app.createTermsAgreement(), notices: page.app.notices }) as TermsAgreementDialog).open()
    }

    // Built when first asked for, so that a page pushed above the window
    // holds the only log-out dialog until then.
    property LogoutDialog logoutDialog: null
    function openLogoutDialog() {
        if (!page.logoutDialog)
            page.logoutDialog = logoutDialogComponent.createObject(page, { app: page.app }) as LogoutDialog;
        page.logoutDialog.open();
    }
    Component {
        id: logoutDialogComponent
        LogoutDialog {}
    }

    // The group holder loads when the home window first asks for it; the
    // rest follows the first frame.
    Component.onCompleted: {
        if (app.groups)
            app.groups.ensureInitialized();
    }
    // The rest follows once the first frame's work is done.
    Timer {
        running: true
        interval: 0
        onTriggered: homeState.afterFirstFrame()
    }

    function openCreateGroupDialog() {
        (createGroupDialog.createObject(page, { app: page.app }) as CreateGroupDialog).open();
    }
    function openGroupManagement(group) {
        page.StackView.view.push(Qt.resolvedUrl("GroupManagementScreen.qml"), { app: page.app, group: group });
    }
    function openJoinGroup() {
        page.StackView.view.push(Qt.resolvedUrl("JoinGroupScreen.qml"), { app: page.app });
    }
    function openSettings() {
        page.StackView.view.push(Qt.resolvedUrl("SettingsScreen.qml"), { app: page.app });
    }

    Component {
        id: termsDialog
        TermsAgreementDialog {
            id: terms
            onAccepted: {
                terms.close();
                homeState.termsAccepted();
            }
            onClosed: terms.destroy()
        }
    }

    Component {
        id: createGroupDialog
        CreateGroupDialog {
            id: createGroup
            onClosed: createGroup.destroy()
        }
    }

    component ActionButton: ToolButton {
        id: action
        property string iconName
        property string tip
        implicitWidth: 32
        implicitHeight: 32
        padding: 4
        contentItem: Icon {
            name: action.iconName
            size: 24
            color: AppTheme.textSecondary
        }
        // A click opens a dialog over the button, with the pointer still on
        // it: the tip goes until the pointer leaves and comes back.
        property bool tipDismissed: false
        onClicked: tipDismissed = true
        onHoveredChanged: if (!hovered) tipDismissed = false
        ToolTip.visible: hovered && !tipDismissed
        ToolTip.delay: 500
        ToolTip.text: tip
    }

    component FooterButton: AbstractButton {
        id: footerButton
        property string iconName
        property color tint
        property color fill
        Layout.fillWidth: true
        implicitHeight: 40
        background: Rectangle {
            radius: 8
            color: footerButton.fill
            border.color: footerButton.fill === AppTheme.surface ? AppTheme.border : "transparent"
            Rectangle {
                anchors.fill: parent
                radius: 8
                color: footerButton.tint
                opacity: footerButton.pressed ? 0.12 : footerButton.hovered ? 0.06 : 0
            }
        }
        contentItem: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            Icon {
                name: footerButton.iconName
                size: 18
                color: footerButton.tint
            }
            Label {
                textFormat: Text.PlainText
                text: footerButton.text
                font: AppTheme.textFont("titleLarge")
                color: footerButton.tint
                elide: Text.ElideRight
            }
            Item { Layout.fillWidth: true }
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            id: sidebar
            objectName: "sidebar"
            Layout.preferredWidth: 280
            Layout.minimumWidth: 280
            Layout.maximumWidth: 280
            Layout.fillHeight: true
            color: AppTheme.surface

            Rectangle {
                anchors.right: parent.right
                width: 1
                height: parent.height
                color: AppTheme.border
            }

            ColumnLayout {
                anchors.fill: parent
                anchors.rightMargin: 1
                spacing: 0

                // Header: the logo, the product, the connection and this device.
                RowLayout {
                    Layout.fillWidth: true
                    Layout.margins: 16
                    Layout.bottomMargin: 0
                    spacing: 12
                    // The brand gradient runs from the top-left to the bottom-right corner.
                    Canvas {
                        implicitWidth: 32
                        implicitHeight: 32
                        onPaint: {
                            const context = getContext("2d");
                            context.reset();
                            const fill = context.createLinearGradient(0, 0, width, height);
                            fill.addColorStop(0, AppTheme.brand);
                            fill.addColorStop(1, AppTheme.brandDark);
                            context.fillStyle = fill;
                            context.beginPath();
                            context.roundedRect(0, 0, width, height, 8, 8);
                            context.fill();
                        }
                        Icon {
                            anchors.centerIn: parent
                            name: "send"
                            size: 18
                            color: "white"
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        RowLayout {
                            spacing: 8
                            Label {
                                text: "Palimo"
                                font: AppTheme.textFont("headlineMedium")
                                color: AppTheme.textPrimary
                            }
                            ConnectionStatusWidget {}
                        }
                        Label {
                            objectName: "deviceName"
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            text: page.deviceName
                            font: AppTheme.textFont("bodySmall")
                            color: AppTheme.textSecondary
                            elide: Text.ElideRight
                        }
                    }
                }

                // The group section: its title with create and join, then the list.
                RowLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 12 + 16
                    Layout.leftMargin: 16
                    Layout.rightMargin: 12
                    spacing: 0
                    Label {
                        Layout.fillWidth: true
                        text: L10n.texts.groups
                        font: AppTheme.textFont("titleLarge")
                        color: AppTheme.textPrimary
                    }
                    ActionButton {
                        objectName: "createGroupButton"
                        iconName: "add"
                        tip: L10n.texts.createGroup
                        onClicked: page.openCreateGroupDialog()
                    }
                    ActionButton {
                        objectName: "joinGroupButton"
                        iconName: "groupAdd"
                        tip: L10n.texts.joinGroup
                        onClicked: page.openJoinGroup()
                    }
                }

                // The list takes what it needs of the free space and scrolls
                // when its groups need more.
                Item {
                    id: listArea
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.topMargin: 8
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.bottomMargin: 16

                    Rectangle {
                        objectName: "groupBox"
                        width: parent.width
                        height: Math.min(parent.height, (page.groupList.length === 0
                                                         ? noGroups.implicitHeight : groupListView.contentHeight) + 16)
                        radius: 8
                        color: "transparent"
                        border.color: AppTheme.border
                        border.width: 1

                        ListView {
                            id: groupListView
                            objectName: "groupList"
                            anchors.fill: parent
                            anchors.margins: 8
                            spacing: 8
                            clip: true
                            boundsBehavior: Flickable.StopAtBounds
                            model: page.groupList
                            visible: page.groupList.length > 0
                            readonly property bool overflowing: contentHeight > height

                            ScrollBar.vertical: ScrollBar {
                                id: groupScrollBar
                                policy: groupListView.overflowing ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                                padding: 0
                                implicitWidth: 4
                                background: Item {}
                                contentItem: Rectangle {
                                    implicitWidth: 4
                                    radius: 2
                                    color: AppTheme.textTertiary
                                    opacity: groupScrollBar.pressed ? 0.9 : 0.6
                                }
                            }

                            delegate: Rectangle {
                                id: row
                                required property var modelData
                                required property int index
                                readonly property bool selected: page.currentGroupId !== ""
                                                                  && String(modelData.id) === page.currentGroupId
                                readonly property var deviceLine: (L10n.texts, homeState.deviceCountLine(page.groupList, modelData.id))

                                objectName: "groupRow_" + modelData.id
                                width: ListView.view.width - (groupListView.overflowing ? 8 : 0)
                                implicitHeight: 56
                                radius: 8
                                color: selected ? AppTheme.brand : rowMouse.containsMouse ? "#F3F4F6" : "transparent"

                                MouseArea {
                                    id: rowMouse
                                    anchors.fill: parent
                                    hoverEnabled: true
                                    cursorShape: Qt.PointingHandCursor
                                    onClicked: {
                                        if (!row.selected)
                                            page.app.groups.selectGroup(String(row.modelData.id));
                                    }
                                }

                                RowLayout {
                                    anchors.fill: parent
                                    anchors.leftMargin: 12
                                    anchors.rightMargin: 8
                                    spacing: 8
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 2
                                        Label {
                                            objectName: "groupName"
                                            textFormat: Text.PlainText
                                            Layout.fillWidth: true
                                            text: row.modelData.name ? row.modelData.name : L10n.texts.unnamedGroup
                                            font.pixelSize: 14
                                            font.weight: row.selected ? Font.DemiBold : Font.Medium
                                            color: row.selected ? "white" : AppTheme.textPrimary
                                            elide: Text.ElideRight
                                        }
                                        RowLayout {
                                            spacing: 4
                                            Icon {
                                                visible: row.deviceLine.showIcon
                                                name: "devices"
                                                size: 12
                                                color: deviceCount.color
                                            }
                                            Label {
                                                id: deviceCount
                                                objectName: "groupDeviceLine"
                                                textFormat: Text.PlainText
                                                text: row.deviceLine.text
                                                font: AppTheme.textFont("bodySmall")
                                                color: row.selected ? "white" : AppTheme.textSecondary
                                            }
                                        }
                                    }
                                    AbstractButton {
                                        id: groupSettingsButton
                                        objectName: "groupSettingsButton_" + row.modelData.id
                                        visible: row.selected
                                        implicitWidth: 28
                                        implicitHeight: 28
                                        background: Rectangle {
                                            radius: 6
                                            color: Qt.rgba(1, 1, 1, groupSettingsButton.hovered ? 0.3 : 0.2)
                                        }
                                        contentItem: Item {
                                            Icon {
                                                anchors.centerIn: parent
                                                name: "settings"
                                                size: 16
                                                color: "white"
                                            }
                                        }
                                        onClicked: page.openGroupManagement(row.modelData)
                                    }
                                }
                            }
                        }

                        // No groups: a crossed-out group and how to get one.
                        ColumnLayout {
                            id: noGroups
                            objectName: "noGroups"
                            visible: page.groupList.length === 0
                            anchors.top: parent.top
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.margins: 16
                            spacing: 8
                            Item {
                                Layout.alignment: Qt.AlignHCenter
                                implicitWidth: 40
                                implicitHeight: 40
                                Icon {
                                    anchors.centerIn: parent
                                    name: "group"
                                    size: 36
                                    color: AppTheme.textTertiary
                                }
                                Rectangle {
                                    anchors.centerIn: parent
                                    width: 44
                                    height: 2.5
                                    radius: 1
                                    rotation: 45
                                    color: AppTheme.textTertiary
                                    border.color: AppTheme.surface
                                    border.width: 0.5
                                }
                            }
                            Label {
                                objectName: "noGroupsMessage"
                                Layout.fillWidth: true
                                horizontalAlignment: Text.AlignHCenter
                                text: L10n.texts.noGroupsMessage
                                font: AppTheme.textFont("titleLarge")
                                color: AppTheme.textSecondary
                                wrapMode: Text.Wrap
                            }
                            Label {
                                Layout.fillWidth: true
                                Layout.bottomMargin: 16
                                horizontalAlignment: Text.AlignHCenter
                                text: L10n.texts.noGroupsHint
                                font: AppTheme.textFont("bodySmall")
                                color: AppTheme.textTertiary
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                }

                // Footer: settings and log-out.
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: footerColumn.implicitHeight + 32
                    color: AppTheme.surface
                    Rectangle {
                        width: parent.width
                        height: 1
                        color: AppTheme.border
                    }
                    ColumnLayout {
                        id: footerColumn
                        anchors.fill: parent
                        anchors.margins: 16
                        spacing: 8
                        FooterButton {
                            objectName: "settingsButton"
                            text: L10n.texts.settings
                            iconName: "settings"
                            tint: AppTheme.textSecondary
                            fill: AppTheme.surface
                            onClicked: page.openSettings()
                        }
                        FooterButton {
                            objectName: "sidebarLogoutButton"
                            text: L10n.texts.logout
                            iconName: "logout"
                            tint: "#E53935"
                            fill: "#FFEBEE"
                            onClicked: page.openLogoutDialog()
                        }
                    }
                }
            }
        }

        MessagesTab {
            id: messagesTab
            Layout.fillWidth: true
            Layout.fillHeight: true
            app: page.app
            showFilterPanel: homeState.showFilterPanel
            filterParams: homeState.filterParams
            onFilterParamsUpdated: params => homeState.updateFilterParams(params)
            onFilterPanelClosed: homeState.closeFilterPanel()
        }
    }
}
