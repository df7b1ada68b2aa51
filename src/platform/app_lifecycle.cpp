/*
 * Merges application focus, window visibility and quitting into one state. Each change calls
 * update(), which picks a target from the current values, and moveTo() walks there, emitting a
 * signal per step. Once detached, the state no longer changes.
 */
#include "platform/app_lifecycle.h"

#include <QGuiApplication>

AppLifecycleObserver::AppLifecycleObserver(QObject *parent)
    : QObject(parent)
{
    if (auto *app = qGuiApp) {
        connect(app, &QGuiApplication::applicationStateChanged, this, &AppLifecycleObserver::update);
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            moveTo(AppLifecycleState::paused);
            m_state = AppLifecycleState::detached;
            emit stateChanged(m_state);
        });
    }
}

void AppLifecycleObserver::setWindow(QWindow *window)
{
    // Without this, a replaced window would go on triggering updates. A window that is not shown
    // yet counts as Hidden, so setting it moves the state to paused.
    disconnect(m_windowConnection);
    m_window = window;
    if (window)
        m_windowConnection = connect(window, &QWindow::visibilityChanged, this, &AppLifecycleObserver::update);
    update();
}

void AppLifecycleObserver::update()
{
    if (m_state == AppLifecycleState::detached)
        return;
    const bool windowGone
        = m_window && (m_window->visibility() == QWindow::Minimized || m_window->visibility() == QWindow::Hidden);
    if (windowGone)
        moveTo(AppLifecycleState::paused);
    else if (QGuiApplication::applicationState() == Qt::ApplicationActive)
        moveTo(AppLifecycleState::resumed);
    else
        moveTo(AppLifecycleState::inactive);
}

// Relies on the order of the enum values: resumed to paused emits inactive, hidden, paused.
void AppLifecycleObserver::moveTo(AppLifecycleState target)
{
    while (m_state != target) {
        const int step = int(target) > int(m_state) ? 1 : -1;
        m_state = AppLifecycleState(int(m_state) + step);
        emit stateChanged(m_state);
    }
}
