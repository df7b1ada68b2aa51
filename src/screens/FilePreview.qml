pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Palimo

// The upper part of a file message's bubble: the file itself when it is on
// this device (image tile, video tile or chip), otherwise where its download
// stands. Only files on disk are ever drawn; nothing is loaded from the network.
Item {
    id: preview

    property var record: ({})
    property string fileUrl
    property var engine
    property var downloads
    // The screen's message actions (MessageActionHandler), null until the conversation is open.
    property var actions: null
    readonly property alias state: previewState
    readonly property color brand: AppTheme.brand

    // An image or a video on disk was tapped: the screen opens its media viewer.
    signal openRequested(string path, string fileType)

    objectName: "filePreview"
    implicitWidth: preview.shown?.implicitWidth ?? 0
    implicitHeight: preview.shown?.implicitHeight ?? 0

    FilePreviewState {
        id: previewState
        record: preview.record
        fileUrl: preview.fileUrl
        engine: preview.engine
        downloads: preview.downloads
        actions: preview.actions
        // The window's notices (the application window's, as every page's).
        notices: (preview.Window.window as Main)?.app?.notices ?? null
        onMediaViewerRequested: path => preview.openRequested(path, previewState.fileType)
    }

    // The one part of the preview's state, built by a Repeater of none or one:
    // a Loader of Qt 6.4 cannot build a bound file's components.
    readonly property string part: {
        switch (previewState.kind) {
        case "onDisk":
            return previewState.fileType === "image" ? "imageTile"
                 : previewState.fileType === "video" ? "videoTile" : "chip";
        case "downloading": return "downloading";
        case "queued": return "queued";
        case "loading": return "loading";
        case "failed": return "failed";
        case "prepareDownload": return "prepareDownload";
        default: return "notFound";
        }
    }
    // The part built, followed as the Repeaters add and remove theirs: a
    // bubble built ahead of the visible band builds its part between frames,
    // after the Repeater counts it, and a size read before would stay none.
    property Item shown: null
    function showBuiltPart() { shown = shownPart(); }
    // After a removal, once the item has gone.
    Timer { id: builtPartCheck; interval: 0; onTriggered: preview.showBuiltPart() }
    function shownPart(): Item {
        for (const parts of [imageTile, videoTile, chip, downloadingBox, queuedBox, loadingBox, failedBox,
                             prepareBox, notFoundBox]) {
            if (parts.count > 0 && parts.itemAt(0))
                return parts.itemAt(0);
        }
        return null;
    }

    Repeater {
        id: imageTile
        onItemAdded: preview.showBuiltPart()
        onItemRemoved: builtPartCheck.restart()
        model: preview.part === "imageTile" ? 1 : 0
        delegate: Rectangle {
            width: Math.min(preview.width, implicitWidth)
            objectName: "imageTile"
            implicitWidth: previewState.imageWidth > 0 ? previewState.imageWidth : 100
            implicitHeight: previewState.imageHeight > 0 ? previewState.imageHeight : 150
            radius: 8
            color: "#E5E7EB"
            clip: true
            Image {
                id: picture
                objectName: "imageTilePicture"
                anchors.fill: parent
                visible: status === Image.Ready
                source: previewState.pathUrl
                fillMode: Image.PreserveAspectCrop
                asynchronous: true
                // In the tile's own units: the image is decoded at that size
                // times the screen's pixel ratio, no larger.
                sourceSize.width: Math.round(parent.implicitWidth)
                sourceSize.height: Math.round(parent.implicitHeight)
            }
            BusyIndicator {
                anchors.centerIn: parent
                width: 24
                height: 24
                visible: picture.status !== Image.Ready
                running: visible
            }
            FileTapHandlers {
                onOpenAsked: previewState.openFile()
                onMenuAsked: preview.popupFileMenu()
            }
        }
    }

    Repeater {
        id: videoTile
        onItemAdded: preview.showBuiltPart()
        onItemRemoved: builtPartCheck.restart()
        model: preview.part === "videoTile" ? 1 : 0
        delegate: VideoGifPreview {
            width: Math.min(preview.width, implicitWidth)
            objectName: "videoTile"
            implicitWidth: 200
            implicitHeight: 150
            radius: 8
            clip: true
            filePath: previewState.path
            fileUrl: preview.fileUrl
            FileTapHandlers {
                onOpenAsked: previewState.openFile()
                onMenuAsked: preview.popupFileMenu()
            }
        }
    }

    Repeater {
        id: chip
        onItemAdded: preview.showBuiltPart()
        onItemRemoved: builtPartCheck.restart()
        model: preview.part === "chip" ? 1 : 0
        delegate: Rectangle {
            width: Math.min(preview.width, implicitWidth)
            objectName: "fileChip"
            implicitWidth: Math.min(200, chipRow.implicitWidth + 16)
            implicitHeight: chipRow.implicitHeight + 16
            radius: 6
            color: "#F9FAFB"
            border.color: "#E5E7EB"
            border.width: 0.5
            RowLayout {
                id: chipRow
                anchors.fill: parent
                anchors.margins: 8
                spacing: 6
                Icon {
                    size: 14
                    color: AppTheme.textSecondary
                    name: previewState.fileType === "document" ? "description"
                        : previewState.fileType === "audio" ? "musicNote" : "attachFile"
                }
                Label {
                    objectName: "fileChipName"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: previewState.fileName
                    font.pixelSize: 10
                    color: "#111827"
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            FileTapHandlers {
                onOpenAsked: previewState.openFile()
                onMenuAsked: preview.popupFileMenu()
            }
        }
    }

    // The taps on the file on disk: open it, or its context menu (right click, long press).
    component FileTapHandlers: Item {
        id: taps
        signal openAsked()
        signal menuAsked()
        anchors.fill: parent
        TapHandler {
            onTapped: taps.openAsked()
            onLongPressed: taps.menuAsked()
        }
        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: taps.menuAsked()
        }
    }

    // The context menu of the file on disk, built on its first use: a list holds many previews.
    property Menu fileMenu: null
    function popupFileMenu() {
        if (!fileMenu)
            fileMenu = fileMenuComponent.createObject(preview) as Menu;
        fileMenu.popup();
    }

    Component {
        id: fileMenuComponent
        Menu {
            id: contextMenu
            objectName: "fileContextMenu"
            // Whole inside the window, its shadow too, also at the window's edge.
            margins: 8
            // Copy and the file's location only while the file is still there.
            property bool onDisk: false
            onAboutToShow: contextMenu.onDisk = previewState.fileOnDisk()
            MenuItem {
                objectName: "fileMenuCopy"
                visible: contextMenu.onDisk
                height: visible ? implicitHeight : 0
                text: L10n.texts.copyFile
                onTriggered: previewState.copyFile()
            }
            MenuItem {
                objectName: "fileMenuOpenLocation"
                visible: contextMenu.onDisk
                height: visible ? implicitHeight : 0
                text: L10n.texts.openFileLocation
                onTriggered: previewState.openFileLocation()
            }
            MenuItem {
                objectName: "fileMenuDelete"
                text: L10n.texts.delete
                onTriggered: previewState.deleteMessage()
            }
        }
    }

    // A small icon-and-text button of the failed preview.
    component StateButton: AbstractButton {
        id: button
        property string iconName
        property string label
        property color foreground
        property color fill
        Layout.fillWidth: true
        implicitHeight: 26
        padding: 4
        background: Rectangle { radius: 6; color: button.fill; opacity: button.down ? 0.7 : 1 }
        contentItem: RowLayout {
            spacing: 4
            Item { Layout.fillWidth: true }
            Icon { name: button.iconName; size: 14; color: button.foreground }
            Label {
                Layout.fillWidth: true
                // In whole pixels: a width a fraction short of the text's would elide it.
                Layout.maximumWidth: Math.ceil(implicitWidth)
                textFormat: Text.PlainText
                text: button.label
                elide: Text.ElideRight
                font.pixelSize: 11
                color: button.foreground
            }
            Item { Layout.fillWidth: true }
        }
    }

    // A state's box: its content centred in a column as wide as the box, so
    // that a text longer than the box takes another line (StateText) and the
    // box grows to hold it.
    component StateBox: Rectangle {
        property real minimumHeight: 80
        implicitWidth: 200
        implicitHeight: Math.max(minimumHeight, column.implicitHeight + 16)
        radius: 8
        default property alias content: column.data
        ColumnLayout {
            id: column
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.margins: 8
            spacing: 4
        }
    }

    // A line of a state's box, centred, wrapped where the box is narrower than it.
    component StateText: Label {
        Layout.fillWidth: true
        // In whole pixels: a width a fraction short of the text's would wrap its last word.
        Layout.maximumWidth: Math.ceil(implicitWidth)
        Layout.alignment: Qt.AlignHCenter
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }

    // An icon before a state's text, the two centred together.
    component StateHeading: RowLayout {
        id: heading
        property string iconName
        property int iconSize: 16
        property color iconColor
        property alias text: headingText.text
        property alias textColor: headingText.color
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: parent ? parent.width : 0
        Icon { name: heading.iconName; size: heading.iconSize; color: heading.iconColor }
        StateText { id: headingText; font.pixelSize: 11 }
    }

    Repeater {
        id: downloadingBox
        onItemAdded: preview.showBuiltPart()
        onItemRemoved: builtPartCheck.restart()
        model: preview.part === "downloading" ? 1 : 0
        delegate: StateBox {
            width: Math.min(preview.width, implicitWidth)
            id: downloadingRoot
            objectName: "downloadingPreview"
            color: "#F9FAFB"
            border.color: "#E5E7EB"
            BusyIndicator { Layout.alignment: Qt.AlignHCenter; implicitWidth: 24; implicitHeight: 24; Material.accent: preview.brand }
            StateText { text: L10n.texts.downloading; font.pixelSize: 11; color: AppTheme.textSecondary }
            StateText {
                objectName: "downloadElapsed"
                visible: text.length > 0
                text: L10n.texts, previewState.elapsedText
                font.pixelSize: 10
                color: AppTheme.textTertiary
            }
            // A download that has run for a minute can be started again; the
            // badge sits in the box's corner, outside its centred column.
            CircleButton {
                objectName: "restartBadge"
                parent: downloadingRoot
                visible: previewState.showsRestartBadge
                anchors.top: parent.top
                anchors.right: parent.right
                anchors.margins: 4
                diameter: 22
                fill: AppTheme.warningOrange
                iconName: "refresh"
                iconSize: 14
                iconColor: "white"
                onClicked: previewState.forceRetryDownload()
            }
        }
    }

    Repeater {
        id: queuedBox
        onItemAdded: preview.showBuiltPart()
        onItemRemoved: builtPartCheck.restart()
        model: preview.part === "queued" ? 1 : 0
        delegate: StateBox {
            width: Math.min(preview.width, implicitWidth)
            objectName: "queuedPreview"
            color: "#EFF6FF"
            border.color: Qt.rgba(preview.brand.r, preview.brand.g, preview.brand.b, 0.2)
            Icon { Layout.alignment: Qt.AlignHCenter; name: "schedule"; size: 20; color: Qt.rgba(preview.brand.r, preview.brand.g, preview.brand.b, 0.7) }
            StateText { objectName: "queuedText"; text: L10n.texts, previewState.queuedText; font.pixelSize: 11; color: Qt.rgba(preview.brand.r, preview.brand.g, preview.brand.b, 0.8) }
        }
    }

    Repeater {
        id: loadingBox
        onItemAdded: preview.showBuiltPart()
        onItemRemoved: builtPartCheck.restart()
        model: preview.part === "loading" ? 1 : 0
        delegate: StateBox {
            width: Math.min(preview.width, implicitWidth)
            objectName: "loadingPreview"
            radius: 4
            color: "#F3F4F6"
            TapHandler {
                onTapped: preview.openLoadingDialog()
            }
            BusyIndicator { Layout.alignment: Qt.AlignHCenter; implicitWidth: 24; implicitHeight: 24 }
            StateText { text: L10n.texts.loading; font.pixelSize: 11; color: AppTheme.textSecondary }
            StateText { text: L10n.texts.tapToChooseRetry; font.pixelSize: 10; color: AppTheme.textSecondary }
        }
    }

    Repeater {
        id: failedBox
        onItemAdded: preview.showBuiltPart()
        onItemRemoved: builtPartCheck.restart()
        model: preview.part === "failed" ? 1 : 0
        delegate: StateBox {
            width: Math.min(preview.width, implicitWidth)
            objectName: "failedPreview"
            minimumHeight: 120
            color: "#FEF2F2"
            border.color: "#F44336"
            StateHeading { iconName: "error"; iconColor: "#F44336"; text: L10n.texts.downloadFailed; textColor: "#B71C1C" }
            StateText {
                text: previewState.failedFileName
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                font.pixelSize: 10
                color: "#F44336"
            }
            StateText {
                objectName: "failedRetries"
                visible: text.length > 0
                text: L10n.texts, previewState.retriedText
                font.pixelSize: 10
                color: "#F44336"
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                StateButton {
                    objectName: "failedRetryButton"
                    iconName: "refresh"
                    label: L10n.texts.retry
                    foreground: "#1E88E5"
                    fill: "#E3F2FD"
                    onClicked: previewState.retryDownload()
                }
                StateButton {
                    objectName: "failedDetailsButton"
                    iconName: "infoOutline"
                    label: L10n.texts.details
                    foreground: AppTheme.textSecondary
                    fill: "#EEEEEE"
                    onClicked: preview.showErrorDetails()
                }
            }
        }
    }

    Repeater {
        id: prepareBox
        onItemAdded: preview.showBuiltPart()
        onItemRemoved: builtPartCheck.restart()
        model: preview.part === "prepareDownload" ? 1 : 0
        delegate: StateBox {
            width: Math.min(preview.width, implicitWidth)
            objectName: "prepareDownloadPreview"
            TapHandler { onTapped: previewState.triggerDownload() }
            color: "#EFF6FF"
            border.color: Qt.rgba(preview.brand.r, preview.brand.g, preview.brand.b, 0.5)
            StateHeading { iconName: "cloudDownload"; iconSize: 20; iconColor: preview.brand; text: L10n.texts.preparingDownload; textColor: preview.brand }
            StateText { text: L10n.texts.tapToRetryManually; font.pixelSize: 10; color: Qt.rgba(preview.brand.r, preview.brand.g, preview.brand.b, 0.7) }
        }
    }

    Repeater {
        id: notFoundBox
        onItemAdded: preview.showBuiltPart()
        onItemRemoved: builtPartCheck.restart()
        model: preview.part === "notFound" ? 1 : 0
        delegate: StateBox {
            width: Math.min(preview.width, implicitWidth)
            objectName: "notFoundPreview"
            TapHandler { onTapped: previewState.notFoundTapped() }
            color: "#FEF2F2"
            border.color: "#FF9800"
            StateHeading { iconName: "refresh"; iconColor: "#FF9800"; text: L10n.texts.tapToRetryDownload; textColor: "#FF9800" }
            StateText { text: L10n.texts.fileMayBeUnavailable; font.pixelSize: 10; color: "#E65100" }
        }
    }

    // The loading preview's question: wait on, or download the file again; made when first asked for.
    property Popup loadingDialog: null
    function openLoadingDialog() {
        if (!loadingDialog)
            loadingDialog = loadingDialogComponent.createObject(preview) as Popup;
        loadingDialog.open();
    }
    Component {
        id: loadingDialogComponent
        Popup {
            id: dialog
            objectName: "fileLoadingDialog"
            parent: Overlay.overlay
            modal: true
            focus: true
            anchors.centerIn: parent
            width: Math.min(parent ? parent.width - 48 : 400, 400)
            padding: 24
            background: Rectangle { radius: 16; color: AppTheme.surface }
            contentItem: ColumnLayout {
                spacing: 16
                Label { Layout.fillWidth: true; text: L10n.texts.fileLoading; font.pixelSize: 20; font.bold: true; wrapMode: Text.Wrap }
                Label { Layout.fillWidth: true; text: L10n.texts.fileLoadingContent; wrapMode: Text.Wrap; color: AppTheme.textSecondary }
                RowLayout {
                    Layout.alignment: Qt.AlignRight
                    Button { objectName: "fileLoadingWait"; flat: true; text: L10n.texts.continueWaiting; onClicked: dialog.close() }
                    Button {
                        objectName: "fileLoadingRedownload"
                        flat: true
                        text: L10n.texts.redownload
                        onClicked: { dialog.close(); previewState.triggerDownload(); }
                    }
                }
            }
        }
    }

    // The failed preview's details, made when first asked for.
    property DownloadErrorDialog errorDialog: null
    function showErrorDetails() {
        if (!errorDialog)
            errorDialog = errorDialogComponent.createObject(preview) as DownloadErrorDialog;
        errorDialog.showFor(preview.record, previewState.downloadErrorRows());
    }
    Component {
        id: errorDialogComponent
        DownloadErrorDialog {
            onResetDownloadsRequested: if (preview.downloads) preview.downloads.resetAllDownloadStates()
            onRetryRequested: previewState.retryDownload()
        }
    }
}
