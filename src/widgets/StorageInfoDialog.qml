pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Controls.Material
import Palimo

// The storage information dialog: the permanent storage folder, the storage
// figures as read when it opened, the file cache, the de-duplication records
// and the connection; buttons to reset all downloads, to clear the
// de-duplication records, and to close. It opens when the figures of a
// read that show() waits for are in.
Popup {
    id: dialog
    objectName: "storageInfoDialog"

    required property StorageInfoState info
    property bool waiting: false
    signal resetDownloadsRequested()
    signal clearDeduplicationRequested()

    // The caller starts the read (with the counters) after this.
    function show() { waiting = true; }

    Connections {
        target: dialog.info
        function onChanged() {
            if (dialog.waiting && dialog.info.loaded) {
                dialog.waiting = false;
                dialog.open();
            }
        }
    }

    parent: Overlay.overlay
    modal: true
    focus: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 480, 480)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : 600)
    padding: 24
    background: Rectangle { radius: 16; color: AppTheme.surface }

    contentItem: ColumnLayout {
        spacing: 12
        Label { text: L10n.texts.debugInfoTitle; font.pixelSize: 20; font.bold: true }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ColumnLayout {
                width: parent.width
                spacing: 2
                Label { text: L10n.texts.permanentStorageDirectory; font.bold: true }
                Label {
                    objectName: "storageInfoPath"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    Layout.bottomMargin: 16
                    text: dialog.info ? dialog.info.permanentStoragePath : ""
                    font.family: "monospace"
                    font.pixelSize: 12
                    wrapMode: Text.WrapAnywhere
                }
                Repeater {
                    model: dialog.info ? dialog.info.lines : []
                    delegate: Label {
                        textFormat: Text.PlainText
                        required property string modelData
                        required property int index
                        // Headings at 0, 6 and 10; the total line is bold.
                        readonly property bool heading: index === 0 || index === 6 || index === 10
                        Layout.fillWidth: true
                        Layout.topMargin: heading && index > 0 ? 16 : 0
                        Layout.bottomMargin: heading ? 6 : 0
                        text: modelData
                        font.bold: heading || index === 5
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Button {
                id: resetButton
                objectName: "storageInfoResetDownloads"
                flat: true
                text: L10n.texts.resetDownloadStates
                Material.foreground: AppTheme.warningOrange
                onClicked: { dialog.close(); dialog.resetDownloadsRequested(); }
                contentItem: RowLayout {
                    spacing: 6
                    Icon { name: "refresh"; size: 16; color: AppTheme.warningOrange }
                    Label { textFormat: Text.PlainText; text: resetButton.text; color: AppTheme.warningOrange; font: resetButton.font }
                }
            }
            Button {
                objectName: "storageInfoClearDeduplication"
                flat: true
                text: L10n.texts.clearDeduplicationRecords
                onClicked: { dialog.close(); dialog.clearDeduplicationRequested(); }
            }
            Button {
                objectName: "storageInfoClose"
                flat: true
                text: L10n.texts.close
                onClicked: dialog.close()
            }
        }
    }
}
