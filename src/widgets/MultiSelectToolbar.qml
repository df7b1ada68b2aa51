pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palimo

// The strip that replaces the input area in multi-select mode: the count
// with a close area on the left, round Share and Delete buttons on the right.
Rectangle {
    id: toolbar
    objectName: "multiSelectToolbar"

    required property int selectedCount
    signal cancelRequested()
    signal shareRequested()
    signal deleteRequested()

    implicitHeight: 72
    color: "white"

    component RoundAction: AbstractButton {
        id: action
        property color tint: "#FF616161"
        property string iconName
        implicitWidth: 44
        implicitHeight: 44
        ToolTip.visible: hovered
        ToolTip.text: action.text
        background: Rectangle { radius: 22; color: Qt.rgba(action.tint.r, action.tint.g, action.tint.b, 0.1) }
        contentItem: Item { Icon { anchors.centerIn: parent; name: action.iconName; color: action.tint } }
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 12
        AbstractButton {
            objectName: "multiSelectCancel"
            Layout.fillHeight: true
            onClicked: toolbar.cancelRequested()
            contentItem: RowLayout {
                spacing: 8
                Icon { name: "close"; color: AppTheme.textPrimary }
                Label {
                    objectName: "multiSelectCount"
                    textFormat: Text.PlainText
                    text: L10n.texts.selectedMessages(toolbar.selectedCount)
                    font.pixelSize: 16
                }
            }
        }
        Item { Layout.fillWidth: true }
        RoundAction {
            objectName: "multiSelectShare"
            tint: "#FF43A047"
            iconName: "share"
            text: L10n.texts.share
            onClicked: toolbar.shareRequested()
        }
        RoundAction {
            objectName: "multiSelectDelete"
            tint: "#FFE53935"
            iconName: "delete"
            text: L10n.texts.deleteSelected
            onClicked: toolbar.deleteRequested()
        }
    }
}
