#include "platform/app_lifecycle.h"

#include "utils/console.h"

#include <QGuiApplication>

AppLifecycleObserver::AppLifecycleObserver(QObject *parent)
    : QObject(parent)
{
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &AppLifecycleObserver::update);
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        moveTo(AppLifecycleState::paused);
        enter(AppLifecycleState::detached);
    });
}

void AppLifecycleObserver::watch(QWindow *window)
{
    if (m_window)
        disconnect(m_window, nullptr, this, nullptr);
    m_window = window;
    m_state = AppLifecycleState::resumed;
    if (window)
        connect(window, &QWindow::visibilityChanged, this, &AppLifecycleObserver::update);
}

AppLifecycleState AppLifecycleObserver::stateFor(Qt::ApplicationState application, QWindow::Visibility window)
{
    if (application == Qt::ApplicationSuspended || application == Qt::ApplicationHidden || window == QWindow::Minimized
        || window == QWindow::Hidden)
        return AppLifecycleState::paused;
    if (application == Qt::ApplicationInactive)
        return AppLifecycleState::inactive;
    return AppLifecycleState::resumed;
}

QString AppLifecycleObserver::logLine(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::resumed:
        return QStringLiteral("📱 应用从后台恢复");
    case AppLifecycleState::inactive:
        return QStringLiteral("📱 应用失去焦点");
    case AppLifecycleState::hidden:
        return QStringLiteral("📱 应用已隐藏");
    case AppLifecycleState::paused:
        return QStringLiteral("📱 应用进入后台");
    case AppLifecycleState::detached:
        return QStringLiteral("📱 应用即将终止");
    }
    return {};
}

void AppLifecycleObserver::update()
{
    if (m_state == AppLifecycleState::detached)
        return;
    const QWindow::Visibility visibility = m_window ? m_window->visibility() : QWindow::Windowed;
    moveTo(stateFor(QGuiApplication::applicationState(), visibility));
}

void AppLifecycleObserver::moveTo(AppLifecycleState target)
{
    while (m_state != target) {
        const int step = int(target) > int(m_state) ? 1 : -1;
        enter(AppLifecycleState(int(m_state) + step));
    }
}

void AppLifecycleObserver::enter(AppLifecycleState state)
{
    m_state = state;
    Console::line(logLine(state));
    emit stateChanged(state);
}
