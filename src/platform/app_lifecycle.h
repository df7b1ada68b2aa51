#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>

// Where the application stands in its life, in the terms the pages and the
// session react to: in front and focused, shown without focus, out of sight,
// in the background, or about to end.
enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

// Follows Qt's application state and the main window's visibility. A change
// passes through the states in between (resumed, inactive, hidden, paused),
// one console line and one signal each, so every observer sees the same
// ladder whatever jump the platform reports: a minimised window goes
// inactive, hidden, then paused.
class AppLifecycleObserver : public QObject
{
    Q_OBJECT

public:
    explicit AppLifecycleObserver(QObject *parent = nullptr);

    // Starts from resumed, as a freshly shown window is; changes from then on are logged.
    void watch(QWindow *window);
    AppLifecycleState state() const { return m_state; }

    // A minimised or hidden window, like a hidden or suspended application, is in the background.
    static AppLifecycleState stateFor(Qt::ApplicationState application, QWindow::Visibility window);
    static QString logLine(AppLifecycleState state);

signals:
    void stateChanged(AppLifecycleState state);

private:
    void update();
    void moveTo(AppLifecycleState target);
    void enter(AppLifecycleState state);

    QPointer<QWindow> m_window;
    AppLifecycleState m_state = AppLifecycleState::resumed;
};
