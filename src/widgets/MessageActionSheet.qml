pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palimo

// The bottom sheet of one message's actions over the dimmed window: a white
// card with a grab handle and the rows the handler gives for the message.
// Choosing a row closes the sheet and runs the action; closing it otherwise
// runs nothing. It also asks the handler's confirmations.
Item {
    id: sheet

    // Null until the conversation's document is open: a sheet asked for
    // before then opens once it is.
    required property MessageActionHandler handler
    property var message: ({})
    property var rows: []
    // The chosen row's action runs once the sheet has closed.
    property int chosen: -1
    property bool waitsForHandler: false

    function openFor(message) {
        sheet.message = message;
        sheet.waitsForHandler = !sheet.handler;
        if (sheet.handler) {
            sheet.rows = sheet.handler.menuRows(message);
            popup.open();
        }
    }
    onHandlerChanged: if (sheet.waitsForHandler && sheet.handler) sheet.openFor(sheet.message)

    Popup {
        id: popup
        objectName: "messageActionSheet"
        parent: Overlay.overlay
        modal: true
        dim: true
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.4) }
        onClosed: {
            const action = sheet.chosen;
            sheet.chosen = -1;
            if (action >= 0 && sheet.handler)
                sheet.handler.trigger(action, sheet.message);
        }
        x: 0
        y: parent ? parent.height - implicitHeight : 0
        width: parent ? parent.width : 0
        padding: 0
        background: Rectangle {
            color: "white"
            radius: 16
            Rectangle { anchors { left: parent.left; right: parent.right; bottom: parent.bottom } height: 16; color: "white" }
        }
        contentItem: ColumnLayout {
            spacing: 0
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 12
                Layout.bottomMargin: 8
                width: 40
                height: 4
                radius: 2
                color: "#FFE0E0E0"
            }
            Repeater {
                model: sheet.rows
                delegate: ItemDelegate {
                    id: messageAction
                    required property var modelData
                    objectName: "messageAction_" + modelData.action
                    Layout.fillWidth: true
                    onClicked: {
                        sheet.chosen = modelData.action;
                        popup.close();
                    }
                    contentItem: RowLayout {
                        spacing: 16
                        Icon { name: messageAction.modelData.icon; color: messageAction.modelData.color }
                        Label { textFormat: Text.PlainText; text: messageAction.modelData.label; color: messageAction.modelData.color; Layout.fillWidth: true }
                    }
                }
            }
            Item { implicitHeight: 8 }
        }
    }

    ConfirmDialog {
        id: confirm
        onAnswered: confirmed => sheet.handler.answerConfirmation(confirmed)
    }
    Connections {
        target: sheet.handler
        function onConfirmationRequested(title, content, confirmLabel, destructive) {
            confirm.ask(title, content, confirmLabel, destructive);
        }
    }
}
