#pragma once

#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QVariantMap>

class MyApp;

// Puts components of the application's module into the real window, as the
// pages that will use them do: a page pushed onto the window's navigator, or
// an item placed in the window.
namespace PageHarness {

// Pushes the page of a QML file of the module ("screens/SettingsScreen.qml")
// with the root as its "app" and the other properties; the page, or null.
QQuickItem *pushPage(MyApp &app, const QString &file, const QVariantMap &properties = {});
// Pops the navigator's top page, which the navigator then destroys.
void popPage(MyApp &app);
// Builds an item of a QML file of the module in the window, above the pages,
// with these properties; the caller owns it.
QQuickItem *createItem(MyApp &app, const QString &file, const QVariantMap &properties);

} // namespace PageHarness
