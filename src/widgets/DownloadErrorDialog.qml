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
        Repeater {
            model: dialog.rows
            delegate: RowLayout {
                id: detailRow
                required property var modelData
                Layout.fillWidth: true
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                Label {
                    textFormat: Text.PlainText
                    Layout.preferredWidth: 70
                    Layout.alignment: Qt.AlignTop
                    text: detailRow.modelData.label + ":"
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: "#FF616161"
                }
                Label {
                    objectName: "downloadErrorValue"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    text: detailRow.modelData.value
                    font.pixelSize: 12
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    wrapMode: Text.Wrap
                }
            }
        }
        Item { implicitHeight: 16 }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: hints.implicitHeight + 16
            radius: 4
            color: "#FFF5F5F5"
            ColumnLayout {
                id: hints
                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 8 }
                spacing: 4
                Label { text: L10n.texts.availableActions; font.pixelSize: 12; font.bold: true }
                Label { text: "• " + L10n.texts.retryDownloadManually; font.pixelSize: 11 }
                Label { text: "• " + L10n.texts.resetAllDownloadStates; font.pixelSize: 11 }
                Label { text: "• " + L10n.texts.checkNetworkConnection; font.pixelSize: 11 }
            }
        }
        Item { implicitHeight: 16 }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8
            Button { objectName: "downloadErrorClose"; flat: true; text: L10n.texts.close; onClicked: dialog.close() }
            Button {
                objectName: "downloadErrorResetAll"
                flat: true
                text: L10n.texts.resetAllDownloads
                Material.foreground: AppTheme.warningOrange
                onClicked: { dialog.close(); dialog.resetDownloadsRequested(); }
            }
            AppButton {
                objectName: "downloadErrorRetry"
                text: L10n.texts.retryDownload
                onClicked: { dialog.close(); dialog.retryRequested(dialog.message); }
            }
        }
    }
}
