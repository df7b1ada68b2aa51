pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Palimo

// The parts that only some messages show are built by a Repeater of none or
// one: a Loader of Qt 6.4 cannot build a bound file's components.

// One message of the conversation: its file part and text in a bubble at the
// sender's side, and the time with, for this device's messages, the delivery
// state under it. A long press (or a right click beside the text) asks for
// the message's actions; in multi-select mode a checkbox stands left of the
// bubble and a tap or long press toggles the message.
Item {
    id: bubble

    required property var record
    required property string completedFileUrl
    // A DeliveryState value, read from the record's status by the list model.
    required property int deliveryState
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
    // The file preview, for the messages that have one.
    function shownPreview(): FilePreview {
        return preview.count > 0 ? preview.itemAt(0) as FilePreview : null;
    }

    objectName: "messageBubble"
    width: listWidth
    implicitHeight: column.implicitHeight + 8

    // Built only while multi-select mode is on.
    Repeater {
        model: bubble.selectMode ? 1 : 0
        delegate: CheckBox {
            id: checkBox
            objectName: "bubbleCheckBox"
            x: 4
            y: column.y + (body.height - height) / 2
            checked: bubble.selected
            Material.accent: AppTheme.brand
            onClicked: {
                bubble.toggle();
                checkBox.checked = Qt.binding(() => bubble.selected);
            }
        }
    }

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
                    const file = bubble.shownPreview();
                    if (file && file.state.kind === "onDisk" && file.contains(body.mapToItem(file, point.position)))
                        return;
                    bubble.actionsRequested(bubble.record);
                }
            }
            TapHandler {
                // The text and the file preview have context menus of their own.
                acceptedButtons: Qt.RightButton
                onTapped: eventPoint => {
                    for (const part of [messageText, bubble.shownPreview()]) {
                        if (part && part.visible && part.contains(body.mapToItem(part, eventPoint.position)))
                            return;
                    }
                    if (bubble.selectMode)
                        bubble.toggle();
                    else
                        bubble.actionsRequested(bubble.record);
                }
            }
            // The corner at the sender's side is smaller: the bubble's own
            // round corner is covered by that corner of a rectangle of radius
            // 4 in the bubble's colour and border, cut to the corner's square,
            // above the bubble's outline and under its content. A selected
            // bubble's tint is translucent and would show the cover twice: it
            // keeps its round corner.
            Item {
                objectName: "bubbleSenderCorner"
                visible: !bubble.selected
                width: 16
                height: 16
                anchors.bottom: parent.bottom
                anchors.right: bubble.isMe ? parent.right : undefined
                anchors.left: bubble.isMe ? undefined : parent.left
                clip: true
                Rectangle {
                    x: bubble.isMe ? -16 : 0
                    y: -16
                    width: 32
                    height: 32
                    radius: 4
                    color: body.color
                    border.color: body.border.color
                    border.width: body.border.width
                }
            }

            ColumnLayout {
                id: content
                x: body.padding
                y: body.padding
                width: body.width - 2 * body.padding
                spacing: 6

                // The parts below are built only for the messages that show them.
                Repeater {
                    id: preview
                    model: bubble.hasFile ? 1 : 0
                    delegate: FilePreview {
                        Layout.maximumWidth: 300
                        record: bubble.record
                        fileUrl: bubble.completedFileUrl
                        engine: bubble.engine
                        downloads: bubble.downloads
                        actions: bubble.actions
                        onOpenRequested: (path, fileType) => bubble.openFileRequested(path, fileType)
                    }
                }
                Repeater {
                    model: MessageBubbleLook.showsUploadCard(bubble.deliveryState, bubble.record) ? 1 : 0
                    delegate: TransferProgressCard {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 260
                        isUpload: true
                        progress: bubble.record.uploadProgress || 0
                        fileName: bubble.record.fileName || "unknown_file"
                        fileSize: bubble.record.fileSize
                        transferSpeed: bubble.record.transferSpeed || 0
                        eta: bubble.record.eta
                        onCancelRequested: bubble.cancelTransferRequested(bubble.messageId, true)
                    }
                }
                Repeater {
                    model: MessageBubbleLook.showsDownloadCard(bubble.record) ? 1 : 0
                    delegate: TransferProgressCard {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 260
                        isUpload: false
                        progress: bubble.record.downloadProgress || 0
                        fileName: bubble.record.fileName || "unknown_file"
                        fileSize: bubble.record.fileSize
                        transferSpeed: bubble.record.transferSpeed || 0
                        eta: bubble.record.eta
                        onCancelRequested: bubble.cancelTransferRequested(bubble.messageId, false)
                    }
                }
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
                    notices: (bubble.Window.window as Main)?.app?.notices ?? null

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
            // A cancelled upload says so in words.
            Label {
                objectName: "bubbleCancelled"
                visible: deliveryMark.mark === MessageBubbleLook.Cancelled
                textFormat: Text.PlainText
                text: L10n.texts.uploadCancelled
                font.pixelSize: 9
                color: "#9CA3AF"
            }
            // Only this device's messages have a delivery state: a spinner
            // while the message is on its way, else its icon. The line lies
            // on the list, beside the time, not on the bubble.
            Item {
                id: deliveryMark
                readonly property int mark: bubble.isMe
                    ? MessageBubbleLook.statusMark(bubble.deliveryState, bubble.record) : MessageBubbleLook.NoMark
                objectName: "bubbleStatus"
                visible: mark !== MessageBubbleLook.NoMark && mark !== MessageBubbleLook.Cancelled
                Layout.preferredWidth: 10
                Layout.preferredHeight: 10
                Repeater {
                    model: deliveryMark.mark === MessageBubbleLook.Spinner ? 1 : 0
                    delegate: Canvas {
                        id: spinner
                        objectName: "bubbleSpinner"
                        readonly property color color: AppTheme.brand
                        width: 10
                        height: 10
                        onPaint: {
                            const context = getContext("2d");
                            context.reset();
                            context.lineWidth = 1.5;
                            context.strokeStyle = spinner.color;
                            context.beginPath();
                            context.arc(5, 5, 4, 0, 1.5 * Math.PI);
                            context.stroke();
                        }
                        RotationAnimator on rotation {
                            from: 0
                            to: 360
                            duration: 1000
                            loops: Animation.Infinite
                        }
                    }
                }
                Repeater {
                    model: deliveryMark.mark !== MessageBubbleLook.NoMark && deliveryMark.mark !== MessageBubbleLook.Spinner
                        && deliveryMark.mark !== MessageBubbleLook.Cancelled ? 1 : 0
                    delegate: Icon {
                        objectName: "bubbleStatusIcon"
                        size: 10
                        name: deliveryMark.mark === MessageBubbleLook.Failed ? "errorOutline"
                            : deliveryMark.mark === MessageBubbleLook.Read ? "doneAll" : "check"
                        color: deliveryMark.mark === MessageBubbleLook.Failed ? "#F44336"
                             : deliveryMark.mark === MessageBubbleLook.SentPending ? Qt.rgba(0.6, 0.6, 0.6, 0.8)
                             : Qt.rgba(0.063, 0.725, 0.506, 0.8)
                    }
                }
            }
        }
    }
}
