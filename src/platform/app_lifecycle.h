#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>

// Where the application stands in its life, in the terms the pages react to:
// in front and focused, shown without focus, out of sight, put in the
// background by the system, or about to end.
enum class AppLifecycleState { Resumed, Inactive, Hidden, Paused, Detached };

// Follows Qt's application state and the main window's visibility and writes
// one console line for every change of the lifecycle state.
class AppLifecycleObserver : public QObject
{
    Q_OBJECT

public:
    explicit AppLifecycleObserver(QObject *parent = nullptr);

    // Starts from Resumed, as a freshly shown window is; changes from then on are logged.
    void watch(QWindow *window);
    AppLifecycleState state() const { return m_state; }

    // A minimized or hidden window counts as hidden; a suspended application as paused.
    static AppLifecycleState stateFor(Qt::ApplicationState application, QWindow::Visibility window);
    static QString logLine(AppLifecycleState state);

signals:
    void stateChanged(AppLifecycleState state);

private:
    void update();
    void moveTo(AppLifecycleState state);

    QPointer<QWindow> m_window;
    AppLifecycleState m_state = AppLifecycleState::Resumed;
};
