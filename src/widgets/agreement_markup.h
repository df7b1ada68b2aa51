#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QVariantList>

// A piece of a paragraph; a link piece was written in square brackets and is
// shown in the brand colour, underlined. It opens nothing.
struct AgreementSpan
{
    QString text;
    bool link = false;
    bool operator==(const AgreementSpan &) const = default;
};

// One line of an agreement document as it is shown.
struct AgreementBlock
{
    enum Kind { Gap, Heading, Term, Bullet, Paragraph };
    Kind kind = Gap;
    QString text; // heading, bullet and term description
    QString term; // term items only
    QList<AgreementSpan> spans; // paragraphs only
    bool operator==(const AgreementBlock &) const = default;
};

// The small line-based mark-up of the agreement documents:
//   "**Heading**", "*   **Term**: description", "*   bullet", plain
//   paragraphs with [highlighted] words, and empty lines as gaps.
class AgreementMarkup
{
public:
    AgreementMarkup() = delete;

    static QList<AgreementBlock> parse(const QString &text);
    static QList<AgreementSpan> parseLinks(const QString &line);

    // The blocks for QML: maps with kind ("gap", "heading", "term", "bullet",
    // "paragraph"), text, term and, for paragraphs, styledText in Qt's styled
    // text with the link pieces underlined in the accent colour; for term
    // items, richText with the term semi-bold in the accent colour followed by
    // its description.
    static QVariantList toVariantList(const QList<AgreementBlock> &blocks, const QColor &accentColor);
};
