#include "support/event_order.h"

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
    QSignalSpy frames(window, &QQuickWindow::frameSwapped);
    window->requestUpdate();
    return frames.wait(timeoutMs);
}

} // namespace EventOrder
