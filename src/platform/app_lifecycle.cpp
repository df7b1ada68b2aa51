#include "platform/app_lifecycle.h"

#include "utils/console.h"

#include <QGuiApplication>

AppLifecycleObserver::AppLifecycleObserver(QObject *parent)
    : QObject(parent)
{
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &AppLifecycleObserver::update);
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { moveTo(AppLifecycleState::Detached); });
}

void AppLifecycleObserver::watch(QWindow *window)
{
    if (m_window)
        disconnect(m_window, nullptr, this, nullptr);
    m_window = window;
    m_state = AppLifecycleState::Resumed;
    if (window)
        connect(window, &QWindow::visibilityChanged, this, &AppLifecycleObserver::update);
}

AppLifecycleState AppLifecycleObserver::stateFor(Qt::ApplicationState application, QWindow::Visibility window)
{
    if (application == Qt::ApplicationSuspended)
        return AppLifecycleState::Paused;
    if (application == Qt::ApplicationHidden || window == QWindow::Minimized || window == QWindow::Hidden)
        return AppLifecycleState::Hidden;
    if (application == Qt::ApplicationInactive)
        return AppLifecycleState::Inactive;
    return AppLifecycleState::Resumed;
}

QString AppLifecycleObserver::logLine(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::Resumed:
        return QStringLiteral("📱 应用从后台恢复");
    case AppLifecycleState::Inactive:
        return QStringLiteral("📱 应用失去焦点");
    case AppLifecycleState::Hidden:
        return QStringLiteral("📱 应用已隐藏");
    case AppLifecycleState::Paused:
        return QStringLiteral("📱 应用进入后台");
    case AppLifecycleState::Detached:
        return QStringLiteral("📱 应用即将终止");
    }
    return {};
}

void AppLifecycleObserver::update()
{
    if (m_state == AppLifecycleState::Detached)
        return;
    const QWindow::Visibility visibility = m_window ? m_window->visibility() : QWindow::Windowed;
    moveTo(stateFor(QGuiApplication::applicationState(), visibility));
}

void AppLifecycleObserver::moveTo(AppLifecycleState state)
{
    if (state == m_state)
        return;
    m_state = state;
    Console::line(logLine(state));
    emit stateChanged(state);
}
