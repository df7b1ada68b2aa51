/*
 * Finds objects of a window by objectName and clicks them or reads their text. The lookups run on
 * one breadth-first walk, visit(), whose callback decides whether to stop at a match or go on. No
 * result is kept between calls, so each call sees the window as it is then.
 */
#include "support/quick_items.h"

#include <QQueue>
#include <QSet>
#include <QTest>

#include <functional>

namespace QuickItems {

namespace {
// Visits the window's objects breadth first until `done` answers true for one.
void visit(QQuickWindow *window, const std::function<bool(QObject *)> &done)
{
    QQueue<QObject *> pending;
    // The root item holds the pages and the overlay with the popups' items;
    // the window's own children hold the popups themselves.
    pending.enqueue(window->contentItem());
    pending.enqueue(window);
    // An object can be both a QObject child and a visual child, so it may be queued twice; the set
    // lets `done` see it once and keeps the walk finite.
    QSet<QObject *> seen;
    while (!pending.isEmpty()) {
        QObject *object = pending.dequeue();
        if (!object || seen.contains(object))
            continue;
        seen.insert(object);
        if (done(object))
            return;
        for (QObject *child : object->children())
            pending.enqueue(child);
        if (auto *item = qobject_cast<QQuickItem *>(object)) {
            for (QQuickItem *child : item->childItems())
                pending.enqueue(child);
        }
    }
}
} // namespace

QObject *find(QQuickWindow *window, const QString &objectName)
{
    QObject *found = nullptr;
    visit(window, [&](QObject *object) {
        if (object->objectName() == objectName)
            found = object;
        return found != nullptr;
    });
    return found;
}

QQuickItem *findItem(QQuickWindow *window, const QString &objectName)
{
    // Null also when the first object with the name is not an item, such as a popup; findItems()
    // passes over those.
    return qobject_cast<QQuickItem *>(find(window, objectName));
}

QList<QQuickItem *> findItems(QQuickWindow *window, const QString &objectName)
{
    QList<QQuickItem *> found;
    visit(window, [&](QObject *object) {
        if (auto *item = qobject_cast<QQuickItem *>(object); item && object->objectName() == objectName)
            found.append(item);
        // Never done, so the walk covers the whole window.
        return false;
    });
    return found;
}

bool isShown(QQuickItem *item)
{
    // An opacity of 0 on a parent hides its children while their own isVisible() stays true, hence
    // the climb.
    for (QQuickItem *at = item; at; at = at->parentItem()) {
        if (!at->isVisible() || at->opacity() == 0)
            return false;
    }
    return item != nullptr;
}

bool canClick(QQuickWindow *window, const QString &objectName)
{
    QQuickItem *item = findItem(window, objectName);
    // isShown() is false for null, which guards the call to isEnabled().
    return isShown(item) && item->isEnabled();
}

bool click(QQuickWindow *window, const QString &objectName)
{
    if (!canClick(window, objectName))
        return false;
    QQuickItem *item = findItem(window, objectName);
    // An item of 100 by 40 with its corner at (20, 10) in the scene is pressed at (70, 30).
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return true;
}

QString text(QQuickWindow *window, const QString &objectName)
{
    QObject *object = find(window, objectName);
    // The placeholder makes a failed comparison name the object that was not found.
    return object ? object->property("text").toString() : QStringLiteral("<no %1>").arg(objectName);
}

} // namespace QuickItems
