pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Palimo

// The update dialog. A tap outside never closes it; the back action (Escape)
// closes it only when the update is not forced.
Popup {
    id: dialog

    required property ForceUpdateDialogState updateState

    readonly property color accent: updateState.forced ? AppTheme.errorRed : AppTheme.brand

    objectName: "forceUpdateDialog"
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: Math.min(Overlay.overlay ? Overlay.overlay.width - 48 : 420, 420)
    padding: 24

    background: Rectangle {
        radius: 16
        color: AppTheme.surface
    }

    Shortcut {
        sequences: dialog.updateState.backKeys
        enabled: dialog.opened
        onActivated: dialog.updateState.back()
    }

    Connections {
        target: dialog.updateState
        function onChanged() { dialog.follow() }
    }

    function follow() {
        if (!updateState.shown) {
            progress.close();
            errorDialog.close();
            close();
            return;
        }
        if (updateState.opening)
            progress.open();
        else
            progress.close();
        if (updateState.showingError)
            errorDialog.open();
        else
            errorDialog.close();
    }

    contentItem: ColumnLayout {
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Icon {
                name: "systemUpdate"
                size: 26
                color: dialog.accent
            }
            Label {
                objectName: "updateTitle"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: dialog.updateState.forced ? L10n.texts.forceUpdateRequired : L10n.texts.updateAvailable
                font: AppTheme.textFont("headlineLarge")
                color: AppTheme.textPrimary
                wrapMode: Text.Wrap
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 16
            radius: 8
            color: AppTheme.inputFill
            border.color: AppTheme.border
            border.width: 1
            implicitHeight: versions.implicitHeight + 24

            GridLayout {
                id: versions
                anchors.fill: parent
                anchors.margins: 12
                columns: 2
                rowSpacing: 6
                Label {
                    text: L10n.texts.currentVersion
                    font.pixelSize: 13
                    color: AppTheme.textSecondary
                }
                Label {
                    objectName: "currentVersionValue"
                    textFormat: Text.PlainText
                    Layout.alignment: Qt.AlignRight
                    text: dialog.updateState.currentVersion
                    font.pixelSize: 13
                    color: AppTheme.textPrimary
                }
                Label {
                    text: L10n.texts.latestVersion
                    font.pixelSize: 13
                    color: AppTheme.textSecondary
                }
                Label {
                    objectName: "latestVersionValue"
                    textFormat: Text.PlainText
                    Layout.alignment: Qt.AlignRight
                    text: dialog.updateState.latestVersion
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: AppTheme.brand
                }
            }
        }

        Label {
            visible: dialog.updateState.updateNote !== ""
            Layout.topMargin: 16
            text: L10n.texts.updateDescription
            font: AppTheme.textFont("titleLarge")
            color: AppTheme.textPrimary
        }
        Label {
            objectName: "updateNote"
            textFormat: Text.PlainText
            visible: dialog.updateState.updateNote !== ""
            Layout.fillWidth: true
            Layout.topMargin: 6
            text: dialog.updateState.updateNote
            font.pixelSize: 13
            lineHeight: 1.3
            color: AppTheme.textSecondary
            wrapMode: Text.Wrap
        }

        Rectangle {
            objectName: "forceUpdateWarning"
            visible: dialog.updateState.forced
            Layout.fillWidth: true
            Layout.topMargin: 16
            radius: 8
            color: Qt.rgba(AppTheme.errorRed.r, AppTheme.errorRed.g, AppTheme.errorRed.b, 0.08)
            border.color: Qt.rgba(AppTheme.errorRed.r, AppTheme.errorRed.g, AppTheme.errorRed.b, 0.3)
            implicitHeight: warning.implicitHeight + 20

            RowLayout {
                id: warning
                anchors.fill: parent
                anchors.margins: 10
                spacing: 8
                Icon {
                    Layout.alignment: Qt.AlignTop
                    name: "warning"
                    size: 18
                    color: AppTheme.errorRed
                }
                Label {
                    Layout.fillWidth: true
                    text: L10n.texts.forceUpdateWarning
                    font.pixelSize: 12
                    color: AppTheme.errorRed
                    wrapMode: Text.Wrap
                }
            }
        }

        // Right-aligned buttons that wrap to another row when they do not fit
        // (the first child sits rightmost).
        Flow {
            Layout.fillWidth: true
            Layout.topMargin: 20
            layoutDirection: Qt.RightToLeft
            spacing: 8

            AppButton {
                objectName: "updateNowButton"
                tint: dialog.accent
                iconName: "download"
                text: L10n.texts.updateNow
                onClicked: dialog.updateState.updateNow()
            }
            AppButton {
                objectName: "retryButton"
                variant: "text"
                text: L10n.texts.retry
                onClicked: dialog.updateState.retry()
            }
            AppButton {
                objectName: "laterButton"
                visible: !dialog.updateState.forced
                variant: "text"
                tint: AppTheme.textSecondary
                text: L10n.texts.later
                onClicked: dialog.updateState.later()
            }
        }
    }

    Popup {
        id: progress
        objectName: "updateProgressDialog"
        parent: Overlay.overlay
        modal: true
        closePolicy: Popup.NoAutoClose
        anchors.centerIn: parent
        padding: 24
        background: Rectangle {
            radius: 16
            color: AppTheme.surface
        }
        contentItem: RowLayout {
            spacing: 16
            BusyIndicator {
                implicitWidth: 32
                implicitHeight: 32
                padding: 0
            }
            Label {
                text: L10n.texts.openingAppStore
                font.pixelSize: 14
                color: AppTheme.textPrimary
            }
        }
    }

    Popup {
        id: errorDialog
        objectName: "updateErrorDialog"
        parent: Overlay.overlay
        modal: true
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 64 : 380, 380)
        padding: 24
        onClosed: dialog.updateState.dismissError()
        background: Rectangle {
            radius: 16
            color: AppTheme.surface
        }
        contentItem: ColumnLayout {
            spacing: 12
            RowLayout {
                spacing: 10
                Icon {
                    name: "error"
                    size: 24
                    color: AppTheme.errorRed
                }
                Label {
                    Layout.fillWidth: true
                    text: L10n.texts.updateFailed
                    font: AppTheme.textFont("headlineMedium")
                    color: AppTheme.textPrimary
                }
            }
            Label {
                Layout.fillWidth: true
                text: L10n.texts.updateFailedMessage
                font.pixelSize: 13
                lineHeight: 1.3
                color: AppTheme.textSecondary
                wrapMode: Text.Wrap
            }
            Flow {
                Layout.fillWidth: true
                layoutDirection: Qt.RightToLeft
                spacing: 8
                AppButton {
                    objectName: "errorRetryButton"
                    variant: "text"
                    text: L10n.texts.retry
                    onClicked: dialog.updateState.retryUpdate()
                }
                AppButton {
                    objectName: "errorCancelButton"
                    variant: "text"
                    tint: AppTheme.textSecondary
                    text: L10n.texts.cancel
                    onClicked: dialog.updateState.dismissError()
                }
            }
        }
    }
}
