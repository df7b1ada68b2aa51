#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>

// The application's lifecycle as the pages and the session see it.
enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

// Derives the lifecycle from Qt's application state and the main window's
// visibility: focused is resumed, unfocused inactive, minimised or hidden
// paused, quitting detached. A change passes through the states in between
// (resumed, inactive, hidden, paused), one signal each, so every observer
// sees the same ladder whatever jump the platform reports.
class AppLifecycleObserver : public QObject
{
    Q_OBJECT

public:
    explicit AppLifecycleObserver(QObject *parent = nullptr);

    void setWindow(QWindow *window);
    AppLifecycleState state() const { return m_state; }

signals:
    void stateChanged(AppLifecycleState state);

private:
    void update();
    void moveTo(AppLifecycleState target);

    QPointer<QWindow> m_window;
    AppLifecycleState m_state = AppLifecycleState::resumed;
    QMetaObject::Connection m_windowConnection;
};
