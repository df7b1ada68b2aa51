#pragma once

#include <QString>

#include <QCoroTask>

#include <functional>

class GroupProvider;

// The group holder's join as the join pages use it: the join itself, true
// when the device joined, and the holder's text of the last failure (empty
// when it has none). The application binds it to the group holder; tests give
// their own.
struct GroupJoin
{
    std::function<QCoro::Task<bool>(QString)> join;
    std::function<QString()> errorText;

    explicit operator bool() const { return bool(join); }

    // The join of the application's group holder; once the holder is gone it refuses.
    static GroupJoin of(GroupProvider *groups);
};
