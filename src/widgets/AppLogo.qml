pragma ComponentBehavior: Bound
import QtQuick
import Palimo

// The application's logo: the devices icon on a rounded tile.
Rectangle {
    property color iconColor: AppTheme.brand
    property real size: 96

    implicitWidth: size
    implicitHeight: size
    radius: size * 0.25

    Icon {
        anchors.centerIn: parent
        name: "devices"
        size: parent.size * 0.5
        color: parent.iconColor
    }
}
