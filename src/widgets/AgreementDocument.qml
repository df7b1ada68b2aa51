pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Palimo

// An agreement document rendered from its mark-up, one block a line.
Column {
    id: document

    // Blocks of AgreementMarkup: kind, text, term and styledText.
    property var blocks: []

    spacing: 0

    Repeater {
        model: document.blocks

        // Each block builds the one part of its kind, through a Repeater of
        // none or one: a Loader of Qt 6.4 cannot build a bound file's components.
        delegate: Item {
            id: block
            required property var modelData
            readonly property string kind: ["gap", "heading", "term", "bullet"].includes(modelData.kind)
                                           ? modelData.kind : "paragraph"

            width: document.width
            implicitHeight: childrenRect.height

            Repeater {
                model: block.kind === "gap" ? 1 : 0
                delegate: Item { width: block.width; height: 8 }
            }

            Repeater {
                model: block.kind === "heading" ? 1 : 0
                delegate: Item {
                    width: block.width
                    implicitHeight: headingText.implicitHeight + 16 + 6
                    Rectangle {
                        x: 0
                        y: 16 + 2
                        width: 3
                        height: headingText.implicitHeight - 4
                        radius: 1.5
                        color: AppTheme.brand
                    }
                    Label {
                        id: headingText
                        textFormat: Text.PlainText
                        x: 11
                        y: 16
                        width: block.width - x
                        text: block.modelData.text
                        font.pixelSize: 15
                        font.weight: Font.Bold
                        color: AppTheme.textPrimary
                        wrapMode: Text.Wrap
                    }
                }
            }

            Repeater {
                model: block.kind === "term" ? 1 : 0
                delegate: Label {
                    width: block.width
                    leftPadding: 16
                    topPadding: 3
                    bottomPadding: 3
                    textFormat: Text.RichText
                    text: block.modelData.richText
                    font.pixelSize: 13
                    lineHeight: 1.3
                    color: AppTheme.textPrimary
                    wrapMode: Text.Wrap
                }
            }

            Repeater {
                model: block.kind === "bullet" ? 1 : 0
                delegate: Item {
                    width: block.width
                    implicitHeight: bulletText.implicitHeight + 6
                    Rectangle {
                        x: 18
                        y: 3 + bulletText.font.pixelSize * 0.65 - height / 2
                        width: 5
                        height: 5
                        radius: 2.5
                        color: AppTheme.brand
                    }
                    Label {
                        id: bulletText
                        textFormat: Text.PlainText
                        x: 32
                        y: 3
                        width: block.width - x
                        text: block.modelData.text
                        font.pixelSize: 13
                        lineHeight: 1.3
                        color: AppTheme.textPrimary
                        wrapMode: Text.Wrap
                    }
                }
            }

            Repeater {
                model: block.kind === "paragraph" ? 1 : 0
                delegate: Label {
                    width: block.width
                    topPadding: 3
                    bottomPadding: 3
                    textFormat: Text.StyledText
                    text: block.modelData.styledText
                    font.pixelSize: 13
                    lineHeight: 1.3
                    color: AppTheme.textPrimary
                    wrapMode: Text.Wrap
                }
            }
        }
    }
}
