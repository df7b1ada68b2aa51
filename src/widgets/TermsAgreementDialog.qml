pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Palimo

// The first-run agreement with the terms of service and the privacy policy.
// It never closes itself: its owner closes it when the agreement is accepted.
Popup {
    id: dialog

    required property TermsAgreementState agreement
    required property NoticeCenter notices

    signal accepted

    objectName: "termsAgreementDialog"
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: Math.min(Overlay.overlay ? Overlay.overlay.width - 48 : 440, 440)
    padding: 24

    background: Rectangle {
        radius: 16
        color: AppTheme.surface
    }

    Connections {
        target: dialog.agreement
        function onAccepted() { dialog.accepted() }
        function onSaveFailed() { dialog.notices.showError(L10n.texts.errorSavingAgreement) }
    }

    function showDocument(title, blocks, iconName) {
        // Inside the dialog's own item, so that the dialog hands it every event.
        (documentViewer.createObject(dialog.contentItem.parent,
            { cover: Overlay.overlay, title: title, blocks: blocks, iconName: iconName }) as AgreementDocumentViewer).open();
    }

    Component {
        id: documentViewer
        AgreementDocumentViewer {
            onClosed: destroy()
        }
    }

    contentItem: ColumnLayout {
        spacing: 0

        Label {
            objectName: "agreementTitle"
            Layout.fillWidth: true
            text: L10n.texts.agreementTitle
            font: AppTheme.textFont("headlineLarge")
            color: AppTheme.textPrimary
            wrapMode: Text.Wrap
        }

        Label {
            Layout.fillWidth: true
            Layout.topMargin: 10
            text: L10n.texts.welcomeMessage
            font.pixelSize: 13
            lineHeight: 1.4
            color: AppTheme.textSecondary
            wrapMode: Text.Wrap
        }

        Item {
            objectName: "agreementRow"
            Layout.fillWidth: true
            Layout.topMargin: 16
            implicitHeight: Math.max(checkBox.implicitHeight, agreementText.implicitHeight)

            // A tap on the row outside the box and the links flips the box too.
            TapHandler {
                onTapped: dialog.agreement.toggleAgreed()
            }

            AppCheckBox {
                id: checkBox
                objectName: "agreeCheckBox"
                x: -8
                anchors.verticalCenter: parent.verticalCenter
                checked: dialog.agreement.agreed
                onToggled: dialog.agreement.agreed = checked
            }

            Label {
                id: agreementText
                objectName: "agreementText"
                anchors.left: checkBox.right
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                textFormat: Text.StyledText
                linkColor: AppTheme.brand
                font.pixelSize: 13
                color: AppTheme.textPrimary
                wrapMode: Text.Wrap
                text: L10n.texts.iAgreeTo + " <a href=\"terms\">" + L10n.texts.termsOfService + "</a> "
                      + L10n.texts.and + " <a href=\"privacy\">" + L10n.texts.privacyPolicy + "</a>"
                onLinkActivated: link => {
                    if (link === "terms")
                        dialog.showDocument(L10n.texts.termsOfService, dialog.agreement.termsBlocks, "description");
                    else
                        dialog.showDocument(L10n.texts.privacyPolicy, dialog.agreement.privacyPolicyBlocks, "privacyTip");
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 20
            spacing: 12

            AppButton {
                objectName: "disagreeButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                variant: "text"
                tint: AppTheme.textSecondary
                text: L10n.texts.disagree
                onClicked: dialog.agreement.decline()
            }
            AppButton {
                objectName: "agreeButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                enabled: dialog.agreement.canAccept
                busy: dialog.agreement.saving
                text: dialog.agreement.saving ? "" : L10n.texts.agree
                onClicked: dialog.agreement.accept()
            }
        }
    }
}
