/*
 * Lets a spinner turn for a limited time and then rest. A single-shot timer does the counting: the
 * start of a wait, or a question opening during one, restarts it, and the end of the wait stops
 * it.
 */
#include "widgets/spinner_rest.h"

#include "config/delay_scale.h"

SpinnerRest::SpinnerRest(QObject *parent)
    : QObject(parent)
{
    m_turning.setSingleShot(true);
    connect(&m_turning, &QTimer::timeout, this, [this] { setResting(m_waiting); });
}

void SpinnerRest::setWaiting(bool waiting)
{
    if (m_waiting == waiting)
        return;
    m_waiting = waiting;
    emit waitingChanged();
    if (waiting) {
        turnAgain();
    } else {
        m_turning.stop();
        setResting(false);
    }
}

void SpinnerRest::setAsking(bool asking)
{
    if (m_asking == asking)
        return;
    m_asking = asking;
    emit askingChanged();
    if (asking && m_waiting)
        turnAgain();
}

void SpinnerRest::turnAgain()
{
    setResting(false);
    // Starting a running timer begins its time afresh: at an unscaled 4 s, a question opened 3 s
    // into a wait keeps the spinner turning until 7 s.
    m_turning.start(DelayScale::scaled(kTurning));
}

void SpinnerRest::setResting(bool resting)
{
    if (m_resting == resting)
        return;
    m_resting = resting;
    emit restingChanged();
}
