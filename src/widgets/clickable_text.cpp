#include "widgets/clickable_text.h"

#include "platform/url_launcher.h"
#include "utils/console.h"

#include <QCoroTask>

namespace {
UrlLauncher *windowLauncher = nullptr;

QString escaped(QStringView text)
{
    return text.toString().toHtmlEscaped();
}
} // namespace

LinkedText LinkedText::build(const QString &text, const QColor &linkColor)
{
    LinkedText linked;
    linked.matches = UrlUtils::findUrls(text);
    // pre-wrap keeps the text's own spaces and line breaks.
    QString html = QStringLiteral("<span style=\"white-space: pre-wrap;\">");
    const QString linkStyle = QStringLiteral("color: %1; text-decoration: underline; font-weight: 500;")
                                  .arg(linkColor.name(QColor::HexRgb));
    qsizetype end = 0;
    for (qsizetype index = 0; index < linked.matches.size(); ++index) {
        const UrlMatch &match = linked.matches.at(index);
        if (end < match.start)
            html += escaped(QStringView(text).mid(end, match.start - end));
        html += QStringLiteral("<a href=\"%1\" style=\"%2\">").arg(index).arg(linkStyle) + escaped(match.originalText)
            + QStringLiteral("</a>");
        end = match.end;
    }
    if (end < text.size())
        html += escaped(QStringView(text).mid(end));
    html += QStringLiteral("</span>");
    linked.html = html;
    return linked;
}

const UrlMatch *LinkedText::matchForAnchor(const QString &anchor) const
{
    bool number = false;
    const int index = anchor.toInt(&number);
    if (!number || index < 0 || index >= matches.size() || QString::number(index) != anchor)
        return nullptr;
    return &matches.at(index);
}

ClickableText::ClickableText(QObject *parent)
    : QObject(parent)
{
    rebuild();
}

ClickableText::ClickableText(UrlLauncher &launcher, QObject *parent)
    : QObject(parent)
    , m_launcher(&launcher)
{
    rebuild();
}

void ClickableText::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    emit textChanged();
    rebuild();
}

void ClickableText::setLinkColor(const QColor &color)
{
    if (color == m_linkColor)
        return;
    m_linkColor = color;
    emit linkColorChanged();
    rebuild();
}

void ClickableText::rebuild()
{
    m_linked = LinkedText::build(m_text, m_linkColor);
    emit htmlChanged();
}

QString ClickableText::addressOf(const QString &anchor) const
{
    const UrlMatch *match = m_linked.matchForAnchor(anchor);
    return match ? match->url : QString();
}

void ClickableText::openLink(const QString &anchor)
{
    open(anchor);
}

QCoro::Task<> ClickableText::open(QString anchor)
{
    const QString address = addressOf(anchor);
    if (address.isEmpty()) {
        Console::line(QStringLiteral("URL点击处理失败: 未知链接 ") + anchor);
        co_return;
    }
    UrlLauncher &opener = launcher();
    // The result is not shown: the helper logs what it did.
    co_await UrlUtils::openUrl(address, opener);
}

void ClickableText::setWindowLauncher(UrlLauncher *launcher)
{
    windowLauncher = launcher;
}

UrlLauncher &ClickableText::launcher() const
{
    if (m_launcher)
        return *m_launcher;
    return windowLauncher ? *windowLauncher : UrlLauncher::instance();
}
