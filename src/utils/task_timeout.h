#pragma once

#include <QObject>
#include <QPointer>

#include <QCoroSignal>
#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

// Waits for a task at most `timeout`; nullopt when the time ran out first.
// The task itself runs on to its end; its late result is dropped.
template<typename T>
QCoro::Task<std::optional<T>> awaitWithTimeout(QCoro::Task<T> task, std::chrono::milliseconds timeout)
{
    auto result = std::make_shared<std::optional<T>>();
    // Deleting the token is the completion signal the waiter listens for.
    auto *token = new QObject;
    QPointer<QObject> guard(token);
    [](QCoro::Task<T> inner, std::shared_ptr<std::optional<T>> slot, QPointer<QObject> done) -> QCoro::Task<> {
        slot->emplace(co_await std::move(inner));
        if (done)
            done->deleteLater();
    }(std::move(task), result, guard);

    if (guard && !result->has_value())
        co_await qCoro(token, &QObject::destroyed, timeout);
    if (guard)
        guard->deleteLater();
    co_return *result;
}
