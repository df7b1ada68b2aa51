pragma ComponentBehavior: Bound
import QtQuick
import Palimo

// The text under a message: white on this device's brand-coloured bubble,
// dark with brand-coloured links on a white one.
ClickableTextWidget {
    property bool isMe: false
    property bool hasFile: false
    // White text on the brand-coloured bubble: this device's text without a file.
    property bool brandBubble: isMe && !hasFile

    objectName: "messageText"
    color: brandBubble ? "white" : "#111827"
    linkColor: brandBubble ? "white" : AppTheme.brand
}
