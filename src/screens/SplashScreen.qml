pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palimo

// Shown while the session loads: the logo on the brand gradient.
Page {
    objectName: "splashScreen"

    property MyApp app

    background: Rectangle {
        gradient: Gradient {
            GradientStop { position: 0; color: AppTheme.brand }
            GradientStop { position: 1; color: AppTheme.brandDark }
        }
    }

    Column {
        anchors.centerIn: parent
        spacing: 0

        AppLogo {
            objectName: "appLogo"
            anchors.horizontalCenter: parent.horizontalCenter
            color: "white"
            size: 104
        }
        Label {
            objectName: "splashTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            topPadding: 28
            text: L10n.texts.appTitle
            font.pixelSize: 32
            font.weight: Font.DemiBold
            font.letterSpacing: -0.5
            color: "white"
        }
        Label {
            objectName: "splashSlogan"
            anchors.horizontalCenter: parent.horizontalCenter
            topPadding: 10
            text: L10n.texts.appSlogan
            font.pixelSize: 15
            color: Qt.rgba(1, 1, 1, 0.8)
        }
        Item {
            width: 1
            height: 44
        }
        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            implicitWidth: 36
            implicitHeight: 36
            padding: 0
            Material.accent: "white"
        }
    }
}
