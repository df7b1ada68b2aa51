pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Palimo

// Why one file's download failed and how often it was retried, with Close,
// reset all downloads and retry. showFor() takes the rows of the message.
Popup {
    id: dialog
    objectName: "downloadErrorDialog"

    property var message: ({})
    property var rows: []
    signal resetDownloadsRequested()
    signal retryRequested(var message)

    function showFor(message, rows) {
        dialog.message = message;
        dialog.rows = rows;
        open();
    }

    parent: Overlay.overlay
    modal: true
    focus: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 420, 420)
    padding: 24
    background: Rectangle { radius: 16; color: AppTheme.surface }

    contentItem: ColumnLayout {
        spacing: 0
        RowLayout {
            spacing: 8
            Icon { name: "errorOutline"; color: "red"; size: 20 }
            Label { text: L10n.texts.downloadErrorDetails; font.pixelSize: 16 }
        }
        Item { implicitHeight: 12 }
        // The labels in a column at least 70 px wide, as wide as the longest
        // label of the language, with the values beside them.
        GridLayout {
            Layout.fillWidth: true
            flow: GridLayout.TopToBottom
            rows: Math.max(1, dialog.rows.length)
            columnSpacing: 8
            rowSpacing: 8
            Repeater {
                model: dialog.rows
                delegate: Label {
                    required property var modelData
                    objectName: "downloadErrorLabel"
                    textFormat: Text.PlainText
                    Layout.minimumWidth: 70
                    Layout.alignment: Qt.AlignTop
                    text: modelData.label + ":"
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: "#FF616161"
                }
            }
            Repeater {
                model: dialog.rows
                delegate: Label {
                    required property var modelData
                    objectName: "downloadErrorValue"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    text: modelData.value
                    font.pixelSize: 12
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    wrapMode: Text.Wrap
                }
            }
        }
        Item { implicitHeight: 16 }
        Rectangle {
            objectName: "downloadErrorActions"
            Layout.fillWidth: true
            implicitHeight: hints.implicitHeight + 16
            radius: 4
            color: "#FFF5F5F5"
            ColumnLayout {
                id: hints
                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 8 }
                spacing: 4
                Label { Layout.fillWidth: true; wrapMode: Text.Wrap; text: L10n.texts.availableActions; font.pixelSize: 12; font.bold: true }
                Label { Layout.fillWidth: true; wrapMode: Text.Wrap; text: "• " + L10n.texts.retryDownloadManually; font.pixelSize: 11 }
                Label { Layout.fillWidth: true; wrapMode: Text.Wrap; text: "• " + L10n.texts.resetAllDownloadStates; font.pixelSize: 11 }
                Label { Layout.fillWidth: true; wrapMode: Text.Wrap; text: "• " + L10n.texts.checkNetworkConnection; font.pixelSize: 11 }
            }
        }
        Item { implicitHeight: 16 }
        // The buttons in a row at the right, or one under the other at the
        // right when the row does not fit (a narrow window in a long language).
        GridLayout {
            id: buttons
            readonly property real rowWidth: closeButton.implicitWidth + resetButton.implicitWidth
                                             + retryButton.implicitWidth + 2 * columnSpacing
            Layout.fillWidth: true
            readonly property bool fitsInARow: rowWidth <= width
            columns: fitsInARow ? 4 : 1
            columnSpacing: 8
            rowSpacing: 0
            Item { Layout.fillWidth: true; visible: buttons.fitsInARow }
            Button {
                id: closeButton
                objectName: "downloadErrorClose"
                Layout.alignment: Qt.AlignRight
                flat: true
                text: L10n.texts.close
                onClicked: dialog.close()
            }
            Button {
                id: resetButton
                objectName: "downloadErrorResetAll"
                Layout.alignment: Qt.AlignRight
                flat: true
                text: L10n.texts.resetAllDownloads
                Material.foreground: AppTheme.warningOrange
                onClicked: { dialog.close(); dialog.resetDownloadsRequested(); }
            }
            AppButton {
                id: retryButton
                objectName: "downloadErrorRetry"
                Layout.alignment: Qt.AlignRight
                text: L10n.texts.retryDownload
                onClicked: { dialog.close(); dialog.retryRequested(dialog.message); }
            }
        }
    }
}
