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
    readonly property alias state: previewState
    readonly property color brand: AppTheme.brand

    signal openRequested(string path, string fileType)

    objectName: "filePreview"
    implicitWidth: loader.implicitWidth
    implicitHeight: loader.implicitHeight

    FilePreviewState {
        id: previewState
        record: preview.record
        fileUrl: preview.fileUrl
        engine: preview.engine
        downloads: preview.downloads
    }

    Loader {
        id: loader
        width: Math.min(preview.width, implicitWidth)
        sourceComponent: {
            switch (previewState.kind) {
            case "onDisk":
                return previewState.fileType === "image" ? imageTile
                     : previewState.fileType === "video" ? videoTile : chip
            case "downloading": return downloadingBox
            case "queued": return queuedBox
            case "loading": return loadingBox
            case "failed": return failedBox
            case "prepareDownload": return prepareBox
            default: return notFoundBox
            }
        }
    }

    Component {
        id: imageTile
        Rectangle {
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
                sourceSize.width: Math.round(parent.implicitWidth * 2)
                sourceSize.height: Math.round(parent.implicitHeight * 2)
            }
            BusyIndicator {
                anchors.centerIn: parent
                width: 24
                height: 24
                visible: picture.status !== Image.Ready
                running: visible
            }
            TapHandler { onTapped: preview.openRequested(previewState.path, "image") }
        }
    }

    Component {
        id: videoTile
        VideoGifPreview {
            objectName: "videoTile"
            implicitWidth: 200
            implicitHeight: 150
            radius: 8
            clip: true
            filePath: previewState.path
            fileUrl: preview.fileUrl
            TapHandler { onTapped: preview.openRequested(previewState.path, "video") }
        }
    }

    Component {
        id: chip
        Rectangle {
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
                    Layout.fillWidth: true
                    text: previewState.fileName
                    font.pixelSize: 10
                    color: "#111827"
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            TapHandler { onTapped: preview.openRequested(previewState.path, previewState.fileType) }
        }
    }

    component StateBox: Rectangle {
        implicitWidth: 200
        implicitHeight: 80
        radius: 8
        default property alias content: column.data
        ColumnLayout {
            id: column
            anchors.centerIn: parent
            spacing: 4
        }
    }

    Component {
        id: downloadingBox
        StateBox {
            objectName: "downloadingPreview"
            color: "#F9FAFB"
            border.color: "#E5E7EB"
            BusyIndicator { Layout.alignment: Qt.AlignHCenter; implicitWidth: 24; implicitHeight: 24; Material.accent: preview.brand }
            Label { Layout.alignment: Qt.AlignHCenter; text: L10n.texts.downloading; font.pixelSize: 11; color: AppTheme.textSecondary }
        }
    }

    Component {
        id: queuedBox
        StateBox {
            objectName: "queuedPreview"
            color: "#EFF6FF"
            border.color: Qt.rgba(preview.brand.r, preview.brand.g, preview.brand.b, 0.2)
            Icon { Layout.alignment: Qt.AlignHCenter; name: "schedule"; size: 20; color: Qt.rgba(preview.brand.r, preview.brand.g, preview.brand.b, 0.7) }
            Label { Layout.alignment: Qt.AlignHCenter; text: L10n.texts, previewState.queuedText; font.pixelSize: 11; color: Qt.rgba(preview.brand.r, preview.brand.g, preview.brand.b, 0.8) }
        }
    }

    Component {
        id: loadingBox
        StateBox {
            objectName: "loadingPreview"
            radius: 4
            color: "#F3F4F6"
            BusyIndicator { Layout.alignment: Qt.AlignHCenter; implicitWidth: 24; implicitHeight: 24 }
            Label { Layout.alignment: Qt.AlignHCenter; text: "加载中..."; font.pixelSize: 11; color: AppTheme.textSecondary }
        }
    }

    Component {
        id: failedBox
        StateBox {
            objectName: "failedPreview"
            TapHandler { onTapped: previewState.retryDownload() }
            implicitHeight: 120
            color: "#FEF2F2"
            border.color: "#F44336"
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Icon { name: "error"; size: 16; color: "#F44336" }
                Label { text: L10n.texts.downloadFailed; font.pixelSize: 11; color: "#B71C1C" }
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 180
                text: preview.record.fileName || "unknown_file"
                elide: Text.ElideRight
                font.pixelSize: 10
                color: "#F44336"
            }
        }
    }

    Component {
        id: prepareBox
        StateBox {
            objectName: "prepareDownloadPreview"
            TapHandler { onTapped: previewState.triggerDownload() }
            color: "#EFF6FF"
            border.color: Qt.rgba(preview.brand.r, preview.brand.g, preview.brand.b, 0.5)
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Icon { name: "cloudDownload"; size: 20; color: preview.brand }
                Label { text: "正在准备下载..."; font.pixelSize: 11; color: preview.brand }
            }
            Label { Layout.alignment: Qt.AlignHCenter; text: "点击手动重试"; font.pixelSize: 10; color: Qt.rgba(preview.brand.r, preview.brand.g, preview.brand.b, 0.7) }
        }
    }

    Component {
        id: notFoundBox
        StateBox {
            objectName: "notFoundPreview"
            TapHandler { onTapped: previewState.triggerDownload() }
            color: "#FEF2F2"
            border.color: "#FF9800"
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Icon { name: "refresh"; size: 16; color: "#FF9800" }
                Label { text: "点击重试下载"; font.pixelSize: 11; color: "#FF9800" }
            }
            Label { Layout.alignment: Qt.AlignHCenter; text: "文件可能暂时不可用"; font.pixelSize: 10; color: "#E65100" }
        }
    }
}
