pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Palimo

// A round icon button: its circle is the button's whole size and its icon is
// drawn whole at its own size in the middle. The style's round button keeps
// insets around its background, which shrink a circle drawn there below the
// button's size, while its content item (the icon) spans all of it.
RoundButton {
    id: button

    property string iconName
    property real iconSize: 18
    property color iconColor: AppTheme.textSecondary
    property color fill: "transparent"
    property real diameter: 32

    implicitWidth: diameter
    implicitHeight: diameter
    padding: 0
    topInset: 0
    bottomInset: 0
    leftInset: 0
    rightInset: 0
    flat: true
    background: Rectangle {
        radius: width / 2
        color: button.fill
        opacity: button.down ? 0.8 : 1
    }
    contentItem: Icon {
        name: button.iconName
        size: button.iconSize
        color: button.iconColor
    }
}
