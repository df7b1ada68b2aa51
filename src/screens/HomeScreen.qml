import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palimo

// The home window as far as the shell needs it: this device and its groups
// as the session describes them, and the terms of use on the first start.
Page {
    id: page

    objectName: "homeScreen"

    property MyApp app

    readonly property var device: {
        const info = app.session.deviceInfo;
        return info && info.name !== undefined ? info : app.session.profileDevice;
    }

    background: Rectangle { color: AppTheme.surface }

    // Once the page is built and shown, once per page, as the home window does.
    // The group holder loads when the home window first asks for it.
    Component.onCompleted: {
        Qt.callLater(showTermsIfNeeded)
        if (app.groups)
            app.groups.ensureInitialized()
    }

    function showTermsIfNeeded() {
        if (app.termsAccepted())
            return;
        termsDialog.createObject(page, { agreement: app.createTermsAgreement(), notices: app.notices }).open();
    }

    Component {
        id: termsDialog
        TermsAgreementDialog {
            onAccepted: close()
            onClosed: destroy()
        }
    }

    header: Rectangle {
        implicitHeight: AppTheme.toolbarHeight
        color: AppTheme.surface

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 20
            anchors.rightMargin: 20
            spacing: 10
            AppLogo {
                size: 28
                color: Qt.rgba(AppTheme.brand.r, AppTheme.brand.g, AppTheme.brand.b, 0.1)
            }
            Label {
                text: L10n.texts.appTitle
                font: AppTheme.textFont("appBarTitle")
                color: AppTheme.textPrimary
            }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "deviceName"
                text: page.device && page.device.name ? page.device.name : L10n.texts.appName
                font: AppTheme.textFont("titleMedium")
                color: AppTheme.textSecondary
                elide: Text.ElideRight
            }
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: AppTheme.border
        }
    }

    ListView {
        id: groupList

        objectName: "groupList"
        anchors.fill: parent
        anchors.margins: AppTheme.getPadding(page.width)
        spacing: 8
        clip: true
        model: app.session.groups

        header: Label {
            bottomPadding: 12
            text: L10n.texts.groups
            font: AppTheme.textFont("headlineMedium")
            color: AppTheme.textPrimary
        }

        delegate: Rectangle {
            required property var modelData

            width: groupList.width
            implicitHeight: 64
            radius: AppTheme.cardRadius
            color: AppTheme.surface
            border.color: AppTheme.border
            border.width: 0.5

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                spacing: 12
                Icon {
                    name: "group"
                    size: 22
                    color: AppTheme.brand
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        objectName: "groupName"
                        Layout.fillWidth: true
                        text: modelData.name ? modelData.name : "未命名群组"
                        font: AppTheme.textFont("titleLarge")
                        color: AppTheme.textPrimary
                        elide: Text.ElideRight
                    }
                    Label {
                        text: L10n.texts.deviceCount(Array.isArray(modelData.devices) ? modelData.devices.length : 0)
                        font: AppTheme.textFont("bodyMedium")
                        color: AppTheme.textSecondary
                    }
                }
            }
        }

        Label {
            objectName: "noGroups"
            visible: groupList.count === 0
            anchors.centerIn: parent
            text: L10n.texts.noGroupsMessage
            font: AppTheme.textFont("bodyLarge")
            color: AppTheme.textTertiary
        }
    }
}
