import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    width: 1100
    height: 720
    visible: true
    title: "Palimo"

    Material.theme: Material.Light
    Material.primary: "#EC445A"
    Material.accent: "#EC445A"

    Page {
        objectName: "placeholderPage"
        anchors.fill: parent

        Label {
            anchors.centerIn: parent
            text: window.title
            font.pixelSize: 32
            color: Material.accent
        }
    }
}
