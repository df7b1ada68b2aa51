pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palimo

// The connection chip over a given state: a dot that pulses while the
// connection is being made and the state's word. A tap pings or reconnects; a
// long press or a right click opens the connection debug menu.
Item {
    id: widget

    objectName: "connectionStatusChip"

    required property ConnectionStatusState status

    implicitWidth: chip.implicitWidth
    implicitHeight: chip.implicitHeight

    Rectangle {
        id: chip
        objectName: "connectionChip"
        implicitWidth: row.implicitWidth + 16
        implicitHeight: row.implicitHeight + 8
        radius: height / 2
        color: Qt.rgba(widget.status.color.r, widget.status.color.g, widget.status.color.b, 0.1)
        border.color: Qt.rgba(widget.status.color.r, widget.status.color.g, widget.status.color.b, 0.3)
        border.width: 1

        RowLayout {
            id: row
            anchors.centerIn: parent
            spacing: 6
            Rectangle {
                id: dot
                objectName: "connectionDot"
                implicitWidth: 8
                implicitHeight: 8
                radius: 4
                color: widget.status.color
                scale: widget.status.restingScale

                SequentialAnimation on scale {
                    running: widget.status.pulsing
                    loops: Animation.Infinite
                    // Ends where the state's resting size takes over again.
                    onRunningChanged: if (!running) dot.scale = Qt.binding(() => widget.status.restingScale)
                    NumberAnimation { from: 0.8; to: 1.0; duration: 2000; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
                    NumberAnimation { from: 1.0; to: 0.8; duration: 2000; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
                }
            }
            Label {
                objectName: "connectionLabel"
                textFormat: Text.PlainText
                text: widget.status.label
                font.pixelSize: 11
                font.weight: Font.Medium
                color: widget.status.color
            }
        }

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton | Qt.RightButton
            onClicked: mouse => {
                if (mouse.button === Qt.RightButton)
                    debugMenu.open();
                else
                    widget.status.tap();
            }
            onPressAndHold: debugMenu.open()
        }
    }

    Connections {
        target: widget.status
        function onConnectionTestStarted() { testProgress.open() }
        function onConnectionTestFinished(lines) {
            testProgress.close();
            testResult.lines = lines;
            testResult.open();
        }
    }

    component DialogFrame: Popup {
        parent: Overlay.overlay
        modal: true
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 48 : 400, 400)
        padding: 24
        background: Rectangle {
            radius: 16
            color: AppTheme.surface
        }
    }

    component DialogTitle: Label {
        textFormat: Text.PlainText
        Layout.fillWidth: true
        font: AppTheme.textFont("headlineMedium")
        color: AppTheme.textPrimary
        wrapMode: Text.Wrap
    }

    DialogFrame {
        id: debugMenu
        objectName: "connectionDebugMenu"
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

        // Each row closes the menu before its action starts.
        function choose(action) {
            close();
            action();
        }

        contentItem: ColumnLayout {
            spacing: 0
            DialogTitle {
                Layout.bottomMargin: 12
                text: L10n.texts.connectionDebugMenu
            }
            Repeater {
                model: [
                    { name: "forceReconnectRow", icon: "refresh", tint: "#2196F3", title: L10n.texts.forceReconnectWebSocket,
                      action: () => widget.status.startForceReconnect() },
                    { name: "syncDeviceStatusRow", icon: "sync", tint: "#4CAF50", title: L10n.texts.syncDeviceStatus,
                      action: () => widget.status.forceRefreshDeviceStatus() },
                    { name: "syncMessagesRow", icon: "message", tint: "#FF9800", title: L10n.texts.syncMessages,
                      action: () => widget.status.forceSyncMessages() },
                    { name: "networkDiagnosticRow", icon: "networkCheck", tint: "#9C27B0", title: L10n.texts.networkDiagnostic,
                      action: () => widget.status.openNetworkDiagnostics() },
                    { name: "connectionTestRow", icon: "speed", tint: "#F44336", title: L10n.texts.connectionTest,
                      action: () => widget.status.startConnectionTest() }
                ]
                delegate: ItemDelegate {
                    id: menuRow
                    required property var modelData
                    objectName: modelData.name
                    Layout.fillWidth: true
                    leftPadding: 8
                    rightPadding: 8
                    contentItem: RowLayout {
                        spacing: 16
                        Icon { name: menuRow.modelData.icon; size: 22; color: menuRow.modelData.tint }
                        Label {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            text: menuRow.modelData.title
                            font: AppTheme.textFont("bodyLarge")
                            color: AppTheme.textPrimary
                            elide: Text.ElideRight
                        }
                    }
                    onClicked: debugMenu.choose(modelData.action)
                }
            }
            AppButton {
                objectName: "debugMenuCloseButton"
                Layout.alignment: Qt.AlignRight
                Layout.topMargin: 12
                variant: "text"
                text: L10n.texts.close
                onClicked: debugMenu.close()
            }
        }
    }

    DialogFrame {
        id: testProgress
        objectName: "connectionTestProgress"
        closePolicy: Popup.NoAutoClose

        contentItem: ColumnLayout {
            spacing: 16
            DialogTitle { text: "🧪 " + L10n.texts.connectionTest }
            RowLayout {
                spacing: 16
                BusyIndicator {
                    implicitWidth: 32
                    implicitHeight: 32
                    padding: 0
                }
                Label {
                    Layout.fillWidth: true
                    text: L10n.texts.testingWebSocketConnection
                    font: AppTheme.textFont("bodyLarge")
                    color: AppTheme.textPrimary
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    DialogFrame {
        id: testResult
        objectName: "connectionTestResult"
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

        property var lines: []

        contentItem: ColumnLayout {
            spacing: 8
            DialogTitle { text: L10n.texts.connectionTestResult }
            Repeater {
                model: testResult.lines
                delegate: Label {
                    textFormat: Text.PlainText
                    required property string modelData
                    Layout.fillWidth: true
                    text: modelData
                    font: AppTheme.textFont("bodyMedium")
                    color: AppTheme.textPrimary
                    wrapMode: Text.Wrap
                }
            }
            AppButton {
                objectName: "connectionTestCloseButton"
                Layout.alignment: Qt.AlignRight
                Layout.topMargin: 8
                variant: "text"
                text: L10n.texts.close
                onClicked: testResult.close()
            }
        }
    }
}
