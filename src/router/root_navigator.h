#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

// The window's navigator as code outside the pages sees it: the place where
// dialogs open that must stay in front while the router changes pages. The
// window attaches it once it is built; until then it is not available.
class RootNavigator : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The navigator belongs to the application root")

public:
    using QObject::QObject;

    Q_INVOKABLE void attach(QQuickItem *host);
    bool isAvailable() const { return !m_host.isNull(); }

    // Creates the popup of a QML file of the application's module
    // ("widgets/ForceUpdateDialog.qml") over the window with the given
    // properties and opens it. The popup owns itself and goes when it closes.
    // Null, with a log line, when the navigator is not there yet or the file
    // cannot be built.
    QObject *openPopup(const QString &file, const QVariantMap &properties);

private:
    QPointer<QQuickItem> m_host;
};
