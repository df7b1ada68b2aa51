import QtQuick
import QtQuick.Controls
import Palimo

// Selectable text in which every web address is a link. The text is shown as
// escaped rich text whose anchors are indexes into the state's own list of
// links, so only addresses found in the text are ever opened.
TextEdit {
    id: field

    property string plainText
    // Items a user of the text adds to its context menu, after Copy and Select All.
    default property alias menuItems: menu.contentData
    property color linkColor: AppTheme.brand
    readonly property ClickableText links: ClickableText {
        text: field.plainText
        linkColor: field.linkColor
    }

    objectName: "clickableText"
    textFormat: TextEdit.RichText
    text: links.html
    readOnly: true
    selectByMouse: true
    persistentSelection: true
    wrapMode: TextEdit.Wrap
    font.pixelSize: 13
    font.weight: Font.Normal
    font.letterSpacing: 0
    color: AppTheme.textPrimary

    onLinkActivated: link => links.openLink(link)

    HoverHandler {
        cursorShape: field.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.IBeamCursor
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: eventPoint => menu.popup()
    }
    TapHandler {
        acceptedDevices: PointerDevice.TouchScreen
        onLongPressed: menu.popup()
    }

    Menu {
        id: menu
        objectName: "clickableTextMenu"
        // Whole inside the window, its shadow too, also at the window's edge.
        margins: 8

        MenuItem {
            objectName: "clickableTextCopy"
            text: L10n.texts.copy
            onTriggered: {
                menu.close()
                field.copy()
            }
        }
        MenuItem {
            objectName: "clickableTextSelectAll"
            text: L10n.texts.selectAll
            onTriggered: {
                menu.close()
                field.selectAll()
            }
        }
    }
}
