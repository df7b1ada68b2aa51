pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtMultimedia
import Palimo

// The full-window pager over the conversation's images and videos: swipe or
// step between pages, zoom images (wheel or pinch, 0.5× to 5×), tap to fade
// the bars, long press or "more" for the action sheet. showOn(records, id)
// opens it on one record among the conversation's; the back button closes it.
Popup {
    id: viewer
    objectName: "mediaViewer"

    readonly property alias state: viewerState
    // The window's notices, which float above the viewer too.
    property NoticeCenter notices
    property bool barsShown: true

    // Opens on the record of that id among `records`' images and videos; with
    // none among them, the red notice instead.
    function showOn(records, id) {
        if (viewerState.openOn(records, id)) {
            barsShown = true;
            open();
        } else if (notices) {
            notices.showError(L10n.texts.noMediaFilesFound, 2000);
        }
    }

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    padding: 0
    modal: true
    closePolicy: Popup.CloseOnEscape
    background: Rectangle { color: "black" }
    onClosed: viewerState.closed()

    MediaViewerState {
        id: viewerState
        onNoticeRequested: text => { if (viewer.notices) viewer.notices.show(text); }
    }

    contentItem: Item {
        ListView {
            id: pager
            objectName: "mediaPager"
            anchors.fill: parent
            orientation: ListView.Horizontal
            snapMode: ListView.SnapOneItem
            highlightRangeMode: ListView.StrictlyEnforceRange
            highlightMoveDuration: 300
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            model: viewerState.count
            currentIndex: viewerState.currentIndex
            // A swipe reports its page; the steps and openOn() go through the state.
            onMovementEnded: viewerState.currentIndex = currentIndex
            delegate: Item {
                id: page
                required property int index
                readonly property var content: viewerState.page(index)
                readonly property bool isCurrent: ListView.isCurrentItem
                width: pager.width
                height: pager.height

                TapHandler {
                    onTapped: viewer.barsShown = !viewer.barsShown
                    onLongPressed: actionSheet.openFor(page.index)
                }

                // Image page.
                Item {
                    anchors.fill: parent
                    visible: page.content.kind === "image"
                    clip: true
                    Image {
                        id: picture
                        objectName: "mediaImage_" + page.index
                        anchors.centerIn: parent
                        width: parent.width
                        height: parent.height
                        fillMode: Image.PreserveAspectFit
                        asynchronous: true
                        source: page.content.kind === "image" ? page.content.url : ""
                        // Back to fit when the page is left.
                        Connections {
                            target: page
                            function onIsCurrentChanged() { picture.scale = 1; picture.x = 0; picture.y = 0; }
                        }
                    }
                    PinchHandler {
                        target: picture
                        minimumScale: viewerState.minScale
                        maximumScale: viewerState.maxScale
                        minimumRotation: 0
                        maximumRotation: 0
                    }
                    DragHandler {
                        target: picture
                        enabled: picture.scale > 1
                    }
                    WheelHandler {
                        target: null
                        onWheel: event => {
                            const factor = event.angleDelta.y > 0 ? 1.1 : 1 / 1.1;
                            picture.scale = Math.max(viewerState.minScale, Math.min(viewerState.maxScale, picture.scale * factor));
                        }
                    }
                }

                // Video page: the thumbnail as poster until it plays; when this
                // process cannot play it, the poster stays and the default
                // player is offered.
                Item {
                    anchors.fill: parent
                    visible: page.content.kind === "video"
                    readonly property bool failed: player.error !== MediaPlayer.NoError
                    MediaPlayer {
                        id: player
                        objectName: "videoPlayer_" + page.index
                        source: page.content.kind === "video" && page.isCurrent ? page.content.url : ""
                        videoOutput: output
                        audioOutput: AudioOutput {}
                        onErrorOccurred: (error, text) => console.log("视频播放失败: " + text)
                    }
                    VideoOutput {
                        id: output
                        anchors.fill: parent
                        visible: player.playbackState !== MediaPlayer.StoppedState && !parent.failed
                    }
                    VideoThumbnail {
                        objectName: "videoPoster_" + page.index
                        anchors.fill: parent
                        visible: !output.visible
                        filePath: page.content.kind === "video" ? page.content.path : ""
                    }
                    Connections {
                        target: page
                        function onIsCurrentChanged() { if (!page.isCurrent) player.stop(); }
                    }
                    CircleButton {
                        objectName: "videoPlayPause"
                        anchors.centerIn: parent
                        visible: !parent.failed
                        diameter: 64
                        fill: Qt.rgba(0, 0, 0, 0.4)
                        iconName: player.playbackState === MediaPlayer.PlayingState ? "pause" : "playArrow"
                        iconColor: "white"
                        iconSize: 40
                        onClicked: player.playbackState === MediaPlayer.PlayingState ? player.pause() : player.play()
                    }
                    Button {
                        objectName: "openWithDefaultPlayer"
                        anchors.centerIn: parent
                        visible: parent.failed
                        highlighted: true
                        text: L10n.texts.openWithDefaultPlayer
                        onClicked: viewerState.openWithDefaultPlayer(page.index)
                    }
                }

                // Error view: the file is missing or of another type.
                ColumnLayout {
                    objectName: "mediaErrorView_" + page.index
                    anchors.centerIn: parent
                    visible: page.content.kind === "error"
                    spacing: 16
                    Icon {
                        Layout.alignment: Qt.AlignHCenter
                        name: "errorOutline"
                        color: Qt.rgba(1, 1, 1, 0.54)
                        size: 64
                    }
                    Label {
                        objectName: "mediaErrorText_" + page.index
                        textFormat: Text.PlainText
                        Layout.alignment: Qt.AlignHCenter
                        text: page.content.errorText || ""
                        color: Qt.rgba(1, 1, 1, 0.7)
                        font.pixelSize: 16
                    }
                }
            }
        }

        // Top bar.
        Rectangle {
            objectName: "mediaTopBar"
            anchors { left: parent.left; right: parent.right; top: parent.top }
            height: topRow.implicitHeight + 24
            opacity: viewer.barsShown ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.rgba(0, 0, 0, 0.54) }
                GradientStop { position: 1; color: "transparent" }
            }
            RowLayout {
                id: topRow
                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 16; topMargin: 8 }
                ToolButton {
                    objectName: "mediaBack"
                    onClicked: viewer.close()
                    contentItem: Icon { name: "arrowBack"; color: "white" }
                }
                Label {
                    objectName: "mediaTitle"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: viewerState.title
                    color: "white"
                    font.pixelSize: 16
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                ToolButton {
                    objectName: "mediaMore"
                    onClicked: actionSheet.openFor(viewerState.currentIndex)
                    contentItem: Icon { name: "moreVert"; color: "white" }
                }
            }
        }

        // Bottom bar.
        Rectangle {
            objectName: "mediaBottomBar"
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
            height: bottomRow.implicitHeight + 32
            opacity: viewer.barsShown ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
            gradient: Gradient {
                GradientStop { position: 0; color: "transparent" }
                GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.54) }
            }
            RowLayout {
                id: bottomRow
                anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: 16 }
                ToolButton {
                    objectName: "mediaPrevious"
                    enabled: viewerState.canGoPrevious
                    onClicked: viewerState.currentIndex = viewerState.currentIndex - 1
                    contentItem: Icon { name: "chevronLeft"; color: parent.enabled ? "white" : Qt.rgba(1, 1, 1, 0.54) }
                }
                Label {
                    objectName: "mediaCounter"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: viewerState.counterText
                    color: Qt.rgba(1, 1, 1, 0.7)
                }
                ToolButton {
                    objectName: "mediaNext"
                    enabled: viewerState.canGoNext
                    onClicked: viewerState.currentIndex = viewerState.currentIndex + 1
                    contentItem: Icon { name: "chevronRight"; color: parent.enabled ? "white" : Qt.rgba(1, 1, 1, 0.54) }
                }
            }
        }
    }

    // The action sheet of a page, with the rows of its message.
    Popup {
        id: actionSheet
        objectName: "mediaActionSheet"
        property int pageIndex: 0
        property var rows: []
        function openFor(index) {
            pageIndex = index;
            rows = viewerState.actionRows(index);
            open();
        }
        parent: Overlay.overlay
        modal: true
        dim: false
        x: 0
        y: parent ? parent.height - implicitHeight : 0
        width: parent ? parent.width : 0
        padding: 0
        background: Rectangle { color: "white"; radius: 20
            Rectangle { anchors { left: parent.left; right: parent.right; bottom: parent.bottom } height: 20; color: "white" } }
        contentItem: ColumnLayout {
            spacing: 0
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 12
                Layout.bottomMargin: 12
                width: 40
                height: 4
                radius: 2
                color: "#FFE0E0E0"
            }
            Repeater {
                model: actionSheet.rows
                delegate: ItemDelegate {
                    id: mediaAction
                    required property var modelData
                    objectName: "mediaAction_" + modelData.action
                    Layout.fillWidth: true
                    text: modelData.label
                    onClicked: {
                        actionSheet.close();
                        viewerState.trigger(modelData.action, actionSheet.pageIndex);
                    }
                    contentItem: RowLayout {
                        spacing: 16
                        Icon { name: mediaAction.modelData.icon; color: "#FFEC445A" }
                        Label { textFormat: Text.PlainText; text: mediaAction.modelData.label; Layout.fillWidth: true }
                    }
                }
            }
            Item { implicitHeight: 8 }
        }
    }
}
