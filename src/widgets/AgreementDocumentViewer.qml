pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palimo

// One agreement document in a card over the whole window, which a tap outside,
// Escape or the close button closes. It lives inside the dialog that opens it,
// not in a popup of its own: Qt Quick's overlay hands the wheel and the drags
// of a popup opened over a modal popup to the lower one, and the document
// could not be scrolled.
FocusScope {
    id: viewer

    // The item to cover, the window's overlay.
    required property Item cover
    property string title
    property var blocks: []
    property string iconName: "description"

    signal closed

    function open() {
        visible = true;
        place();
        scroll.forceActiveFocus();
    }
    function close() {
        if (!visible)
            return;
        visible = false;
        closed();
    }
    // The dialog moves when the window changes size; the viewer follows it.
    function place() {
        if (!parent)
            return;
        const origin = parent.mapFromItem(cover, 0, 0);
        x = origin.x;
        y = origin.y;
    }

    objectName: "agreementDocumentViewer"
    visible: false
    z: 100
    width: cover.width
    height: cover.height
    onWidthChanged: place()
    onHeightChanged: place()
    Keys.onEscapePressed: close()

    Connections {
        target: viewer.parent
        function onXChanged() { viewer.place() }
        function onYChanged() { viewer.place() }
        function onHeightChanged() { viewer.place() }
    }

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.5)
    }

    MouseArea {
        objectName: "documentOutside"
        anchors.fill: parent
        onClicked: viewer.close()
    }

    Rectangle {
        id: card
        anchors.centerIn: parent
        width: Math.min(viewer.width - 48, 560)
        height: Math.min(viewer.height - 48, 640)
        radius: 16
        color: AppTheme.surface

        // A tap on the card itself is no tap outside.
        MouseArea {
            anchors.fill: parent
        }

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 16
                Layout.leftMargin: 20
                spacing: 10

                Icon {
                    name: viewer.iconName
                    size: 22
                    color: AppTheme.brand
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: viewer.title
                    font: AppTheme.textFont("headlineMedium")
                    color: AppTheme.textPrimary
                    elide: Text.ElideRight
                }
                ToolButton {
                    objectName: "closeDocumentButton"
                    implicitWidth: 36
                    implicitHeight: 36
                    contentItem: Icon {
                        name: "close"
                        size: 20
                        color: AppTheme.textSecondary
                    }
                    onClicked: viewer.close()
                }
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: AppTheme.border
            }

            Flickable {
                id: scroll

                readonly property real step: 40

                function scrollTo(y) {
                    contentY = Math.max(0, Math.min(y, contentHeight - height));
                }

                objectName: "agreementDocumentScroll"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                focus: true
                contentWidth: width
                contentHeight: document.height
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}

                Keys.onPressed: (event) => {
                    switch (event.key) {
                    case Qt.Key_PageDown: scrollTo(contentY + height * 0.9); break;
                    case Qt.Key_PageUp: scrollTo(contentY - height * 0.9); break;
                    case Qt.Key_Down: scrollTo(contentY + step); break;
                    case Qt.Key_Up: scrollTo(contentY - step); break;
                    case Qt.Key_Home: scrollTo(0); break;
                    case Qt.Key_End: scrollTo(contentHeight); break;
                    default: return;
                    }
                    event.accepted = true;
                }

                AgreementDocument {
                    id: document
                    objectName: "agreementDocument"
                    x: 20
                    width: scroll.width - 40
                    blocks: viewer.blocks
                    bottomPadding: 20
                }
            }
        }
    }
}
