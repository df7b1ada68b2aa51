pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Palimo

// The conversation screen as the message pane hosts it: the message list of
// the conversation with its empty state, and under it the input area, or the
// multi-select toolbar while that mode is on; the message actions, the
// cancel-transfer question and the input field's maintenance sheet. It
// takes the conversation record and the home window's filter state, and
// reports filter changes back through its two signals.
Item {
    id: screen

    objectName: "chatScreen"

    property var conversation: ({})
    property bool showFilterPanel: false
    property var filterParams: null
    property NoticeCenter notices: null
    readonly property alias screenState: chatState

    // The parameters-changed and panel-closed operations of the home window.
    signal filterParamsUpdated(var params)
    signal filterPanelClosed()

    function onFilterChanged(params) {
        filterParamsUpdated(params);
    }
    function onFilterPanelClose() {
        if (filterParams)
            filterParamsUpdated(filterParams);
        filterPanelClosed();
    }

    ChatScreenState {
        id: chatState
        conversation: screen.conversation
        notices: screen.notices
        onScrollToEndRequested: list.positionViewAtEnd()
        // Text the sender puts into the field (a paste) or takes out of it (a send).
        onInputTextChanged: if (field.text !== chatState.inputText) field.text = chatState.inputText
    }

    // Files dragged from the desktop join the pending strip.
    DropArea {
        anchors.fill: parent
        onDropped: drop => {
            if (chatState.sender && drop.hasUrls)
                chatState.sender.dropFiles(drop.urls);
        }
    }

    // Ctrl+V while the focus is in the screen but not in the field.
    Keys.onPressed: event => {
        if (event.key === Qt.Key_V && (event.modifiers & Qt.ControlModifier) && chatState.sender) {
            chatState.sender.pasteOutsideField();
            event.accepted = true;
        }
    }

    // The desktop's own dialog where the platform theme offers one, else the toolkit's.
    FileDialog {
        id: picker
        objectName: "filePicker"
        property string kind
        readonly property var extensions: ({
            image: ["bmp", "gif", "jpeg", "jpg", "png"],
            video: ["avi", "flv", "mkv", "mov", "mp4", "mpeg", "webm", "wmv"],
            document: ["pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "rtf", "csv", "zip", "rar", "7z"],
            audio: ["mp3", "wav", "aac", "m4a", "flac", "ogg", "wma"]
        })
        readonly property var labels: ({ image: L10n.texts.image, video: L10n.texts.video,
                                         document: L10n.texts.document, audio: L10n.texts.audio })
        // A document may also be any other file.
        nameFilters: extensions[kind]
            ? [labels[kind] + " (" + extensions[kind].map(e => "*." + e).join(" ") + ")",
               ...(kind === "document" ? [L10n.texts.allFiles + " (*)"] : [])]
            : []
        onAccepted: if (chatState.sender) chatState.sender.sendPickedFile(selectedFile)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            id: heading
            Layout.fillWidth: true
            implicitHeight: 64
            color: AppTheme.surface

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 20
                anchors.rightMargin: 20
                spacing: 12
                Label {
                    objectName: "chatAvatar"
                    textFormat: Text.PlainText
                    text: screen.conversation.avatar || ""
                    font.pixelSize: 24
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        objectName: "chatTitle"
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        text: screen.conversation.title || ""
                        font: AppTheme.textFont("headlineMedium")
                        color: AppTheme.textPrimary
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: "chatSubtitle"
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        text: screen.conversation.subtitle || ""
                        font: AppTheme.textFont("bodyMedium")
                        color: AppTheme.textSecondary
                        elide: Text.ElideRight
                    }
                }
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: AppTheme.border
            }
        }

        // The home window's filter, edited here while it shows the panel.
        MessageFilterPanel {
            Layout.fillWidth: true
            Layout.margins: 16
            visible: screen.showFilterPanel
            border.color: AppTheme.border
            filterParams: screen.filterParams || ({})
            onFilterChanged: params => screen.onFilterChanged(params)
            onCloseRequested: screen.onFilterPanelClose()
        }

        Item {
            id: messageArea
            Layout.fillWidth: true
            Layout.fillHeight: true

            // The conversation as the filter handed in narrows it.
            MessageFilterModel {
                id: shownMessages
                sourceModel: chatState.model
                filterParams: screen.filterParams || ({})
            }

            ColumnLayout {
                objectName: "chatEmptyState"
                anchors.centerIn: parent
                visible: list.count === 0
                spacing: 8
                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 64
                    implicitHeight: 64
                    radius: 16
                    color: Qt.rgba(AppTheme.brand.r, AppTheme.brand.g, AppTheme.brand.b, 0.1)
                    Icon { anchors.centerIn: parent; name: "chatBubbleOutline"; size: 32; color: AppTheme.brand }
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: L10n.texts.startConversation
                    font.pixelSize: 16
                    color: AppTheme.textPrimary
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: L10n.texts.sendMessageOrFileToStart
                    font.pixelSize: 13
                    color: AppTheme.textTertiary
                }
            }

            ListView {
                id: list
                objectName: "messageList"
                anchors.fill: parent
                visible: count > 0
                clip: true
                model: shownMessages
                // No current row: a list builds the bubble of its current row
                // wherever that lies, and it would make the oldest row current
                // when rows are there before the list is complete (a conversation
                // already in memory, a read done early) or come into an empty list.
                currentIndex: -1
                cacheBuffer: 2000
                // The list always scrolls, so the pull for older history works on a short conversation.
                flickableDirection: Flickable.VerticalFlick
                boundsBehavior: Flickable.DragAndOvershootBounds
                // Space above the oldest and below the newest message; the space
                // below counts as the list's end when it is placed there.
                readonly property Component endSpace: Qt.createComponent("../widgets/ListEndSpace.qml")
                header: endSpace
                footer: endSpace
                readonly property real distanceToEnd: Math.max(0, originY + contentHeight - (contentY + height))
                property bool pulled: false

                // The bubble's required record, completedFileUrl and deliveryState are the rows' roles of those names.
                delegate: MessageBubble {
                    engine: chatState.engine
                    downloads: chatState.downloads
                    actions: chatState.actions
                    multiSelect: chatState.multiSelect
                    listWidth: list.width
                    onOpenFileRequested: mediaViewer.showOn(chatState.records(), record.id)
                    onActionsRequested: record => actionSheet.openFor(record)
                    onCancelTransferRequested: (messageId, isUpload) => cancelTransferDialog.askFor(messageId, isUpload)
                    onOpenLocationRequested: record => {
                        if (chatState.actions)
                            chatState.actions.trigger(MessageAction.OpenFileLocation, record);
                    }
                    onDeleteLocallyRequested: record => {
                        if (chatState.actions)
                            chatState.actions.deleteSingleMessage(record);
                    }
                }

                // The conversation's rows arrive at once; the list is placed at
                // its newest message before they are drawn, so the first frame
                // shows the newest page and only its bubbles are built. Rows of
                // a conversation already in memory can come before the list has
                // its height, when there is no end to place it at yet.
                // While the newest records come, the list lays out no page
                // until it is placed (its visible band ends where it begins):
                // they arrive as a reset, after which a list would build the
                // page of the oldest of them first.
                property bool placedAtEnd: false
                displayMarginEnd: !placedAtEnd && chatState.model && chatState.model.showsNewest ? -height : 0
                function placeAtEndOnce() {
                    if (placedAtEnd || count === 0 || height <= 0)
                        return;
                    placedAtEnd = true;
                    positionViewAtEnd();
                }
                // Whether the list stood at its end when it last moved. A bubble at
                // the end grows as its parts are built, after it came into view;
                // a list that stood at its end stays there as it grows. The look
                // waits for the turn's end: a jump elsewhere (positionViewAtIndex)
                // lays out its new rows, and so changes the height, before it
                // moves the list.
                property bool standsAtEnd: true
                onContentYChanged: standsAtEnd = originY + contentHeight - (contentY + height) < 1
                onContentHeightChanged: {
                    if (placedAtEnd && standsAtEnd)
                        keepAtEnd.restart();
                }
                Timer {
                    id: keepAtEnd
                    interval: 0
                    onTriggered: {
                        if (list.standsAtEnd)
                            list.positionViewAtEnd();
                    }
                }
                onDistanceToEndChanged: chatState.reportScroll(true, distanceToEnd)
                onCountChanged: {
                    placeAtEndOnce();
                    chatState.reportScroll(count > 0, distanceToEnd);
                }
                // A window made smaller moves the list's bottom edge up over the
                // newest message; one that stood at its end goes back there.
                onHeightChanged: {
                    placeAtEndOnce();
                    if (placedAtEnd && standsAtEnd)
                        keepAtEnd.restart();
                }
                onVerticalOvershootChanged: if (verticalOvershoot < -60 && dragging) pulled = true
                onDraggingChanged: {
                    if (!dragging && pulled) {
                        pulled = false;
                        chatState.refreshRequested();
                    }
                }

                TapHandler {
                    // A tap on the list takes the keyboard focus from the field.
                    onTapped: list.forceActiveFocus()
                }
                ScrollBar.vertical: ScrollBar {}
            }
        }

        MultiSelectToolbar {
            id: selectToolbar
            Layout.fillWidth: true
            visible: chatState.multiSelect.isMultiSelectMode
            selectedCount: chatState.multiSelect.selectedCount
            onCancelRequested: chatState.multiSelect.exitMultiSelectMode()
            onShareRequested: chatState.shareSelected()
            onDeleteRequested: chatState.deleteSelected()
            Rectangle { width: parent.width; height: 1; color: AppTheme.border }
        }

        Rectangle {
            id: inputArea
            objectName: "inputArea"
            visible: !chatState.multiSelect.isMultiSelectMode
            Layout.fillWidth: true
            implicitHeight: inputColumn.implicitHeight + 16
            color: "white"
            Rectangle { width: parent.width; height: 1; color: AppTheme.border }

            ColumnLayout {
                id: inputColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6

            Rectangle {
                objectName: "pendingStrip"
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                visible: chatState.pendingCount > 0
                implicitHeight: stripColumn.implicitHeight + 12
                radius: 8
                color: "#F9FAFB"
                ColumnLayout {
                    id: stripColumn
                    anchors.fill: parent
                    anchors.margins: 6
                    RowLayout {
                        Icon { name: "attachFile"; size: 14; color: AppTheme.textSecondary }
                        Label {
                            objectName: "pendingStripTitle"
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            text: L10n.texts.pendingFiles(chatState.pendingCount)
                            font.pixelSize: 12
                        }
                        ToolButton {
                            objectName: "clearPendingButton"
                            implicitWidth: 24
                            implicitHeight: 24
                            contentItem: Icon { name: "close"; size: 14; color: AppTheme.textSecondary }
                            onClicked: chatState.sender.clearPendingFiles()
                        }
                    }
                    ListView {
                        Layout.fillWidth: true
                        implicitHeight: 80
                        orientation: ListView.Horizontal
                        spacing: 8
                        model: chatState.sender ? chatState.sender.pendingFiles : null
                        delegate: Rectangle {
                            id: tile
                            required property string attachmentId
                            required property string name
                            required property var size
                            required property string type
                            required property url source
                            objectName: "pendingTile"
                            width: 120
                            height: 80
                            radius: 6
                            border.color: AppTheme.border
                            ColumnLayout {
                                anchors.fill: parent
                                anchors.margins: 4
                                spacing: 2
                                Item {
                                    Layout.fillWidth: true
                                    Layout.fillHeight: true
                                    Image {
                                        anchors.fill: parent
                                        visible: tile.type === "image"
                                        source: tile.source
                                        sourceSize.width: 240
                                        sourceSize.height: 100
                                        fillMode: Image.PreserveAspectCrop
                                        asynchronous: true
                                    }
                                    Icon {
                                        anchors.centerIn: parent
                                        visible: tile.type !== "image"
                                        size: 24
                                        color: AppTheme.textSecondary
                                        name: ({ video: "videocam", document: "description", audio: "musicNote" })[tile.type] || "attachFile"
                                    }
                                }
                                Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: tile.name; elide: Text.ElideRight; font.pixelSize: 10 }
                                Label { textFormat: Text.PlainText; text: MessageBubbleLook.formatBytes(tile.size); font.pixelSize: 9; color: AppTheme.textTertiary }
                            }
                            CircleButton {
                                objectName: "removePendingButton"
                                anchors.top: parent.top
                                anchors.right: parent.right
                                diameter: 18
                                fill: "#F44336"
                                iconName: "close"
                                iconSize: 10
                                iconColor: "white"
                                onClicked: chatState.sender.removePendingFile(tile.attachmentId)
                            }
                        }
                    }
                }
            }

            RowLayout {
                id: inputRow
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                spacing: 8

                CircleButton {
                    objectName: "attachButton"
                    fill: "#F3F4F6"
                    iconName: "add"
                    iconSize: 20
                    onClicked: fileOptions.open()
                }

                ScrollView {
                    id: fieldScroll
                    Layout.fillWidth: true
                    // One line at first, growing to four, then scrolling.
                    Layout.preferredHeight: Math.min(field.implicitHeight, field.lineHeight * 4 + field.topPadding + field.bottomPadding)
                    TextArea {
                        id: field
                        objectName: "messageInput"
                        textFormat: TextEdit.PlainText
                        readonly property real lineHeight: fontMetrics.lineSpacing
                        placeholderText: L10n.texts, chatState.inputHint
                        wrapMode: TextEdit.Wrap
                        background: null
                        font.pixelSize: 14
                        onTextChanged: chatState.inputText = text
                        onPressAndHold: maintenanceSheet.open()
                        Keys.onPressed: event => {
                            // Enter sends; Shift+Enter and the keypad's Enter insert a line break.
                            if (chatState.handleInputKey(event.key, event.modifiers, event.isAutoRepeat)) {
                                event.accepted = true;
                            } else if (event.matches(StandardKey.Paste) && chatState.sender) {
                                // Paste in the field: files join the strip, a path or text goes into the
                                // field. Taken before the field's own paste, which claims the key ahead of
                                // any shortcut and would insert a copied file's address as text.
                                event.accepted = true;
                                chatState.sender.pasteIntoField();
                            }
                        }
                        FontMetrics { id: fontMetrics; font: field.font }
                    }
                }

                CircleButton {
                    id: sendButton
                    objectName: "sendButton"
                    readonly property bool active: chatState.canSend
                    fill: active ? AppTheme.brand : "#F3F4F6"
                    iconName: "send"
                    iconColor: active ? "white" : "#6B7280"
                    onClicked: chatState.submit()
                }
            }
            }
        }
    }

    // Notices float above the input field (or the selection's toolbar), which
    // lies at the bottom of the window, instead of covering it, in a window that
    // keeps room for them (the application's own). Whether it does is looked up
    // when the screen enters a window, not bound: a binding would read the room
    // and be asked again each time the room is set.
    property bool windowKeepsNoticeRoom: false
    function lookUpNoticeRoom() {
        const window = screen.Window.window;
        windowKeepsNoticeRoom = window !== null && "noticeClearance" in window;
    }
    Window.onWindowChanged: lookUpNoticeRoom()
    Component.onCompleted: lookUpNoticeRoom()

    Binding {
        target: screen.Window.window
        property: "noticeClearance"
        when: screen.visible && screen.windowKeepsNoticeRoom
        value: {
            const bar = inputArea.visible ? inputArea : selectToolbar;
            const window = screen.Window.window;
            // Evaluated again whenever the window, the screen or the bar changes
            // its height, and when the layout places the bar: a screen made for
            // a new conversation is sized before its bar has its place.
            screen.height;
            bar.height;
            bar.y;
            return Math.max(0, window.height - bar.mapToItem(null, 0, 0).y);
        }
        restoreMode: Binding.RestoreBindingOrValue
    }

    MediaViewer {
        id: mediaViewer
        notices: screen.notices
    }

    Drawer {
        id: fileOptions
        objectName: "fileOptionsSheet"
        edge: Qt.BottomEdge
        width: screen.Window.window ? screen.Window.window.width : screen.width
        modal: true
        background: Rectangle { color: "white"; radius: 16 }

        ColumnLayout {
            width: parent.width
            spacing: 0
            Rectangle { Layout.alignment: Qt.AlignHCenter; Layout.topMargin: 8; implicitWidth: 40; implicitHeight: 4; radius: 2; color: "#D1D5DB" }
            Label {
                Layout.margins: 16
                text: L10n.texts.selectFileType
                font.pixelSize: 16
                font.weight: Font.DemiBold
            }
            Repeater {
                model: [
                    { icon: "camera", label: L10n.texts.takePhoto, kind: "photo" },
                    { icon: "image", label: L10n.texts.image, kind: "image" },
                    { icon: "videocam", label: L10n.texts.video, kind: "video" },
                    { icon: "description", label: L10n.texts.document, kind: "document" },
                    { icon: "musicNote", label: L10n.texts.audio, kind: "audio" }
                ]
                delegate: ItemDelegate {
                    id: fileOption
                    required property var modelData
                    objectName: "fileOption_" + modelData.kind
                    Layout.fillWidth: true
                    text: modelData.label
                    icon.color: AppTheme.textSecondary
                    onClicked: {
                        fileOptions.close();
                        if (modelData.kind === "photo") {
                            // This platform has no camera capture.
                            if (screen.notices)
                                screen.notices.showError(L10n.texts.takePhotoFailed(L10n.texts.cameraUnavailable));
                        } else if (chatState.canOpenFilePicker()) {
                            picker.kind = modelData.kind;
                            picker.open();
                        }
                    }
                    contentItem: RowLayout {
                        spacing: 16
                        Icon { name: fileOption.modelData.icon; size: 22; color: AppTheme.textSecondary }
                        Label { textFormat: Text.PlainText; text: fileOption.modelData.label; Layout.fillWidth: true }
                    }
                }
            }
            Item { implicitHeight: 12 }
        }
    }

    MessageActionSheet {
        id: actionSheet
        handler: chatState.actions
    }

    ConfirmDialog {
        id: cancelTransferDialog
        objectName: "cancelTransferDialog"
        property string messageId
        property bool isUpload
        cancelLabel: L10n.texts.continueTransfer
        function askFor(messageId, isUpload) {
            cancelTransferDialog.messageId = messageId;
            cancelTransferDialog.isUpload = isUpload;
            ask(isUpload ? L10n.texts.cancelUpload : L10n.texts.cancelDownload,
                isUpload ? L10n.texts.confirmCancelUpload : L10n.texts.confirmCancelDownload,
                L10n.texts.confirmCancel, true);
        }
        onAnswered: confirmed => {
            if (confirmed && chatState.downloads)
                chatState.downloads.performCancelTransfer(messageId, isUpload);
        }
    }

    Drawer {
        id: maintenanceSheet
        objectName: "maintenanceSheet"
        edge: Qt.BottomEdge
        width: screen.Window.window ? screen.Window.window.width : screen.width
        modal: true
        background: Rectangle { color: "white"; radius: 16 }
        // The chosen row acts once the sheet has closed.
        property string chosen
        onClosed: {
            const kind = chosen;
            chosen = "";
            if (kind.length > 0)
                screen.runMaintenance(kind);
        }

        ColumnLayout {
            width: parent.width
            spacing: 0
            Rectangle { Layout.alignment: Qt.AlignHCenter; Layout.topMargin: 8; Layout.bottomMargin: 8; implicitWidth: 40; implicitHeight: 4; radius: 2; color: "#D1D5DB" }
            Repeater {
                model: [
                    { icon: "refresh", color: AppTheme.warningOrange, title: L10n.texts.resetAllDownloadStates, subtitle: L10n.texts.clearStuckDownloadStates, kind: "resetDownloads" },
                    { icon: "info", color: "#FF1E88E5", title: L10n.texts.debugInfoTitle, subtitle: L10n.texts.viewStorageAndDownloadDetails, kind: "storageInfo" },
                    { icon: "cleanup", color: "#FF43A047", title: L10n.texts.cleanDuplicateRecords, subtitle: L10n.texts.restartMessageSync, kind: "clearDuplication" }
                ]
                delegate: ItemDelegate {
                    id: maintenanceOption
                    required property var modelData
                    objectName: "maintenance_" + modelData.kind
                    Layout.fillWidth: true
                    onClicked: {
                        maintenanceSheet.chosen = modelData.kind;
                        maintenanceSheet.close();
                    }
                    contentItem: RowLayout {
                        spacing: 16
                        Icon { name: maintenanceOption.modelData.icon; size: 22; color: maintenanceOption.modelData.color }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label { textFormat: Text.PlainText; text: maintenanceOption.modelData.title; Layout.fillWidth: true }
                            Label { textFormat: Text.PlainText; text: maintenanceOption.modelData.subtitle; font.pixelSize: 12; color: AppTheme.textSecondary; Layout.fillWidth: true }
                        }
                    }
                }
            }
            Item { implicitHeight: 12 }
        }
    }

    function runMaintenance(kind) {
        if (kind === "resetDownloads" && chatState.downloads) {
            chatState.downloads.resetAllDownloadStates();
        } else if (kind === "storageInfo" && chatState.storageInfo) {
            storageInfoDialog.show();
            chatState.loadStorageInfo();
        } else if (kind === "clearDuplication") {
            chatState.clearDuplicationRecords();
        }
    }

    StorageInfoDialog {
        id: storageInfoDialog
        info: chatState.storageInfo
        onResetDownloadsRequested: if (chatState.downloads) chatState.downloads.resetAllDownloadStates()
        onClearDeduplicationRequested: chatState.clearDuplicationRecords()
    }
}
