pragma ComponentBehavior: Bound
import QtQuick
import QtMultimedia
import Palimo

// The camera image of a QR scanner, scaled to cover the view, with the scanner
// that reads it. The scanner starts with the view and stops when it goes, so
// the camera is released with the view.
Item {
    id: view

    required property MyApp app
    property alias scanner: scanner

    clip: true

    VideoOutput {
        id: output
        objectName: "scannerVideo"
        anchors.fill: parent
        fillMode: VideoOutput.PreserveAspectCrop
    }

    QrScanner {
        id: scanner
        videoSink: output.videoSink
        source: view.app.createVideoSource(scanner)
    }

    Component.onCompleted: scanner.start()
    Component.onDestruction: scanner.stop()
}
