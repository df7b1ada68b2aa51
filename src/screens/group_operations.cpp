/*
 * Binds each operation to a group holder through its own weak pointer, so the set can be copied
 * and kept longer than the holder lives.
 */
#include "screens/group_operations.h"

#include "providers/group_provider.h"

#include <QPointer>

namespace {
// The task finishes at once with an empty T, so a caller awaits it like a real request: nullopt
// for the records, false for the changes.
template<typename T> QCoro::Task<T> nothing()
{
    co_return T {};
}
} // namespace

GroupOperations GroupOperations::of(GroupProvider *groups)
{
    QPointer<GroupProvider> holder(groups);
    GroupOperations operations;
    operations.getGroupDetails = [holder](QString groupId) {
        return holder ? holder->getGroupDetails(std::move(groupId)) : nothing<std::optional<QJsonObject>>();
    };
    operations.getGroupMembers = [holder](QString groupId) {
        return holder ? holder->getGroupMembers(std::move(groupId)) : nothing<std::optional<QJsonArray>>();
    };
    operations.removeDevice = [holder](QString groupId, QString deviceId) {
        return holder ? holder->removeDevice(std::move(groupId), std::move(deviceId)) : nothing<bool>();
    };
    operations.leaveGroup
        = [holder](QString groupId) { return holder ? holder->leaveGroup(std::move(groupId)) : nothing<bool>(); };
    operations.renameGroup = [holder](QString groupId, QString newName) {
        return holder ? holder->renameGroup(std::move(groupId), std::move(newName)) : nothing<bool>();
    };
    operations.renameDevice
        = [holder](QString newName) { return holder ? holder->renameDevice(std::move(newName)) : nothing<bool>(); };
    // The text is read at the time of the call; a holder without an error gives the empty text, as
    // a missing holder does.
    operations.errorText = [holder] { return holder && holder->error() ? holder->error()->shown() : QString(); };
    return operations;
}
