#pragma once

#include <QCoroTask>

#include <optional>
#include <utility>

// QCoro::waitFor for results that have no default value (RestResult).
template<typename T> T awaitTask(QCoro::Task<T> task)
{
    std::optional<T> result;
    QCoro::waitFor([&]() -> QCoro::Task<> { result.emplace(co_await std::move(task)); }());
    return std::move(*result);
}
