pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Palimo

// Joining a group by a typed code or a scanned QR code. The home window
// pushes it onto the navigator; it opens in code input and closes itself
// after a successful join.
Page {
    id: page

    objectName: "joinGroupScreen"

    required property MyApp app

    background: Rectangle { color: AppTheme.inputFill }

    JoinGroupState {
        id: pageState
        notices: page.app.notices
        groups: page.app.groups
        onCloseRequested: if (page.StackView.view) page.StackView.view.pop()
    }

    // The entrance: fade in and slide up from a tenth of the height.
    property real entrance
    NumberAnimation on entrance { from: 0; to: 1; duration: 800; easing.type: Easing.OutCubic }

    header: Rectangle {
        implicitHeight: AppTheme.toolbarHeight
        color: AppTheme.surface
        ToolButton {
            objectName: "joinBackButton"
            anchors.left: parent.left
            anchors.leftMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            contentItem: Icon { name: "arrowBack"; size: 24 }
            onClicked: page.StackView.view.pop()
        }
        Label {
            anchors.centerIn: parent
            opacity: page.entrance
            text: L10n.texts.joinGroup
            font: AppTheme.textFont("appBarTitle")
            color: AppTheme.textPrimary
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: AppTheme.border
        }
    }

    ColumnLayout {
        id: body
        anchors.fill: parent
        anchors.margins: AppTheme.getPadding(page.width)
        anchors.topMargin: AppTheme.getPadding(page.width) + (1 - page.entrance) * page.height / 10
        opacity: page.entrance
        spacing: 20

        // The mode toggle: the fill of the current mode's tab moves in 300 ms.
        Rectangle {
            objectName: "modeToggle"
            Layout.fillWidth: true
            Layout.maximumWidth: 520
            Layout.alignment: Qt.AlignHCenter
            implicitHeight: 48
            radius: 12
            color: AppTheme.surface
            border.color: AppTheme.border

            Rectangle {
                width: (parent.width - 8) / 2
                height: parent.height - 8
                y: 4
                x: pageState.scanMode ? 4 : parent.width / 2
                radius: 10
                color: AppTheme.brand
                Behavior on x { NumberAnimation { duration: 300; easing.type: Easing.OutCubic } }
            }
            Row {
                anchors.fill: parent
                anchors.margins: 4
                Repeater {
                    model: [
                        { name: "scanTab", icon: "qrCodeScanner", text: L10n.texts.scanQRCode, scan: true },
                        { name: "codeTab", icon: "keyboard", text: L10n.texts.enterGroupCode, scan: false }
                    ]
                    delegate: Item {
                        id: modeTab
                        required property var modelData
                        readonly property bool current: pageState.scanMode === modelData.scan
                        objectName: modelData.name
                        width: parent.width / 2
                        height: parent.height
                        Row {
                            anchors.centerIn: parent
                            spacing: 8
                            Icon {
                                anchors.verticalCenter: parent.verticalCenter
                                name: modeTab.modelData.icon
                                size: 20
                                color: modeTab.current ? "white" : AppTheme.textSecondary
                            }
                            Label {
                                textFormat: Text.PlainText
                                anchors.verticalCenter: parent.verticalCenter
                                text: modeTab.modelData.text
                                font: AppTheme.textFont("button")
                                color: modeTab.current ? "white" : AppTheme.textSecondary
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: if (!modeTab.current) pageState.switchMode()
                        }
                    }
                }
            }
        }

        // The mode panel; a change of panel cross-fades over 400 ms.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            InputCard {
                id: inputCard
                joinState: pageState
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width, 520)
                opacity: pageState.scanMode ? 0 : 1
                visible: opacity > 0
                Behavior on opacity { NumberAnimation { duration: 400 } }
            }
            ScanCard {
                joinState: pageState
                app: page.app
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width, 520)
                height: parent.height
                opacity: pageState.scanMode ? 1 : 0
                visible: opacity > 0
                Behavior on opacity { NumberAnimation { duration: 400 } }
            }
        }
    }

    component Card: Rectangle {
        radius: AppTheme.cardRadius
        color: AppTheme.surface
        border.color: AppTheme.border
    }

    // The cards are types of their own: they reach the page's state through their properties.
    component InputCard: Card {
        id: codeCard
        required property JoinGroupState joinState
        objectName: "input_mode"
        implicitHeight: inputColumn.implicitHeight + 48

        ColumnLayout {
            id: inputColumn
            anchors.fill: parent
            anchors.margins: 24
            spacing: 12

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 64
                implicitHeight: 64
                radius: 16
                color: AppTheme.brand
                Icon { anchors.centerIn: parent; name: "key"; size: 32; color: "white" }
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 4
                text: L10n.texts.enterGroupCode
                font: AppTheme.textFont("headlineMedium")
                color: AppTheme.textPrimary
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: L10n.texts.enterInviteCodeHint
                font: AppTheme.textFont("bodyMedium")
                color: AppTheme.textSecondary
            }
            TextField {
                id: codeField
                objectName: "codeField"
                Layout.fillWidth: true
                Layout.topMargin: 8
                horizontalAlignment: TextInput.AlignHCenter
                inputMethodHints: Qt.ImhPreferUppercase | Qt.ImhNoPredictiveText
                maximumLength: 20
                placeholderText: L10n.texts.inviteCodePlaceholder
                font.pixelSize: 18
                font.letterSpacing: 2
                Material.accent: AppTheme.brand
                onAccepted: codeCard.joinState.submitTypedCode(text)
            }
            AppButton {
                objectName: "joinButton"
                Layout.fillWidth: true
                Layout.topMargin: 8
                implicitHeight: 48
                text: codeCard.joinState.joining ? "" : L10n.texts.joinGroup
                busy: codeCard.joinState.joining
                enabled: !codeCard.joinState.joining
                onClicked: codeCard.joinState.submitTypedCode(codeField.text)
            }
        }
    }

    component ScanCard: Card {
        id: cameraCard
        required property JoinGroupState joinState
        required property MyApp app
        objectName: "scan_mode"

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12

            Rectangle {
                id: cameraArea
                objectName: "cameraArea"
                Layout.fillWidth: true
                Layout.fillHeight: true
                radius: 12
                color: "black"
                clip: true

                // The scanner lives only in scan mode and until the camera fails.
                Repeater {
                    model: cameraCard.joinState.scanMode && cameraCard.joinState.cameraError === "" ? 1 : 0
                    delegate: QrScannerView {
                        id: scannerView
                        anchors.fill: parent
                        app: cameraCard.app
                        scanner.formats: QrScanner.QrCodeOnly
                        scanner.detectionSpeed: QrScanner.NoDuplicates
                        Connections {
                            target: scannerView.scanner
                            function onDetected(codes) { cameraCard.joinState.codesDetected(codes); }
                            function onFailed(error) { cameraCard.joinState.scannerFailed(error); }
                            function onStateChanged() {
                                if (scannerView.scanner.ready)
                                    cameraCard.joinState.scannerStarted();
                            }
                        }
                    }
                }

                // Until the camera shows its first frames.
                Rectangle {
                    objectName: "startingCameraPanel"
                    anchors.fill: parent
                    visible: cameraCard.joinState.scanMode && !cameraCard.joinState.scannerReady && cameraCard.joinState.cameraError === ""
                    color: "#1F2937"
                    Column {
                        anchors.centerIn: parent
                        spacing: 12
                        BusyIndicator {
                            anchors.horizontalCenter: parent.horizontalCenter
                            Material.accent: "white"
                        }
                        Label {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: L10n.texts.startingCamera
                            color: "white"
                        }
                    }
                }

                Rectangle {
                    objectName: "cameraUnavailablePanel"
                    anchors.fill: parent
                    visible: cameraCard.joinState.cameraError !== ""
                    color: "#1F2937"
                    Column {
                        anchors.centerIn: parent
                        width: parent.width - 32
                        spacing: 10
                        Icon {
                            anchors.horizontalCenter: parent.horizontalCenter
                            name: "videocamOff"
                            size: 48
                            color: AppTheme.textTertiary
                        }
                        Label {
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            text: L10n.texts.cameraUnavailable
                            font: AppTheme.textFont("titleMedium")
                            color: "white"
                        }
                        Label {
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            text: L10n.texts.desktopInputModeRecommended
                            color: AppTheme.textTertiary
                        }
                        AppButton {
                            objectName: "switchToInputButton"
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: L10n.texts.switchToInput
                            onClicked: cameraCard.joinState.switchToInput()
                        }
                    }
                }

                ScanFrame {
                    anchors.centerIn: parent
                    size: 200
                    visible: cameraCard.joinState.scannerReady
                }

                Rectangle {
                    objectName: "joiningOverlay"
                    anchors.fill: parent
                    visible: cameraCard.joinState.joining
                    color: Qt.rgba(0, 0, 0, 0.55)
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
            }

            Label {
                objectName: "scanHint"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: cameraCard.joinState.cameraError === "" ? L10n.texts.placeQRInScanFrame
                                               : L10n.texts.switchToInputModeOrCheckPermissions
                font: AppTheme.textFont("bodyMedium")
                color: AppTheme.textSecondary
            }
        }
    }
}
