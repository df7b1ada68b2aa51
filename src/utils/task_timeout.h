#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <QCoroSignal>
#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

// What the waiters below listen for: the task has ended (or, for
// awaitUnlessStopped, the stop came first).
class TaskEnded : public QObject
{
    Q_OBJECT

signals:
    void ended();
};

// Waits for a task at most `timeout`; nullopt when the time ran out first.
// The task itself runs on to its end; its late result is dropped.
template<typename T>
QCoro::Task<std::optional<T>> awaitWithTimeout(QCoro::Task<T> task, std::chrono::milliseconds timeout)
{
    auto result = std::make_shared<std::optional<T>>();
    // The task may end after the waiter has gone.
    auto *ended = new TaskEnded;
    QPointer<TaskEnded> guard(ended);
    [](QCoro::Task<T> inner, std::shared_ptr<std::optional<T>> slot, QPointer<TaskEnded> signal) -> QCoro::Task<> {
        slot->emplace(co_await std::move(inner));
        if (signal)
            emit signal->ended();
    }(std::move(task), result, guard);

    if (!result->has_value())
        co_await qCoro(ended, &TaskEnded::ended, timeout);
    // The task may have ended just before the time ran out: its signal is
    // queued still, and would resume this waiter once more, after its end.
    QCoreApplication::removePostedEvents(ended, QEvent::MetaCall);
    ended->deleteLater();
    co_return *result;
}

// Waits for a task until `stop` is requested; false when the request came
// first (also when it came before the wait began). The task itself runs on
// to its end.
inline QCoro::Task<bool> awaitUnlessStopped(QCoro::Task<> task, std::stop_token stop)
{
    struct Race
    {
        bool done = false;
        bool stopped = false;
    };
    auto race = std::make_shared<Race>();
    race->stopped = stop.stop_requested();
    auto *ended = new TaskEnded;
    QPointer<TaskEnded> guard(ended);
    [](QCoro::Task<> inner, std::shared_ptr<Race> race, QPointer<TaskEnded> signal) -> QCoro::Task<> {
        co_await std::move(inner);
        race->done = true;
        if (signal && !race->stopped)
            emit signal->ended();
    }(std::move(task), race, guard);

    if (!race->done && !race->stopped) {
        // Told from the event loop, so that whoever asks to stop goes on first.
        const std::stop_callback onStop(stop, [race, guard] {
            if (race->done || !guard)
                return;
            race->stopped = true;
            QMetaObject::invokeMethod(guard.data(), &TaskEnded::ended, Qt::QueuedConnection);
        });
        co_await qCoro(ended, &TaskEnded::ended);
    }
    QCoreApplication::removePostedEvents(ended, QEvent::MetaCall);
    ended->deleteLater();
    co_return !race->stopped;
}
