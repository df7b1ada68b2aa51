pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palimo

// The right-hand pane of the home window: the conversation screen of the
// current group, a new one for each group, or a placeholder without a group.
// It fades in once, when it is created.
Item {
    id: pane

    objectName: "messagesTab"

    property MyApp app
    property bool showFilterPanel: false
    property var filterParams: null

    signal filterParamsUpdated(var params)
    signal filterPanelClosed()

    readonly property alias state: tabState
    // The conversation screen shown, or null.
    readonly property Item chatScreen: chats.count > 0 ? chats.itemAt(0) : null

    MessagesTabState {
        id: tabState
        app: pane.app
    }

    // Below the width the sidebar leaves on a narrow window nothing spills
    // over the sidebar.
    clip: true
    NumberAnimation on opacity {
        from: 0
        to: 1
        duration: 600
        easing.type: Easing.BezierSpline
        easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
    }

    // One delegate per key: a change of group creates the screen anew, the
    // same group keeps it and hands it the new record.
    Repeater {
        id: chats
        model: tabState.chatKey === "" ? [] : [tabState.chatKey]

        ChatScreen {
            required property string modelData
            readonly property string chatKey: modelData

            width: pane.width
            height: pane.height
            conversation: tabState.conversation
            notices: pane.app ? pane.app.notices : null
            showFilterPanel: pane.showFilterPanel
            filterParams: pane.filterParams
            onFilterParamsUpdated: params => pane.filterParamsUpdated(params)
            onFilterPanelClosed: pane.filterPanelClosed()
        }
    }

    ColumnLayout {
        objectName: "noGroupSelected"
        visible: !tabState.hasGroup
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 360)
        spacing: 0

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 80
            implicitHeight: 80
            radius: 20
            color: Qt.rgba(AppTheme.brand.r, AppTheme.brand.g, AppTheme.brand.b, 0.1)
            Icon {
                anchors.centerIn: parent
                name: "group"
                size: 40
                color: AppTheme.brand
            }
        }
        Label {
            Layout.fillWidth: true
            Layout.topMargin: 20
            horizontalAlignment: Text.AlignHCenter
            text: L10n.texts.pleaseSelectGroup
            font: AppTheme.textFont("headlineLarge")
            color: AppTheme.textPrimary
            wrapMode: Text.WordWrap
        }
        Label {
            Layout.fillWidth: true
            Layout.topMargin: 8
            horizontalAlignment: Text.AlignHCenter
            text: L10n.texts.clickGroupSelectorHint
            font: AppTheme.textFont("bodyMedium")
            color: AppTheme.textSecondary
            wrapMode: Text.WordWrap
        }
    }
}
