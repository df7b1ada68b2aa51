pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Palimo

// The theme's buttons: "filled" (the elevated button), "outlined" and "text",
// rounded with radius 8, with the Material ripple. While busy it shows a small
// progress indicator in front of its text, or instead of it when it has none.
Button {
    id: control

    property string variant: "filled"
    property color tint: AppTheme.brand
    property bool busy: false
    property string iconName: ""

    readonly property bool filled: variant === "filled"
    readonly property color contentColor: filled ? "white" : tint

    font: AppTheme.textFont("button")
    leftPadding: 16
    rightPadding: 16
    topPadding: 8
    bottomPadding: 8
    implicitHeight: Math.max(40, implicitContentHeight + topPadding + bottomPadding)
    Material.elevation: 0
    topInset: 0
    bottomInset: 0
    opacity: enabled || busy ? 1 : 0.5

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            BusyIndicator {
                visible: control.busy
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
                padding: 0
                Material.accent: control.contentColor
            }
            Icon {
                visible: control.iconName !== "" && !control.busy
                anchors.verticalCenter: parent.verticalCenter
                name: control.iconName
                size: 18
                color: control.contentColor
            }
            Label {
                textFormat: Text.PlainText
                visible: text !== ""
                anchors.verticalCenter: parent.verticalCenter
                text: control.text
                font: control.font
                color: control.contentColor
            }
        }
    }

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        radius: AppTheme.buttonRadius
        color: control.filled ? control.tint : "transparent"
        border.width: control.variant === "outlined" ? 1 : 0
        border.color: control.tint

        Ripple {
            width: parent.width
            height: parent.height
            clipRadius: AppTheme.buttonRadius
            pressed: control.pressed
            anchor: control
            active: control.enabled && (control.down || control.visualFocus || control.hovered)
            color: control.filled ? Qt.rgba(1, 1, 1, 0.24) : Qt.rgba(control.tint.r, control.tint.g, control.tint.b, 0.12)
        }
    }
}
