import QtQuick
import QtQuick.Controls
import Palimo

// Not bound (pragma ComponentBehavior): the Loader of Qt 6.4 refuses to build
// a bound file's components. Without the pragma the linter of Qt 6.4 takes this
// file's ids, used inside its components and delegates, for unqualified names;
// the spans marked for the linter below hold only such uses.

// An agreement document rendered from its mark-up, one block a line.
Column {
    id: document

    // Blocks of AgreementMarkup: kind, text, term and styledText.
    property var blocks: []

    spacing: 0

    Repeater {
        model: document.blocks

        // qmllint disable unqualified
        delegate: Loader {
            id: block
            required property var modelData

            width: document.width
            sourceComponent: {
                switch (modelData.kind) {
                case "gap": return gap;
                case "heading": return heading;
                case "term": return term;
                case "bullet": return bullet;
                default: return paragraph;
                }
            }

            Component {
                id: gap
                Item { height: 8 }
            }

            Component {
                id: heading
                Item {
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
                        width: parent.width - x
                        text: block.modelData.text
                        font.pixelSize: 15
                        font.weight: Font.Bold
                        color: AppTheme.textPrimary
                        wrapMode: Text.Wrap
                    }
                }
            }

            Component {
                id: term
                Label {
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

            Component {
                id: bullet
                Item {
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
                        width: parent.width - x
                        text: block.modelData.text
                        font.pixelSize: 13
                        lineHeight: 1.3
                        color: AppTheme.textPrimary
                        wrapMode: Text.Wrap
                    }
                }
            }

            Component {
                id: paragraph
                Label {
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
        // qmllint enable unqualified
    }
}
