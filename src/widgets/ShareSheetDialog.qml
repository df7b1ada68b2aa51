pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palimo

// This application's own share sheet, since the desktop has none: what is
// being shared, with copy to the clipboard and open the folder of the file.
Popup {
    id: dialog
    objectName: "shareSheetDialog"

    parent: Overlay.overlay
    modal: true
    focus: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 420, 420)
    padding: 24
    onClosed: ShareSheetState.close()

    property NoticeCenter notices: null

    Connections {
        target: ShareSheetState
        function onRequestChanged() {
            if (ShareSheetState.open)
                dialog.open();
            else
                dialog.close();
        }
        function onFolderNotOpened() {
            if (dialog.notices)
                dialog.notices.showError(L10n.texts.cannotOpenFileLocation);
        }
    }
    background: Rectangle { radius: 16; color: AppTheme.surface }

    contentItem: ColumnLayout {
        spacing: 12
        Label {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: ShareSheetState.subject.length > 0 ? ShareSheetState.subject : L10n.texts.share
            font.pixelSize: 18
            font.bold: true
            elide: Text.ElideRight
        }
        Label {
            objectName: "shareSheetText"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            visible: text.length > 0
            text: ShareSheetState.text
            wrapMode: Text.Wrap
            maximumLineCount: 6
            elide: Text.ElideRight
        }
        Repeater {
            model: ShareSheetState.fileNames
            delegate: RowLayout {
                id: fileRow
                required property string modelData
                Layout.fillWidth: true
                Icon { name: "description"; size: 20 }
                Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: fileRow.modelData; elide: Text.ElideMiddle }
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Button {
                objectName: "shareSheetCopy"
                flat: true
                text: L10n.texts.copy
                onClicked: { ShareSheetState.copyToClipboard(); dialog.close(); }
            }
            Button {
                objectName: "shareSheetOpenFolder"
                flat: true
                visible: ShareSheetState.fileNames.length > 0
                text: L10n.texts.openFileLocation
                onClicked: { ShareSheetState.openFolder(); dialog.close(); }
            }
            Button {
                objectName: "shareSheetClose"
                flat: true
                text: L10n.texts.close
                onClicked: dialog.close()
            }
        }
    }
}
