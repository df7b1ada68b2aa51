#pragma once

#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <chrono>

// When a waiting page's spinner rests. It turns for the first seconds of a
// wait, and again when a question that asks the person opens (the keyring's
// unlock prompt), then gives way to a still mark: a wait of minutes or hours
// stays plain to see, and a window that shows nothing new draws nothing (a
// spinner redrawn for as long as a keyring stays locked costs a display drawn
// in software cores of CPU).
class SpinnerRest : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // The wait that the spinner shows is on.
    Q_PROPERTY(bool waiting READ isWaiting WRITE setWaiting NOTIFY waitingChanged)
    // A question that asks the person is open; each one that opens turns the spinner again.
    Q_PROPERTY(bool asking READ isAsking WRITE setAsking NOTIFY askingChanged)
    // The wait has gone on past its first seconds: the spinner stands still, the still mark shows.
    Q_PROPERTY(bool resting READ isResting NOTIFY restingChanged)

public:
    // How long the spinner turns after a wait or a question begins.
    static constexpr std::chrono::milliseconds kTurning { 4000 };

    explicit SpinnerRest(QObject *parent = nullptr);

    bool isWaiting() const { return m_waiting; }
    void setWaiting(bool waiting);
    bool isAsking() const { return m_asking; }
    void setAsking(bool asking);
    bool isResting() const { return m_resting; }

signals:
    void waitingChanged();
    void askingChanged();
    void restingChanged();

private:
    void turnAgain();
    void setResting(bool resting);

    QTimer m_turning;
    bool m_waiting = false;
    bool m_asking = false;
    bool m_resting = false;
};
