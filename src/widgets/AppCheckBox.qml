pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Palimo

// The Material check box in the brand colour, its mark drawn as an icon.
CheckBox {
    id: control

    indicator: Rectangle {
        x: control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        implicitWidth: 18
        implicitHeight: 18
        radius: 2
        color: control.checked ? AppTheme.brand : "transparent"
        border.width: control.checked ? 0 : 2
        border.color: control.enabled ? AppTheme.textSecondary : AppTheme.textTertiary

        Icon {
            anchors.centerIn: parent
            visible: control.checked
            name: "check"
            size: 16
            color: "white"
        }

        Ripple {
            x: (parent.width - width) / 2
            y: (parent.height - height) / 2
            width: 40
            height: 40
            z: -1
            anchor: control
            pressed: control.pressed
            active: control.down || control.visualFocus || control.hovered
            color: control.checked ? Qt.rgba(AppTheme.brand.r, AppTheme.brand.g, AppTheme.brand.b, 0.2)
                                   : control.Material.rippleColor
        }
    }
}
