#pragma once

#include <QString>

#include <QCoroTask>

#include <functional>

// The group holder's join as the join pages use it: the join itself, true
// when the device joined, and the holder's text of the last failure (empty
// when it has none). The application binds it to the group holder; tests give
// their own.
struct GroupJoin
{
    std::function<QCoro::Task<bool>(QString)> join;
    std::function<QString()> errorText;

    explicit operator bool() const { return bool(join); }
};
