/*
 * Parses the line-based agreement mark-up into blocks and turns those into maps for QML. parse()
 * judges each line by itself and hands paragraphs with brackets to parseLinks(), which cuts them
 * into plain and highlighted spans. toVariantList() then adds ready-made markup for paragraphs and
 * terms, escaping the document's text on the way. The functions keep no state between calls.
 */
#include "widgets/agreement_markup.h"

#include <QRegularExpression>
#include <QVariantMap>

namespace {
// A term line also begins with kBulletPrefix, so parse() has to test for a term before it tests
// for a bullet.
const QString kTermPrefix = QStringLiteral("*   **");
const QString kTermSeparator = QStringLiteral("**:");
const QString kBulletPrefix = QStringLiteral("*   ");
const QString kBold = QStringLiteral("**");

QString kindName(AgreementBlock::Kind kind)
{
    switch (kind) {
    case AgreementBlock::Gap:
        return QStringLiteral("gap");
    case AgreementBlock::Heading:
        return QStringLiteral("heading");
    case AgreementBlock::Term:
        return QStringLiteral("term");
    case AgreementBlock::Bullet:
        return QStringLiteral("bullet");
    case AgreementBlock::Paragraph:
        return QStringLiteral("paragraph");
    }
    return {};
}

QString styledText(const QList<AgreementSpan> &spans, const QColor &linkColor)
{
    QString styled;
    for (const AgreementSpan &span : spans) {
        const QString escaped = span.text.toHtmlEscaped();
        // The text is escaped before it is put between the tags, so a "<" in the document shows as
        // itself. Passing both values in one arg() call fills the places in a single pass, so a
        // "%1" within the text is not taken for a place to fill.
        styled += span.link ? QStringLiteral("<u><font color=\"%1\">%2</font></u>").arg(linkColor.name(), escaped)
                            : escaped;
    }
    return styled;
}

// Qt's styled text knows bold but no other weight, so a term item is rich text.
QString termRichText(const AgreementBlock &term, const QColor &accentColor)
{
    // Term and description are escaped separately, because only the term belongs inside the
    // coloured span.
    QString rich = QStringLiteral("<span style=\"color:%1; font-weight:600\">%2</span>")
                       .arg(accentColor.name(), term.term.toHtmlEscaped());
    if (!term.text.isEmpty())
        rich += QLatin1Char(' ') + term.text.toHtmlEscaped();
    return rich;
}
} // namespace

QList<AgreementBlock> AgreementMarkup::parse(const QString &text)
{
    QList<AgreementBlock> blocks;
    for (const QString &rawLine : text.split(QLatin1Char('\n'))) {
        // Trimming comes first, so indentation and a carriage return at the line's end do not
        // affect which kind is chosen.
        const QString line = rawLine.trimmed();
        if (line.isEmpty()) {
            blocks.append({ AgreementBlock::Gap, {}, {}, {} });
        } else if (line.startsWith(kBold) && line.endsWith(kBold)) {
            // "**" or "***" carries both markers but no heading text: it shows as a gap.
            if (line.size() <= 2 * kBold.size())
                blocks.append({ AgreementBlock::Gap, {}, {}, {} });
            else
                blocks.append({ AgreementBlock::Heading, line.mid(2, line.size() - 4), {}, {} });
        } else if (line.startsWith(kTermPrefix) && line.contains(kTermSeparator)) {
            // "*   **Cookies**: small files" splits into "*   **Cookies" and " small files";
            // dropping the six prefix characters and trimming leaves the term "Cookies" and the
            // text "small files".
            const QStringList parts = line.split(kTermSeparator);
            if (parts.size() == 2)
                blocks.append({ AgreementBlock::Term, parts[1].trimmed(), parts[0].mid(kTermPrefix.size()), {} });
        } else if (line.startsWith(kBulletPrefix)) {
            blocks.append({ AgreementBlock::Bullet, line.mid(kBulletPrefix.size()), {}, {} });
        } else {
            // A quick test that spares plain lines the pattern search. It may say yes to "] [", in
            // which case parseLinks() returns the line as one plain span.
            const bool hasLinks = line.contains(QLatin1Char('[')) && line.contains(QLatin1Char(']'));
            blocks.append({ AgreementBlock::Paragraph, line, {},
                hasLinks ? parseLinks(line) : QList<AgreementSpan> { { line, false } } });
        }
    }
    return blocks;
}

// "See [Terms] now" gives "See ", then "Terms" as a link, then " now". The brackets themselves are
// dropped, but an empty "[]" does not match and stays in the plain text.
QList<AgreementSpan> AgreementMarkup::parseLinks(const QString &line)
{
    static const QRegularExpression bracketed(QStringLiteral("\\[([^\\]]+)\\]"));
    QList<AgreementSpan> spans;
    qsizetype position = 0;
    for (const QRegularExpressionMatch &match : bracketed.globalMatch(line)) {
        // Skipped when a link opens the line or directly follows another, so no empty spans arise.
        if (match.capturedStart() > position)
            spans.append({ line.mid(position, match.capturedStart() - position), false });
        spans.append({ match.captured(1), true });
        position = match.capturedEnd();
    }
    if (position < line.size())
        spans.append({ line.mid(position), false });
    return spans;
}

QVariantList AgreementMarkup::toVariantList(const QList<AgreementBlock> &blocks, const QColor &accentColor)
{
    QVariantList list;
    list.reserve(blocks.size());
    for (const AgreementBlock &block : blocks) {
        QVariantMap map { { QStringLiteral("kind"), kindName(block.kind) }, { QStringLiteral("text"), block.text },
            { QStringLiteral("term"), block.term } };
        if (block.kind == AgreementBlock::Paragraph)
            map.insert(QStringLiteral("styledText"), styledText(block.spans, accentColor));
        else if (block.kind == AgreementBlock::Term)
            map.insert(QStringLiteral("richText"), termRichText(block, accentColor));
        list.append(map);
    }
    return list;
}
