/*
 * Reaches into the running application's window to show single QML files of its module. Pages go
 * through the window's navigator, called by way of a small QML helper object made for each call,
 * while createItem() bypasses the navigator and parents the item to the window's content item.
 */
#include "support/page_harness.h"

#include "router/my_app.h"
#include "support/quick_items.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QtTest>

namespace PageHarness {
namespace {
QUrl moduleFile(const QString &file)
{
    // For example, "screens/SettingsScreen.qml" gives qrc:/Palimo/screens/SettingsScreen.qml.
    return QUrl(QStringLiteral("qrc:/Palimo/") + file);
}

// The navigator's push and pop take JavaScript arguments, so they are called from QML.
QObject *navigatorCaller(MyApp &app)
{
    // Object.assign copies the page's properties over the root, so an "app" among them would
    // replace it.
    static const QByteArray source = R"(import QtQuick
QtObject {
    function push(view, url, app, properties) { return view.push(url, Object.assign({ app: app }, properties)) }
    function pop(view) { view.pop() }
})";
    QQmlComponent component(&app.engine());
    component.setData(source, QUrl());
    QObject *caller = component.create();
    if (!caller)
        qWarning() << component.errorString();
    // The object has no parent, and the callers hold it in a unique_ptr to delete it after the
    // call.
    return caller;
}
} // namespace

QQuickItem *pushPage(MyApp &app, const QString &file, const QVariantMap &properties)
{
    QQuickItem *navigator = QuickItems::findItem(app.window(), QStringLiteral("rootNavigator"));
    std::unique_ptr<QObject> caller(navigatorCaller(app));
    if (!navigator || !caller)
        return nullptr;
    QVariant page;
    // A QML function without type annotations takes and returns QVariant, so every argument is
    // wrapped in one; if the call fails, page stays invalid and the result is null.
    QMetaObject::invokeMethod(caller.get(), "push", Q_RETURN_ARG(QVariant, page),
        Q_ARG(QVariant, QVariant::fromValue(navigator)), Q_ARG(QVariant, moduleFile(file)),
        Q_ARG(QVariant, QVariant::fromValue(&app)), Q_ARG(QVariant, properties));
    return page.value<QQuickItem *>();
}

void popPage(MyApp &app)
{
    QQuickItem *navigator = QuickItems::findItem(app.window(), QStringLiteral("rootNavigator"));
    std::unique_ptr<QObject> caller(navigatorCaller(app));
    if (navigator && caller)
        QMetaObject::invokeMethod(caller.get(), "pop", Q_ARG(QVariant, QVariant::fromValue(navigator)));
}

QQuickItem *createItem(MyApp &app, const QString &file, const QVariantMap &properties)
{
    QQmlComponent component(&app.engine(), moduleFile(file));
    if (!component.isReady()) { // creating from a component with errors crashes
        qWarning() << component.errorString();
        return nullptr;
    }
    QVariantMap initial = properties;
    // Inserted after the copy, so it replaces a "parent" the caller passed. This is the visual
    // parent, which places the item but does not own it.
    initial.insert(QStringLiteral("parent"), QVariant::fromValue(app.window()->contentItem()));
    auto *item = qobject_cast<QQuickItem *>(component.createWithInitialProperties(initial));
    if (!item) {
        qWarning() << component.errorString();
        return nullptr;
    }
    // Keeps the engine's garbage collector from deleting the item while the test still holds it.
    QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
    item->setZ(1000);
    return item;
}

} // namespace PageHarness
