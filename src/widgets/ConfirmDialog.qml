pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palimo

// A question with Cancel and a confirm button; a tap outside or Escape counts
// as Cancel. ask() opens it; answered(bool) tells the answer once.
Popup {
    id: dialog
    objectName: "confirmDialog"

    property string title
    property string content
    property string confirmLabel
    property string cancelLabel: L10n.texts.cancel
    property bool destructive: false
    property bool answered_: false

    signal answered(bool confirmed)

    function ask(title, content, confirmLabel, destructive) {
        dialog.title = title;
        dialog.content = content;
        dialog.confirmLabel = confirmLabel;
        dialog.destructive = destructive;
        answered_ = false;
        open();
    }
    function answer(confirmed) {
        if (answered_)
            return;
        answered_ = true;
        close();
        answered(confirmed);
    }

    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 400, 400)
    padding: 24
    onClosed: answer(false)
    background: Rectangle { radius: 16; color: AppTheme.surface }

    contentItem: ColumnLayout {
        spacing: 16
        Label {
            objectName: dialog.objectName + "Title"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: dialog.title
            font.pixelSize: 20
            font.bold: true
            wrapMode: Text.Wrap
        }
        Label {
            objectName: dialog.objectName + "Content"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: dialog.content
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Button {
                objectName: dialog.objectName + "Cancel"
                flat: true
                // Both answers as the tables write them, on one line.
                font.capitalization: Font.MixedCase
                text: dialog.cancelLabel
                onClicked: dialog.answer(false)
            }
            Button {
                id: confirmButton
                objectName: dialog.objectName + "Confirm"
                flat: true
                font.capitalization: Font.MixedCase
                text: dialog.confirmLabel
                onClicked: dialog.answer(true)
                contentItem: Label {
                    textFormat: Text.PlainText
                    text: confirmButton.text
                    font: confirmButton.font
                    color: dialog.destructive ? "#FFEF4444" : AppTheme.brand
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
    }
}
