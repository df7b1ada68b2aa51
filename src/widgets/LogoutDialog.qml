pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Palimo

// The log-out of the page that holds it: declare it in the page with the
// application root and call open(). Its dialogs belong to the page, so they
// close when the page goes, and the flow ends with them.
Item {
    id: logoutDialog

    required property MyApp app
    readonly property alias flow: flow

    function open() { flow.start() }

    LogoutFlow {
        id: flow
        session: logoutDialog.app.session
        router: logoutDialog.app.router
        notices: logoutDialog.app.notices
        onStageChanged: logoutDialog.follow()
    }

    function follow() {
        const stage = flow.stage;
        for (const [popup, shownAt] of [[confirmation, LogoutFlow.Confirming], [progress, LogoutFlow.LoggingOut],
                                        [forceLogout, LogoutFlow.OfferingForceLogout]]) {
            if (stage === shownAt)
                popup.open();
            else
                popup.close();
        }
    }

    component DialogFrame: Popup {
        parent: Overlay.overlay
        modal: true
        focus: true
        closePolicy: Popup.NoAutoClose
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 48 : 400, 400)
        padding: 24
        background: Rectangle {
            radius: 16
            color: AppTheme.surface
        }
    }

    DialogFrame {
        id: confirmation
        objectName: "logoutConfirmDialog"
        // Escape is one more way of not confirming; a tap outside does nothing.
        closePolicy: Popup.CloseOnEscape
        onClosed: flow.cancel()

        contentItem: ColumnLayout {
            spacing: 0
            Label {
                Layout.fillWidth: true
                text: L10n.texts.logout
                font: AppTheme.textFont("headlineLarge")
                color: AppTheme.textPrimary
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                Layout.topMargin: 16
                text: L10n.texts.logoutConfirm
                font: AppTheme.textFont("bodyLarge")
                color: AppTheme.textSecondary
                wrapMode: Text.Wrap
            }
            Flow {
                Layout.fillWidth: true
                Layout.topMargin: 24
                layoutDirection: Qt.RightToLeft
                spacing: 8
                AppButton {
                    objectName: "logoutConfirmButton"
                    text: L10n.texts.confirm
                    onClicked: flow.confirm()
                }
                AppButton {
                    objectName: "logoutCancelButton"
                    variant: "text"
                    tint: AppTheme.textSecondary
                    text: L10n.texts.cancel
                    onClicked: flow.cancel()
                }
            }
        }
    }

    DialogFrame {
        id: progress
        objectName: "logoutProgressDialog"
        width: undefined

        contentItem: RowLayout {
            spacing: 20
            BusyIndicator {
                implicitWidth: 32
                implicitHeight: 32
                padding: 0
                Material.accent: AppTheme.brand
            }
            Label {
                text: L10n.texts.loggingOut
                font: AppTheme.textFont("bodyLarge")
                color: AppTheme.textPrimary
            }
        }
    }

    DialogFrame {
        id: forceLogout
        objectName: "forceLogoutDialog"

        contentItem: ColumnLayout {
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Icon {
                    name: "errorOutline"
                    size: 26
                    color: AppTheme.errorRed
                }
                Label {
                    Layout.fillWidth: true
                    text: L10n.texts.logoutFailed
                    font: AppTheme.textFont("headlineLarge")
                    color: AppTheme.textPrimary
                    wrapMode: Text.Wrap
                }
            }
            Label {
                Layout.fillWidth: true
                Layout.topMargin: 16
                text: L10n.texts.logoutFailedContent
                font: AppTheme.textFont("bodyLarge")
                color: AppTheme.textSecondary
                wrapMode: Text.Wrap
            }
            Flow {
                Layout.fillWidth: true
                Layout.topMargin: 24
                layoutDirection: Qt.RightToLeft
                spacing: 8
                AppButton {
                    objectName: "forceLogoutButton"
                    text: L10n.texts.forceLogout
                    onClicked: flow.forceLogout()
                }
                AppButton {
                    objectName: "logoutRetryButton"
                    variant: "text"
                    tint: "#757575"
                    text: L10n.texts.retry
                    onClicked: flow.retry()
                }
            }
        }
    }
}
