#pragma once

#include "utils/url_utils.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

class UrlLauncher;

// A message text as rich text in which every link that UrlUtils finds is an
// anchor. The text is HTML-escaped, so markup from another device shows as
// written and loads nothing; each anchor's target is only the link's index
// into this object's own match list, and the address opened is taken from
// that list, never from the HTML.
struct LinkedText
{
    QString html;
    QList<UrlMatch> matches;

    static LinkedText build(const QString &text, const QColor &linkColor);
    // The match an anchor names, or null for anything that is not one of ours.
    const UrlMatch *matchForAnchor(const QString &anchor) const;
};

// The state behind widgets/ClickableText.qml: the text's rich form and the
// opening of a tapped link through UrlUtils.
class ClickableText : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QColor linkColor READ linkColor WRITE setLinkColor NOTIFY linkColorChanged)
    Q_PROPERTY(QString html READ html NOTIFY htmlChanged)
    Q_PROPERTY(bool hasLinks READ hasLinks NOTIFY htmlChanged)

public:
    explicit ClickableText(QObject *parent = nullptr);
    ClickableText(UrlLauncher &launcher, QObject *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    QColor linkColor() const { return m_linkColor; }
    void setLinkColor(const QColor &color);
    QString html() const { return m_linked.html; }
    bool hasLinks() const { return !m_linked.matches.isEmpty(); }

    // The normalised address of an anchor, empty when it is not one of ours.
    Q_INVOKABLE QString addressOf(const QString &anchor) const;
    // Opens the anchor's address; a failure is logged and goes no further.
    Q_INVOKABLE void openLink(const QString &anchor);
    // Finishes when the launcher has answered (openLink starts it).
    QCoro::Task<> open(QString anchor);

    // The launcher of links opened from the window; tests put a fake in.
    static void setWindowLauncher(UrlLauncher *launcher);

signals:
    void textChanged();
    void linkColorChanged();
    void htmlChanged();

private:
    void rebuild();
    UrlLauncher &launcher() const;

    UrlLauncher *m_launcher = nullptr;
    QString m_text;
    QColor m_linkColor { 0xEC, 0x44, 0x5A };
    LinkedText m_linked;
};
