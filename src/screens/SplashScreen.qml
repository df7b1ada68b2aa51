pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palimo

// Shown while the session loads: the logo on the brand gradient. While the
// secret store keeps this device's token waiting, it says so and offers to
// ask again, or to end the stored session and register again.
Page {
    id: splash
    objectName: "splashScreen"

    property MyApp app
    readonly property SessionTokenStore tokens: app ? app.sessionTokens : null
    readonly property bool waitingForKeyring: tokens !== null && tokens.waitingForSecretStore
    // The waiting words need the room that the logo and its margins take
    // otherwise, on a window of the smallest heights.
    readonly property bool compact: waitingForKeyring && height < 600

    background: Rectangle {
        gradient: Gradient {
            GradientStop { position: 0; color: AppTheme.brand }
            GradientStop { position: 1; color: AppTheme.brandDark }
        }
    }

    // Centred where it fits; where it does not (larger fonts), it scrolls
    // instead of running off both edges.
    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, content.implicitHeight + 48)
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: content
            anchors.centerIn: parent
            spacing: 0

            AppLogo {
                objectName: "appLogo"
                anchors.horizontalCenter: parent.horizontalCenter
                color: "white"
                size: splash.compact ? 72 : 104
            }
            Label {
                objectName: "splashTitle"
                anchors.horizontalCenter: parent.horizontalCenter
                topPadding: splash.compact ? 16 : 28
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
                height: splash.compact ? 24 : 44
            }
            // While the keyring keeps the session waiting, the spinner turns
            // for its first seconds, then a still clock stands in its place.
            Item {
                anchors.horizontalCenter: parent.horizontalCenter
                implicitWidth: 36
                implicitHeight: 36

                SpinnerRest {
                    id: keyringSpinner
                    objectName: "splashSpinnerRest"
                    waiting: splash.waitingForKeyring
                    asking: splash.tokens !== null && splash.tokens.askingSecretStore
                }
                BusyIndicator {
                    objectName: "splashSpinner"
                    anchors.fill: parent
                    padding: 0
                    running: !keyringSpinner.resting
                    Material.accent: "white"
                }
                Icon {
                    objectName: "keyringStillMark"
                    anchors.centerIn: parent
                    visible: keyringSpinner.resting
                    name: "schedule"
                    size: 36
                    color: "white"
                }
            }
            Column {
                objectName: "keyringWaiting"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: splash.waitingForKeyring
                topPadding: splash.compact ? 20 : 28
                spacing: 8

                Label {
                    objectName: "keyringWaitingTitle"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, splash.width - 48)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: L10n.texts.waitingForKeyring
                    font.pixelSize: 17
                    font.weight: Font.DemiBold
                    color: "white"
                }
                Label {
                    objectName: "keyringWaitingHint"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, 420, splash.width - 48)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: L10n.texts.waitingForKeyringHint
                    font.pixelSize: 14
                    color: Qt.rgba(1, 1, 1, 0.8)
                }
                Item {
                    width: 1
                    height: 8
                }
                AppButton {
                    objectName: "keyringRetryButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    variant: "outlined"
                    tint: "white"
                    busy: keyringSpinner.asking && !keyringSpinner.resting
                    enabled: !keyringSpinner.asking
                    text: L10n.texts.retry
                    onClicked: splash.tokens.retry()
                }
                AppButton {
                    objectName: "keyringSessionEndButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    variant: "text"
                    tint: "white"
                    text: L10n.texts.waitingForKeyringSessionEnd
                    onClicked: splash.tokens.endStoredSession()
                }
            }
        }
    }
}
