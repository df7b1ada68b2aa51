pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Palimo

// The floating notice at the bottom of the window, above dialogs as well.
Popup {
    id: bar

    required property NoticeCenter notices
    // What lies at the bottom of the window that the notice must not cover.
    property real bottomClearance: 0

    objectName: "noticeBar"
    z: 1000
    modal: false
    focus: false
    closePolicy: Popup.NoAutoClose
    visible: notices.showing
    x: (parent.width - width) / 2
    // Never above the window's top: a screen still being laid out can ask for
    // more room than the window has.
    y: Math.max(0, parent.height - height - 24 - bottomClearance)
    width: Math.min(parent.width - 32, Math.max(240, contentItem.implicitWidth + leftPadding + rightPadding))
    leftPadding: 16
    rightPadding: 16
    topPadding: 12
    bottomPadding: 12

    background: Rectangle {
        radius: 6
        color: bar.notices.color
    }

    contentItem: Row {
        spacing: 10
        Icon {
            objectName: "noticeIcon"
            anchors.verticalCenter: parent.verticalCenter
            visible: bar.notices.icon !== ""
            name: bar.notices.icon
            size: 20
            color: "white"
        }
        Label {
            id: noticeText
            objectName: "noticeText"
            textFormat: Text.PlainText
            width: bar.parent ? Math.min(implicitWidth, bar.parent.width - 64 - (bar.notices.icon !== "" ? 30 : 0)
                                         - (actionButton.visible ? actionButton.width + 10 : 0))
                              : implicitWidth
            anchors.verticalCenter: parent.verticalCenter
            text: bar.notices.text
            color: "white"
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
        // The notice's action, a white label at its end.
        Button {
            id: actionButton
            objectName: "noticeAction"
            anchors.verticalCenter: parent.verticalCenter
            visible: bar.notices.actionLabel !== ""
            flat: true
            padding: 6
            text: bar.notices.actionLabel
            contentItem: Label {
                text: actionButton.text
                textFormat: Text.PlainText
                color: "white"
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
            onClicked: bar.notices.triggerAction()
        }
    }

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 150 }
    }
}
