#pragma once

#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

// Finding and driving the items of a real window by objectName, including the
// items of popups, which live in the window's overlay.
namespace QuickItems {

// The first object with the name in the window's visual tree or below one of its objects.
QObject *find(QQuickWindow *window, const QString &objectName);
QQuickItem *findItem(QQuickWindow *window, const QString &objectName);
// Every item with the name, in the order find() meets them.
QList<QQuickItem *> findItems(QQuickWindow *window, const QString &objectName);
// Whether the item and every item above it are visible.
bool isShown(QQuickItem *item);
// Whether the item is there, shown and enabled, so that click() presses it.
// Wait for this, then click once: a click inside a QTRY_ macro runs again
// each time the macro evaluates its condition.
bool canClick(QQuickWindow *window, const QString &objectName);
// A left click in the middle of the item; false when it is missing, hidden or disabled.
bool click(QQuickWindow *window, const QString &objectName);
QString text(QQuickWindow *window, const QString &objectName);

} // namespace QuickItems
