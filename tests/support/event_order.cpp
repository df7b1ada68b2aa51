#include "support/event_order.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>

namespace EventOrder {

void runQueuedCalls()
{
    QEventLoop loop;
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    loop.exec();
}

void waitPastTimers(std::chrono::milliseconds delay)
{
    QEventLoop loop;
    QTimer::singleShot(delay + delay / 20 + std::chrono::milliseconds(1), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

bool waitForFrame(QQuickWindow *window, int timeoutMs)
{
    // On a busy machine a request now and then draws no frame (seen with the
    // software render loop, the window exposed and visible): the window is
    // asked again each second until one is drawn.
    constexpr int kAskAgainMs = 1000;
    QSignalSpy frames(window, &QQuickWindow::frameSwapped);
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < timeoutMs) {
        window->update();
        if (frames.wait(std::min<qint64>(kAskAgainMs, timeoutMs - waited.elapsed())))
            return true;
    }
    return false;
}

} // namespace EventOrder
