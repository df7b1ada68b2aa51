pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palimo

// The picture of a video tile: a spinner while the thumbnail is made, the
// thumbnail with a play symbol over it, or a crossed-out camera.
Rectangle {
    id: preview

    property string filePath
    property string fileUrl
    readonly property int status: thumbnail.status

    objectName: "videoPreview"
    color: thumbnail.status === VideoThumbnail.Error ? "#374151" : "#1F2937"

    VideoThumbnail {
        id: thumbnail
        objectName: "videoThumbnail"
        anchors.fill: parent
        filePath: preview.filePath
        fileUrl: preview.fileUrl
        visible: status === VideoThumbnail.Ready
    }

    Rectangle {
        anchors.fill: parent
        visible: thumbnail.status === VideoThumbnail.Ready
        color: Qt.rgba(0, 0, 0, 0.3)
        Icon {
            anchors.centerIn: parent
            name: "playCircle"
            size: 48
            color: "white"
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        visible: thumbnail.status === VideoThumbnail.Loading
        running: visible
        width: 32
        height: 32
        Material.accent: "white"
    }

    Icon {
        objectName: "videoPreviewError"
        anchors.centerIn: parent
        visible: thumbnail.status === VideoThumbnail.Error
        name: "videocamOff"
        size: 32
        color: Qt.rgba(1, 1, 1, 0.54)
    }
}
