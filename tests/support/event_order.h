#pragma once

#include <QQuickWindow>

#include <chrono>

// Waits that end on an event of the test's own, queued behind the events a
// check is about: the thread runs both in a known order, so whatever was due
// before has run when the wait ends, however busy the machine.
namespace EventOrder {

// Runs the event loop until a call queued now has run. Posted calls run in the
// order they were posted, so every one queued before (a stream's delivery, a
// queued signal, a zero-length timer) has run too.
void runQueuedCalls();

// Runs the event loop until a timer of `delay`, started now, has fired. A thread
// fires its due timers in the order of their deadlines, so every timer started
// before with no longer a delay has fired too. The margin covers the 5 % by which
// a coarse timer may move; delays of 20 s or more, which Qt rounds to whole
// seconds, are not covered.
void waitPastTimers(std::chrono::milliseconds delay);

// Asks the window for a frame and waits until it has been drawn: what the items
// were asked before (a queued jump, a layout, a polish) is in that frame.
bool waitForFrame(QQuickWindow *window, int timeoutMs = 20000);

} // namespace EventOrder
