/*
 * Binds joining to a group holder through a weak pointer, so a call after its destruction answers
 * false or an empty text.
 */
#include "screens/group_join.h"

#include "providers/group_provider.h"

#include <QPointer>

namespace {
QCoro::Task<bool> refused()
{
    co_return false;
}
} // namespace

GroupJoin GroupJoin::of(GroupProvider *groups)
{
    QPointer<GroupProvider> holder(groups);
    return { [holder](QString code) { return holder ? holder->joinGroup(std::move(code)) : refused(); },
        [holder] { return holder && holder->error() ? holder->error()->shown() : QString(); } };
}
