// A message text with its links as anchors, and the opening of a tapped link.
#include "widgets/clickable_text.h"

#include "l10n/l10n.h"
#include "platform/url_launcher.h"
#include "platform/url_opener.h"
#include "utils/console.h"
#include "widgets/notice_center.h"

#include <QCache>
#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include <QCoroTask>

namespace {
// The launcher used by texts that were not given their own. It is not owned here: whoever sets it
// must clear it with nullptr before destroying it.
UrlLauncher *windowLauncher = nullptr;

// Texts of the bubbles a list builds again as it scrolls, weighed by their
// rich form's length.
constexpr qsizetype kCachedCharacters = 4 * 1024 * 1024;

QString escaped(QStringView text)
{
    return text.toString().toHtmlEscaped();
}

// The beginning of a text that is laid out, never splitting a surrogate pair.
QString shownPart(const QString &text)
{
    if (text.size() <= LinkedText::kShownLength)
        return text;
    qsizetype length = LinkedText::kShownLength;
    // If the last kept unit is the first half of a pair, the cut moves back by one and the whole
    // character is left out.
    if (text.at(length - 1).isHighSurrogate())
        --length;
    return text.left(length);
}
} // namespace

LinkedText LinkedText::build(const QString &whole, const QColor &linkColor)
{
    LinkedText linked;
    const QString text = shownPart(whole);
    linked.shortened = text.size() < whole.size();
    // Searched in the shown part, not the whole text, so the match offsets can be used on "text"
    // below.
    linked.matches = UrlUtils::findUrls(text);
    // pre-wrap keeps the text's own spaces and line breaks.
    QString html = QStringLiteral("<span style=\"white-space: pre-wrap;\">");
    const QString linkStyle = QStringLiteral("color: %1; text-decoration: underline; font-weight: 500;")
                                  .arg(linkColor.name(QColor::HexRgb));
    // End of the last link written so far. Each round first adds the plain text between it and the
    // next link, which works because the matches are in order and do not overlap.
    qsizetype end = 0;
    for (qsizetype index = 0; index < linked.matches.size(); ++index) {
        const UrlMatch &match = linked.matches.at(index);
        if (end < match.start)
            html += escaped(QStringView(text).mid(end, match.start - end));
        // The anchor carries the link's index, not its address; matchForAnchor() leads back from
        // it to the match. The address therefore never passes through the markup.
        html += QStringLiteral("<a href=\"%1\" style=\"%2\">").arg(index).arg(linkStyle) + escaped(match.originalText)
            + QStringLiteral("</a>");
        end = match.end;
    }
    if (end < text.size())
        html += escaped(QStringView(text).mid(end));
    if (linked.shortened)
        html += QChar(0x2026);
    html += QStringLiteral("</span>");
    linked.html = html;
    return linked;
}

LinkedText LinkedText::cached(const QString &text, const QColor &linkColor)
{
    // The rich form depends on the shown part, the colour and whether more follows.
    using Key = std::pair<QString, std::pair<QRgb, bool>>;
    // One cache serves all callers and has no lock, so calls belong on a single thread. Long texts
    // weigh more, so a few of them can push out many short ones.
    static QCache<Key, LinkedText> cache(kCachedCharacters);
    const QString shown = shownPart(text);
    const Key key { shown, { linkColor.rgba(), shown.size() < text.size() } };
    if (const LinkedText *known = cache.object(key))
        return *known;
    auto *built = new LinkedText(build(text, linkColor));
    // Copied before insert(), which takes ownership and deletes the object at once if it weighs
    // more than the whole cache may hold.
    const LinkedText copy = *built;
    cache.insert(key, built, std::max<qsizetype>(1, built->html.size()));
    return copy;
}

const UrlMatch *LinkedText::matchForAnchor(const QString &anchor) const
{
    bool number = false;
    const int index = anchor.toInt(&number);
    // toInt() also accepts spellings such as "+1" or "01". Comparing with the number written back
    // lets through only what build() wrote. The returned pointer lasts no longer than this
    // object's match list.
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

void ClickableText::componentComplete()
{
    // rebuild() does nothing while this flag is set, so text and colour assigned during
    // declaration cost one build here instead of one each.
    m_declaring = false;
    rebuild();
}

void ClickableText::rebuild()
{
    if (m_declaring)
        return;
    // The links are replaced together with the html, so the indexes in the anchors fit the matches
    // they are looked up in.
    m_linked = LinkedText::cached(m_text, m_linkColor);
    emit htmlChanged();
}

void ClickableText::copyWholeText() const
{
    // The full text, even where the display was shortened.
    QGuiApplication::clipboard()->setText(m_text);
}

QString ClickableText::addressOf(const QString &anchor) const
{
    const UrlMatch *match = m_linked.matchForAnchor(anchor);
    return match ? match->url : QString();
}

void ClickableText::openLink(const QString &anchor, NoticeCenter *notices)
{
    // The returned task is dropped on purpose: the coroutine runs on by itself and reports a
    // failure through the notices.
    open(anchor, notices);
}

// The anchor is taken by value because the coroutine can outlive the caller's string.
QCoro::Task<> ClickableText::open(QString anchor, NoticeCenter *notices)
{
    // Looked up before the wait, so a text that changes meanwhile does not alter which address is
    // opened.
    const QString address = addressOf(anchor);
    if (address.isEmpty()) {
        Console::line(QStringLiteral("URL点击处理失败: 未知链接 ") + anchor);
        co_return;
    }
    // The window may close while the link is being opened; the guarded pointer then turns null and
    // no notice is shown. The code after the wait uses no member of this object either.
    QPointer<NoticeCenter> window(notices);
    UrlLauncher &opener = launcher();
    // The helper logs each attempt; a link that nothing opened is told.
    const bool opened = co_await UrlOpener::openUrl(address, opener);
    if (!opened && window)
        window->showError(L10n::instance().texts()->cannotOpenLink());
}

void ClickableText::setWindowLauncher(UrlLauncher *launcher)
{
    windowLauncher = launcher;
}

UrlLauncher &ClickableText::launcher() const
{
    // The object's own launcher comes first, then the window's, then the shared instance.
    if (m_launcher)
        return *m_launcher;
    return windowLauncher ? *windowLauncher : UrlLauncher::instance();
}
