import QtQuick
import Palimo

// The full-window QR scan page, reached by its path; for now its frame only.
RoutePlaceholder {
    objectName: "qrScanScreen"
    heading: L10n.texts.scanQRCode
    barColor: "black"
    background: Rectangle { color: "black" }
}
