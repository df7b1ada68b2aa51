pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palimo

// The filter panel above the message list: a keyword field, one chip per
// kind, the status line and Cancel / Confirm. Edits stay in the panel until
// Confirm hands the filter's params on.
Rectangle {
    id: panel
    objectName: "messageFilterPanel"

    property alias filterParams: editor.filterParams
    signal filterChanged(var params)
    signal closeRequested()

    radius: 12
    color: "white"
    implicitHeight: column.implicitHeight + 32

    MessageFilterEditor {
        id: editor
        onFilterConfirmed: params => panel.filterChanged(params)
        onCloseRequested: panel.closeRequested()
        onEditChanged: if (search.text !== searchKeyword) search.text = searchKeyword
    }

    ColumnLayout {
        id: column
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 16 }
        spacing: 16

        RowLayout {
            spacing: 8
            Icon { name: "filterList"; size: 20 }
            Label { text: L10n.texts.messageFilter; font.bold: true; font.pixelSize: 16 }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "messageFilterClose"
                padding: 0
                onClicked: panel.closeRequested()
                contentItem: Icon { name: "close"; size: 20 }
            }
        }

        TextField {
            id: search
            objectName: "messageFilterSearch"
            Layout.fillWidth: true
            placeholderText: L10n.texts.searchMessagesOrFiles
            leftPadding: 40
            rightPadding: 40
            text: editor.searchKeyword
            onTextEdited: editor.setKeyword(text)
            Icon { anchors.verticalCenter: parent.verticalCenter; x: 12; name: "search"; size: 20 }
            ToolButton {
                objectName: "messageFilterClear"
                anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                visible: search.text.length > 0
                padding: 0
                onClicked: editor.setKeyword("")
                contentItem: Icon { name: "close"; size: 20 }
            }
        }

        Label { text: L10n.texts.messageType; font.bold: true }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: 5
                delegate: Button {
                    required property int index
                    objectName: "messageFilterType_" + index
                    checkable: true
                    checked: editor.type === index
                    text: editor.typeLabel(index)
                    onClicked: { editor.selectType(index); checked = Qt.binding(() => editor.type === index); }
                }
            }
        }

        Label {
            objectName: "messageFilterStatus"
            textFormat: Text.PlainText
            Layout.alignment: Qt.AlignRight
            text: editor.statusText
            color: editor.hasActiveFilters ? AppTheme.brand : "grey"
            font.pixelSize: 12
        }

        RowLayout {
            spacing: 12
            Button {
                objectName: "messageFilterCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                flat: true
                text: L10n.texts.cancel
                onClicked: editor.cancel()
            }
            Button {
                objectName: "messageFilterConfirm"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                highlighted: true
                text: L10n.texts.confirm
                onClicked: editor.confirm()
            }
        }
    }
}
