pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palimo

// The settings page: this device, the product with its links, and the
// log-out. It has no route; a page opens it above itself on the navigator:
//   StackView.view.push(Qt.resolvedUrl("SettingsScreen.qml"), { app: app })
Page {
    id: page

    objectName: "settingsScreen"

    required property MyApp app

    background: Rectangle { color: AppTheme.inputFill }

    SettingsScreenState {
        id: settings
        session: page.app.session
        notices: page.app.notices
    }

    LogoutDialog {
        id: logoutDialog
        app: page.app
    }

    header: Rectangle {
        implicitHeight: AppTheme.toolbarHeight
        color: AppTheme.surface

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 16
            spacing: 4
            ToolButton {
                objectName: "settingsBackButton"
                visible: page.StackView.view !== null && page.StackView.index > 0
                contentItem: Icon { name: "arrowBack"; size: 24 }
                onClicked: page.StackView.view.pop()
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: 12
                text: L10n.texts.settings
                font: AppTheme.textFont("appBarTitle")
                color: AppTheme.textPrimary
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

    component Card: Rectangle {
        id: card
        default property alias content: column.data
        property string iconName
        property string title

        Layout.fillWidth: true
        implicitHeight: column.implicitHeight + 16
        radius: AppTheme.cardRadius
        color: AppTheme.surface
        border.color: AppTheme.border
        border.width: 0.5

        ColumnLayout {
            id: column
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.topMargin: 8
            spacing: 0
            RowLayout {
                visible: card.title !== ""
                Layout.fillWidth: true
                Layout.margins: 16
                Layout.bottomMargin: 8
                spacing: 10
                Icon { name: card.iconName; size: 22; color: AppTheme.brand }
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: card.title
                    font: AppTheme.textFont("headlineMedium")
                    color: AppTheme.textPrimary
                    elide: Text.ElideRight
                }
            }
        }
    }

    component InfoRow: ItemDelegate {
        id: row
        property string iconName
        property string title
        property string subtitle
        property bool opensLink: false

        Layout.fillWidth: true
        hoverEnabled: opensLink
        leftPadding: 16
        rightPadding: 16
        topPadding: 10
        bottomPadding: 10
        background: Rectangle {
            color: row.opensLink && row.down ? AppTheme.border
                 : row.opensLink && row.hovered ? AppTheme.inputFill : "transparent"
        }
        contentItem: RowLayout {
            spacing: 16
            Icon { name: row.iconName; size: 22; color: AppTheme.textSecondary }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: row.title
                    font: AppTheme.textFont("titleMedium")
                    color: AppTheme.textPrimary
                    elide: Text.ElideRight
                }
                Label {
                    objectName: row.objectName + "Subtitle"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: row.subtitle
                    font: AppTheme.textFont("bodyMedium")
                    color: AppTheme.textSecondary
                    wrapMode: Text.Wrap
                }
            }
            Icon {
                visible: row.opensLink
                name: "openInNew"
                size: 18
                color: AppTheme.textTertiary
            }
        }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: cards.implicitHeight + 2 * cards.margin
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: cards
            readonly property real margin: AppTheme.getPadding(page.width)
            x: Math.max(margin, (scroller.width - width) / 2)
            y: margin
            width: Math.min(scroller.width - 2 * margin, 720)
            spacing: 16

            Card {
                objectName: "deviceInfoCard"
                iconName: "infoOutline"
                title: L10n.texts.deviceInfo
                InfoRow {
                    objectName: "deviceNameRow"
                    iconName: "deviceHub"
                    title: L10n.texts.deviceName
                    subtitle: settings.deviceName
                }
                InfoRow {
                    objectName: "deviceTypeRow"
                    iconName: "phone"
                    title: L10n.texts.deviceType
                    subtitle: settings.deviceType
                }
                InfoRow {
                    objectName: "deviceIdRow"
                    iconName: "fingerprint"
                    title: L10n.texts.deviceId
                    subtitle: settings.shortDeviceId
                }
            }

            Card {
                objectName: "aboutCard"
                iconName: "helpOutline"
                title: L10n.texts.about
                InfoRow {
                    objectName: "productRow"
                    iconName: "apps"
                    title: L10n.texts.appName
                    subtitle: L10n.texts.appSlogan
                }
                InfoRow {
                    objectName: "versionRow"
                    iconName: "info"
                    title: L10n.texts.version
                    subtitle: settings.versionText
                }
                InfoRow {
                    objectName: "websiteRow"
                    iconName: "download"
                    title: L10n.texts.downloadDesktopApps
                    subtitle: L10n.texts.downloadDesktopAppsSubtitle
                    opensLink: true
                    onClicked: settings.launchWebsite()
                }
                InfoRow {
                    objectName: "privacyPolicyRow"
                    iconName: "privacyTip"
                    title: L10n.texts.privacyPolicy
                    subtitle: L10n.texts.viewPrivacyPolicy
                    opensLink: true
                    onClicked: settings.launchPrivacyPolicy()
                }
                InfoRow {
                    objectName: "termsOfUseRow"
                    iconName: "description"
                    title: L10n.texts.termsOfUse
                    subtitle: L10n.texts.viewTermsOfUse
                    opensLink: true
                    onClicked: settings.launchTermsOfUse()
                }
            }

            Card {
                objectName: "logoutCard"
                AppButton {
                    objectName: "logoutButton"
                    Layout.fillWidth: true
                    Layout.leftMargin: 8
                    Layout.rightMargin: 8
                    Layout.bottomMargin: 0
                    variant: "text"
                    tint: AppTheme.errorRed
                    iconName: "logout"
                    text: L10n.texts.logoutFromCurrentDevice
                    onClicked: logoutDialog.open()
                }
            }
        }
    }
}
