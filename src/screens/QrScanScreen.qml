pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Palimo

// The full-window camera page of the path "/home/scan": it joins the group of
// the first join code it reads, or of one typed into its dialog, and closes
// after the join whatever its outcome; the notice shows on the window below.
Page {
    id: page

    objectName: "qrScanScreen"

    required property MyApp app


    QrScanState {
        id: pageState
        notices: page.app.notices
        groups: page.app.groups
        onCloseRequested: page.app.router.go("/home")
    }

    header: ToolBar {
        Material.background: "transparent"
        Material.foreground: "white"
        Material.elevation: 0
        background: Item {}
        RowLayout {
            anchors.fill: parent
            anchors.rightMargin: 4
            ToolButton {
                objectName: "backButton"
                contentItem: Icon { name: "arrowBack"; size: 22; color: "white" }
                onClicked: page.app.router.go("/home")
            }
            Label {
                objectName: "pageTitle"
                Layout.fillWidth: true
                text: L10n.texts.scanQRCode
                font: AppTheme.textFont("appBarTitle")
                color: "white"
                elide: Text.ElideRight
            }
            ToolButton {
                objectName: "manualInputButton"
                ToolTip.visible: hovered
                ToolTip.text: L10n.texts.manualInput
                contentItem: Icon { name: "keyboard"; size: 24; color: "white" }
                onClicked: manualDialog.open()
            }
            ToolButton {
                id: torchButton
                objectName: "torchButton"
                readonly property int torch: scannerView.scanner.torchState
                ToolTip.visible: hovered
                ToolTip.text: L10n.texts.flashlight
                contentItem: Icon {
                    name: torchButton.torch === QrScanner.TorchOn ? "flashOn" : "flashOff"
                    size: 24
                    color: torchButton.torch === QrScanner.TorchOn ? "#FACC15"
                         : torchButton.torch === QrScanner.TorchOff ? "white" : "grey"
                }
                onClicked: scannerView.scanner.toggleTorch()
            }
        }
    }

    // The camera image fills the whole page, under the transparent header.
    background: Rectangle {
        color: "black"
        QrScannerView {
            id: scannerView
            objectName: "scannerView"
            anchors.fill: parent
            app: page.app
            scanner.formats: QrScanner.AllFormats
            scanner.detectionSpeed: QrScanner.Normal
            Connections {
                target: scannerView.scanner
                function onDetected(codes) { pageState.codesDetected(codes) }
            }
        }
    }

    Label {
        objectName: "cameraUnavailableText"
        anchors.centerIn: parent
        anchors.verticalCenterOffset: -180
        visible: scannerView.scanner.errorText !== ""
        text: L10n.texts.cameraUnavailable
        color: AppTheme.textTertiary
        font: AppTheme.textFont("titleMedium")
    }

    ScanFrame {
        anchors.centerIn: parent
        size: Math.min(250, page.width - 64)
        sweeping: true
    }

    Rectangle {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 56
        width: hint.implicitWidth + 32
        height: hint.implicitHeight + 16
        radius: height / 2
        color: Qt.rgba(0, 0, 0, 0.6)
        Label {
            id: hint
            objectName: "scanHint"
            anchors.centerIn: parent
            text: L10n.texts.placeQRInFrame
            color: "white"
        }
    }

    Rectangle {
        objectName: "joiningOverlay"
        parent: page
        anchors.fill: parent
        visible: pageState.joining
        color: Qt.rgba(0, 0, 0, 0.6)
        Column {
            anchors.centerIn: parent
            spacing: 12
            BusyIndicator {
                anchors.horizontalCenter: parent.horizontalCenter
                Material.accent: "white"
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: L10n.texts.joiningGroup
                color: "white"
            }
        }
    }

    Popup {
        id: manualDialog
        objectName: "manualInputDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 48 : 360, 360)
        modal: true
        focus: true
        padding: 24
        background: Rectangle { radius: 16; color: "white" }
        // Each opening starts with an empty field.
        onOpened: { codeField.text = ""; codeField.forceActiveFocus() }

        contentItem: ColumnLayout {
            spacing: 16
            Label {
                text: L10n.texts.enterJoinCode
                font: AppTheme.textFont("headlineLarge")
                color: AppTheme.textPrimary
            }
            TextField {
                id: codeField
                objectName: "manualCodeField"
                Layout.fillWidth: true
                horizontalAlignment: TextInput.AlignHCenter
                maximumLength: 8
                placeholderText: L10n.texts.joinCodeHint
                font.pixelSize: 20
                font.weight: Font.DemiBold
                font.letterSpacing: 4
                Material.accent: AppTheme.brand
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8
                AppButton {
                    objectName: "manualCancelButton"
                    variant: "text"
                    tint: AppTheme.textSecondary
                    text: L10n.texts.cancel
                    onClicked: manualDialog.close()
                }
                AppButton {
                    objectName: "manualJoinButton"
                    text: L10n.texts.join
                    onClicked: {
                        const code = codeField.text;
                        if (pageState.submitManualCode(code))
                            manualDialog.close();
                    }
                }
            }
        }
    }
}
