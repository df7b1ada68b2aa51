import QtQuick
import QtQuick.Controls
import Palimo

// Selectable text in which every web address is a link. The text is shown as
// escaped rich text whose anchors are indexes into the state's own list of
// links, so only addresses found in the text are ever opened.
TextEdit {
    id: field

    property string plainText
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
        onTapped: eventPoint => field.openMenu()
    }
    TapHandler {
        acceptedDevices: PointerDevice.TouchScreen
        onLongPressed: field.openMenu()
    }

    // The menu is built on its first use: a list holds many of these texts.
    property Menu menu: null
    function openMenu() {
        if (!menu)
            menu = menuComponent.createObject(field);
        menu.popup();
    }

    Component {
        id: menuComponent
        Menu {
            id: textMenu
            objectName: "clickableTextMenu"

            MenuItem {
                objectName: "clickableTextCopy"
                text: qsTranslate("QWidgetTextControl", "&Copy").replace("&", "")
                onTriggered: {
                    textMenu.close()
                    field.copy()
                }
            }
            MenuItem {
                objectName: "clickableTextSelectAll"
                text: qsTranslate("QWidgetTextControl", "Select All")
                onTriggered: {
                    textMenu.close()
                    field.selectAll()
                }
            }
        }
    }
}
