import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Palimo

// Not bound (pragma ComponentBehavior): the Loader of Qt 6.4 refuses to build
// a bound file's components. Without the pragma the linter of Qt 6.4 takes this
// file's ids, used inside its components and delegates, for unqualified names;
// the spans marked for the linter below hold only such uses.

// One message of the conversation: its file part and text in a bubble at the
// sender's side, and the time with, for this device's messages, the delivery
// state under it. A long press (or a right click beside the text) asks for
// the message's actions; in multi-select mode a checkbox stands left of the
// bubble and a tap or long press toggles the message.
Item {
    id: bubble

    required property var record
    required property string completedFileUrl
    property var engine
    property var downloads
    // The screen's message actions (MessageActionHandler) for the file preview's menu.
    property var actions: null
    property MultiSelectController multiSelect: null
    property real listWidth: 400
    readonly property bool isMe: record.isMe === true
    readonly property bool hasFile: record.fileType !== undefined && record.fileType !== null
    readonly property string text: record.text || ""
    readonly property string messageId: record.id === undefined || record.id === null ? "" : String(record.id)
    readonly property bool onBrand: MessageBubbleLook.onBrandColour(record)
    readonly property bool selectMode: multiSelect !== null && multiSelect.isMultiSelectMode
    // isSelected() is a call: reading selectedCount ties the binding to every change of the selection.
    readonly property bool selected: selectMode && multiSelect.selectedCount > 0 && multiSelect.isSelected(messageId)

    signal openFileRequested(string path, string fileType)
    signal actionsRequested(var record)
    signal cancelTransferRequested(string messageId, bool isUpload)
    signal openLocationRequested(var record)
    signal deleteLocallyRequested(var record)

    function toggle() {
        if (multiSelect)
            multiSelect.toggleMessage(messageId);
    }

    objectName: "messageBubble"
    width: listWidth
    implicitHeight: column.implicitHeight + 8

    // Built only while multi-select mode is on.
    // qmllint disable unqualified
    Loader {
        x: 4
        y: column.y + (body.height - height) / 2
        active: bubble.selectMode
        sourceComponent: CheckBox {
            objectName: "bubbleCheckBox"
            checked: bubble.selected
            Material.accent: AppTheme.brand
            onClicked: {
                bubble.toggle();
                checked = Qt.binding(() => bubble.selected);
            }
        }
    }
    // qmllint enable unqualified

    ColumnLayout {
        id: column
        anchors.left: bubble.isMe ? undefined : parent.left
        anchors.right: bubble.isMe ? parent.right : undefined
        // Past the checkbox, so that the time stays under the bubble.
        anchors.leftMargin: bubble.selectMode ? 52 : 12
        anchors.rightMargin: 12
        y: 4
        spacing: 2

        Rectangle {
            id: body
            objectName: "bubbleBody"
            Layout.alignment: bubble.isMe ? Qt.AlignRight : Qt.AlignLeft
            readonly property real padding: bubble.hasFile ? 6 : 10
            readonly property real maxWidth: bubble.listWidth * (bubble.selectMode ? 0.65 : 0.75)
            implicitWidth: Math.min(maxWidth, content.implicitWidth + 2 * padding)
            implicitHeight: content.implicitHeight + 2 * padding
            color: bubble.selected ? Qt.rgba(AppTheme.brand.r, AppTheme.brand.g, AppTheme.brand.b, 0.1)
                 : bubble.onBrand ? AppTheme.brand : "white"
            border.color: bubble.selected ? Qt.rgba(AppTheme.brand.r, AppTheme.brand.g, AppTheme.brand.b, 0.5)
                        : "#E5E7EB"
            border.width: bubble.selected ? 2 : 0.5
            radius: 16

            TapHandler {
                onTapped: if (bubble.selectMode) bubble.toggle()
                onLongPressed: {
                    if (bubble.selectMode) {
                        bubble.toggle();
                        return;
                    }
                    // A file on disk opens its own menu on a long press.
                    const shownPreview = preview.item as FilePreview;
                    if (shownPreview && shownPreview.state.kind === "onDisk"
                            && preview.contains(body.mapToItem(preview, point.position)))
                        return;
                    bubble.actionsRequested(bubble.record);
                }
            }
            TapHandler {
                // The text and the file preview have context menus of their own.
                acceptedButtons: Qt.RightButton
                onTapped: eventPoint => {
                    for (const part of [messageText, preview]) {
                        if (part.visible && part.contains(body.mapToItem(part, eventPoint.position)))
                            return;
                    }
                    if (bubble.selectMode)
                        bubble.toggle();
                    else
                        bubble.actionsRequested(bubble.record);
                }
            }
            // The corner at the sender's side is smaller.
            Rectangle {
                visible: !bubble.selected
                width: 16
                height: 16
                color: body.color
                border.width: 0
                anchors.bottom: parent.bottom
                anchors.right: bubble.isMe ? parent.right : undefined
                anchors.left: bubble.isMe ? undefined : parent.left
                radius: 4
                z: -1
            }

            ColumnLayout {
                id: content
                x: body.padding
                y: body.padding
                width: body.width - 2 * body.padding
                spacing: 6

                // The parts below are built only for the messages that show them.
                // qmllint disable unqualified
                Loader {
                    id: preview
                    Layout.maximumWidth: 300
                    active: bubble.hasFile
                    visible: active
                    width: Math.min(300, body.maxWidth - 2 * body.padding)
                    sourceComponent: FilePreview {
                        record: bubble.record
                        fileUrl: bubble.completedFileUrl
                        engine: bubble.engine
                        downloads: bubble.downloads
                        actions: bubble.actions
                        onOpenRequested: (path, fileType) => bubble.openFileRequested(path, fileType)
                    }
                }
                Loader {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 260
                    active: MessageBubbleLook.showsUploadCard(bubble.record)
                    visible: active
                    sourceComponent: TransferProgressCard {
                        isUpload: true
                        progress: bubble.record.uploadProgress || 0
                        fileName: bubble.record.fileName || "unknown_file"
                        fileSize: bubble.record.fileSize
                        transferSpeed: bubble.record.transferSpeed || 0
                        eta: bubble.record.eta
                        onCancelRequested: bubble.cancelTransferRequested(bubble.messageId, true)
                    }
                }
                Loader {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 260
                    active: MessageBubbleLook.showsDownloadCard(bubble.record)
                    visible: active
                    sourceComponent: TransferProgressCard {
                        isUpload: false
                        progress: bubble.record.downloadProgress || 0
                        fileName: bubble.record.fileName || "unknown_file"
                        fileSize: bubble.record.fileSize
                        transferSpeed: bubble.record.transferSpeed || 0
                        eta: bubble.record.eta
                        onCancelRequested: bubble.cancelTransferRequested(bubble.messageId, false)
                    }
                }
                // qmllint enable unqualified
                MessageClickableText {
                    id: messageText
                    Layout.fillWidth: true
                    Layout.maximumWidth: body.maxWidth - 2 * body.padding
                    visible: bubble.text.length > 0
                    plainText: bubble.text
                    isMe: bubble.isMe
                    hasFile: bubble.hasFile
                    // A selected bubble is tinted, not brand-coloured: its text stays dark.
                    brandBubble: bubble.onBrand && !bubble.selected

                    // qmllint disable unqualified
                    menuRows: [
                        Component { MenuSeparator {} },
                        Component {
                            MenuItem {
                                objectName: "textMenuOpenLocation"
                                visible: bubble.hasFile
                                height: visible ? implicitHeight : 0
                                text: L10n.texts.openFileLocation
                                onTriggered: bubble.openLocationRequested(bubble.record)
                            }
                        },
                        Component {
                            MenuItem {
                                objectName: "textMenuDelete"
                                text: L10n.texts.deleteMessage
                                onTriggered: bubble.deleteLocallyRequested(bubble.record)
                            }
                        }
                    ]
                    // qmllint enable unqualified
                }
            }
        }

        RowLayout {
            Layout.alignment: bubble.isMe ? Qt.AlignRight : Qt.AlignLeft
            spacing: 4
            Label {
                objectName: "bubbleTime"
                textFormat: Text.PlainText
                text: MessageBubbleLook.timeText(bubble.record.timestamp)
                font.pixelSize: 9
                color: "#9CA3AF"
            }
            // Only this device's messages have a delivery state.
            // qmllint disable unqualified
            Loader {
                id: status
                readonly property string statusIcon: bubble.isMe ? MessageBubbleLook.statusIcon(bubble.record) : ""
                objectName: "bubbleStatus"
                active: statusIcon.length > 0
                visible: active
                Layout.preferredWidth: 10
                Layout.preferredHeight: 10
                sourceComponent: statusIcon === "spinner" ? spinner : tick
                Component {
                    id: spinner
                    BusyIndicator {
                        padding: 0
                        Material.accent: Qt.rgba(1, 1, 1, 0.8)
                    }
                }
                Component {
                    id: tick
                    Icon {
                        size: 10
                        name: status.statusIcon === "failed" ? "errorOutline"
                            : status.statusIcon === "read" ? "doneAll" : "check"
                        color: status.statusIcon === "failed" ? "#F44336"
                             : status.statusIcon === "read" || status.statusIcon === "sentDone"
                               ? Qt.rgba(0.063, 0.725, 0.506, 0.8)
                             : Qt.rgba(0.6, 0.6, 0.6, 0.8)
                    }
                }
            }
            // qmllint enable unqualified
        }
    }
}
