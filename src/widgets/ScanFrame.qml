pragma ComponentBehavior: Bound
import QtQuick
import Palimo

// The square a QR code is held in: brand-coloured marks at its corners and,
// when sweeping is set, a line that moves from its top to its bottom in 2 s
// and starts again at the top.
Item {
    id: frame

    property real size: 250
    property bool sweeping: false
    property real mark: size / 8

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    Repeater {
        model: 4
        delegate: Item {
            required property int index
            readonly property bool atRight: index % 2 === 1
            readonly property bool atBottom: index >= 2
            x: atRight ? frame.width - frame.mark : 0
            y: atBottom ? frame.height - frame.mark : 0
            width: frame.mark
            height: frame.mark
            Rectangle {
                width: parent.width
                height: 4
                y: parent.atBottom ? parent.height - height : 0
                color: AppTheme.brand
            }
            Rectangle {
                width: 4
                height: parent.height
                x: parent.atRight ? parent.width - width : 0
                color: AppTheme.brand
            }
        }
    }

    Rectangle {
        id: scanLine
        objectName: "scanLine"
        visible: frame.sweeping
        x: 8
        width: frame.width - 16
        height: 2
        color: AppTheme.brand
        property real progress
        y: progress * (frame.height - height)
        NumberAnimation on progress {
            running: frame.sweeping
            from: 0
            to: 1
            duration: 2000
            easing.type: Easing.InOutQuad
            loops: Animation.Infinite
        }
    }
}
