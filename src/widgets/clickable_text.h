#pragma once

#include "utils/url_utils.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

class NoticeCenter;
class UrlLauncher;

// A message text as rich text in which every link that UrlUtils finds is an
// anchor. The text is HTML-escaped, so markup from another device shows as
// written and loads nothing; each anchor's target is only the link's index
// into this object's own match list, and the address opened is taken from
// that list, never from the HTML.
struct LinkedText
{
    // The most of a text that is laid out: a longer one shows its beginning
    // and an ellipsis, so that a text of megabytes does not hold the window.
    static constexpr qsizetype kShownLength = 10000;

    QString html;
    QList<UrlMatch> matches;
    bool shortened = false;

    static LinkedText build(const QString &text, const QColor &linkColor);
    // The same, built once per text and colour while a list shows it again and again.
    static LinkedText cached(const QString &text, const QColor &linkColor);
    // The match an anchor names, or null for anything that is not one of ours.
    const UrlMatch *matchForAnchor(const QString &anchor) const;
};

// The state behind widgets/ClickableTextWidget.qml: the text's rich form and
// the opening of a tapped link through UrlOpener. Declared in QML, it builds
// the rich form once its text and colour are both set.
class ClickableText : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QColor linkColor READ linkColor WRITE setLinkColor NOTIFY linkColorChanged)
    Q_PROPERTY(QString html READ html NOTIFY htmlChanged)
    Q_PROPERTY(bool hasLinks READ hasLinks NOTIFY htmlChanged)
    // Only the beginning of the text is shown (LinkedText::kShownLength).
    Q_PROPERTY(bool shortened READ shortened NOTIFY htmlChanged)

public:
    explicit ClickableText(QObject *parent = nullptr);
    ClickableText(UrlLauncher &launcher, QObject *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    QColor linkColor() const { return m_linkColor; }
    void setLinkColor(const QColor &color);
    QString html() const { return m_linked.html; }
    bool hasLinks() const { return !m_linked.matches.isEmpty(); }
    bool shortened() const { return m_linked.shortened; }

    // Puts the whole text on the clipboard, also the part a shortened text does not show.
    Q_INVOKABLE void copyWholeText() const;

    // The normalised address of an anchor, empty when it is not one of ours.
    Q_INVOKABLE QString addressOf(const QString &anchor) const;
    // Opens the anchor's address; an address that nothing opened is told
    // through `notices` (when given) and logged.
    Q_INVOKABLE void openLink(const QString &anchor, NoticeCenter *notices = nullptr);
    // Finishes when the launcher has answered (openLink starts it).
    QCoro::Task<> open(QString anchor, NoticeCenter *notices = nullptr);

    // The launcher of links opened from the window; tests put a fake in.
    static void setWindowLauncher(UrlLauncher *launcher);

signals:
    void textChanged();
    void linkColorChanged();
    void htmlChanged();

private:
    void classBegin() override { m_declaring = true; }
    void componentComplete() override;

    void rebuild();
    UrlLauncher &launcher() const;

    UrlLauncher *m_launcher = nullptr;
    QString m_text;
    QColor m_linkColor { 0xEC, 0x44, 0x5A };
    LinkedText m_linked;
    bool m_declaring = false;
};
