pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Palimo

// Selectable text in which every web address is a link. The text is shown as
// escaped rich text whose anchors are indexes into the state's own list of
// links, so only addresses found in the text are ever opened.
TextEdit {
    id: field

    property string plainText
    // Rows a user of the text adds to its context menu, after Copy and Select
    // All; they are built with the menu. Copy with nothing selected copies the
    // whole text.
    property list<Component> menuRows
    property color linkColor: AppTheme.brand
    // Where a link that nothing opened is told; none: only the log says so.
    property NoticeCenter notices: null
    readonly property ClickableText links: ClickableText {
        text: field.plainText
        linkColor: field.linkColor
    }
    // The context menu (a Menu), built on its first use: a list holds many of these texts.
    property var menu: null

    function openMenu() {
        if (!menu) {
            const built = menuComponent.createObject(field);
            for (let index = 0; index < menuRows.length; ++index)
                built.addItem(menuRows[index].createObject(built));
            menu = built;
        }
        menu.popup();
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

    onLinkActivated: link => links.openLink(link, field.notices)

    HoverHandler {
        cursorShape: field.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.IBeamCursor
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: field.openMenu()
    }
    TapHandler {
        acceptedDevices: PointerDevice.TouchScreen
        onLongPressed: field.openMenu()
    }

    Component {
        id: menuComponent
        Menu {
            id: textMenu
            objectName: "clickableTextMenu"
            // Whole inside the window, its shadow too, also at the window's edge.
            margins: 8

            MenuItem {
                objectName: "clickableTextCopy"
                text: L10n.texts.copy
                onTriggered: {
                    textMenu.close()
                    // Nothing selected stands for the whole text, and so does all
                    // that a shortened text shows, selected.
                    const nothingSelected = field.selectionStart === field.selectionEnd
                    const allShownSelected = field.selectionStart === 0 && field.selectionEnd >= field.length
                    if (nothingSelected || (field.links.shortened && allShownSelected))
                        field.links.copyWholeText()
                    else
                        field.copy()
                }
            }
            MenuItem {
                objectName: "clickableTextSelectAll"
                text: L10n.texts.selectAll
                onTriggered: {
                    textMenu.close()
                    field.selectAll()
                }
            }
        }
    }
}
