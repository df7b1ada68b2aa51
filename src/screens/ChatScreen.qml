import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palimo

// The conversation screen as the message pane hosts it: it takes the
// conversation record and the home window's filter state, and reports filter
// changes back through its two signals. For now it shows the conversation's
// heading only; the conversation view takes its place.
Item {
    id: screen

    objectName: "chatScreen"

    property var conversation: ({})
    property bool showFilterPanel: false
    property var filterParams: null

    // The parameters-changed and panel-closed operations of the home window.
    signal filterParamsUpdated(var params)
    signal filterPanelClosed()

    function onFilterChanged(params) {
        filterParamsUpdated(params);
    }
    function onFilterPanelClose() {
        if (filterParams)
            filterParamsUpdated(filterParams);
        filterPanelClosed();
    }

    Rectangle {
        id: heading
        width: parent.width
        height: 64
        color: AppTheme.surface

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 20
            anchors.rightMargin: 20
            spacing: 12
            Label {
                objectName: "chatAvatar"
                text: screen.conversation.avatar || ""
                font.pixelSize: 24
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "chatTitle"
                    Layout.fillWidth: true
                    text: screen.conversation.title || ""
                    font: AppTheme.textFont("headlineMedium")
                    color: AppTheme.textPrimary
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "chatSubtitle"
                    Layout.fillWidth: true
                    text: screen.conversation.subtitle || ""
                    font: AppTheme.textFont("bodyMedium")
                    color: AppTheme.textSecondary
                    elide: Text.ElideRight
                }
            }
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: AppTheme.border
        }
    }

    Label {
        anchors.top: heading.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: screen.conversation.lastMessage || ""
        font: AppTheme.textFont("bodyLarge")
        color: AppTheme.textTertiary
        wrapMode: Text.WordWrap
        elide: Text.ElideRight
    }
}
