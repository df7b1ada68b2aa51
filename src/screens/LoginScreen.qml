pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palimo

// The first-run page of a device without a session: one button registers it.
Page {
    id: page

    objectName: "loginScreen"

    property MyApp app

    background: Rectangle { color: AppTheme.surface }

    LoginState {
        id: login
        session: page.app.session
        onRegistrationFailed: notice => page.app.notices.show(notice, AppTheme.alertRed)
    }

    Component.onCompleted: login.reportFailure()

    Flickable {
        anchors.fill: parent
        contentHeight: Math.max(height, content.implicitHeight + 64)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: content

            width: Math.min(page.width - 2 * AppTheme.getPadding(page.width), 360)
            anchors.centerIn: parent
            spacing: 0
            opacity: 0
            transform: Translate { id: slide }

            ParallelAnimation {
                running: true
                NumberAnimation { target: content; property: "opacity"; from: 0; to: 1; duration: 1000; easing.type: Easing.OutQuad }
                NumberAnimation { target: slide; property: "y"; from: page.height * 0.3; to: 0; duration: 1000; easing.type: Easing.OutCubic }
            }

            AppLogo {
                objectName: "appLogo"
                anchors.horizontalCenter: parent.horizontalCenter
                size: 88
                color: Qt.rgba(AppTheme.brand.r, AppTheme.brand.g, AppTheme.brand.b, 0.1)
                NumberAnimation on scale { from: 0.8; to: 1; duration: 2000 }
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                topPadding: 24
                text: L10n.texts.appTitle
                font.pixelSize: 28
                font.weight: Font.DemiBold
                font.letterSpacing: -0.5
                color: AppTheme.textPrimary
            }
            Label {
                width: parent.width
                topPadding: 8
                horizontalAlignment: Text.AlignHCenter
                text: L10n.texts.appDescription
                font.pixelSize: 14
                lineHeight: 1.3
                color: AppTheme.textSecondary
                wrapMode: Text.Wrap
            }
            Item {
                width: 1
                height: 40
            }
            AppButton {
                objectName: "registerButton"
                width: parent.width
                implicitHeight: 48
                variant: "outlined"
                enabled: !login.registering
                busy: login.registering
                text: login.registering ? L10n.texts.registering : L10n.texts.registerDevice
                font.pixelSize: 15
                font.weight: Font.Medium
                onClicked: login.registerDevice()
            }
            Item {
                width: 1
                height: 20
            }
            Rectangle {
                width: parent.width
                implicitHeight: info.implicitHeight + 24
                radius: 8
                color: "#F9FAFB"
                border.color: AppTheme.border
                border.width: 1

                Row {
                    id: info
                    x: 12
                    y: 12
                    width: parent.width - 24
                    spacing: 10
                    Icon {
                        name: "info"
                        size: 18
                        color: AppTheme.textTertiary
                    }
                    Label {
                        objectName: "registrationInfo"
                        width: parent.width - 28
                        text: L10n.texts.deviceRegistration
                        font.pixelSize: 12
                        lineHeight: 1.3
                        color: AppTheme.textSecondary
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }
}
