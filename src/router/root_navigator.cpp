/*
 * Builds popups from the application's QML resources over one host item, which also gives them its
 * engine and context, so attach has to come before the first openPopup.
 */
#include "router/root_navigator.h"

#include "config/debug_config.h"

#include <QMetaObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

void RootNavigator::attach(QQuickItem *host)
{
    m_host = host;
}

QObject *RootNavigator::openPopup(const QString &file, const QVariantMap &properties)
{
    QQmlEngine *engine = m_host ? qmlEngine(m_host) : nullptr;
    if (!engine) {
        DebugConfig::errorPrint(QStringLiteral("无法打开窗口，导航器尚未建立: ") + file);
        return nullptr;
    }
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Palimo/") + file));
    QVariantMap initial = properties;
    initial.insert(QStringLiteral("parent"), QVariant::fromValue(m_host.data()));
    QObject *popup = component.createWithInitialProperties(initial, qmlContext(m_host));
    if (!popup) {
        DebugConfig::errorPrint(
            QStringLiteral("无法打开窗口 ") + file + QStringLiteral(": ") + component.errorString());
        return nullptr;
    }
    popup->setParent(m_host);
    QQmlEngine::setObjectOwnership(popup, QQmlEngine::CppOwnership);
    // Signal and slot are matched by name at run time because the popup's type exists only in QML;
    // deleteLater waits until the popup has finished emitting closed().
    connect(popup, SIGNAL(closed()), popup, SLOT(deleteLater()));
    QMetaObject::invokeMethod(popup, "open");
    return popup;
}
