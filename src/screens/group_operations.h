#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

class GroupProvider;

// The group holder's operations as the group management page uses them. Each
// answers whether the backend accepted the change; errorText is the holder's
// text of the last failure (empty when it has none). The application binds
// them to the group holder; tests give their own.
struct GroupOperations
{
    std::function<QCoro::Task<std::optional<QJsonObject>>(QString groupId)> getGroupDetails;
    std::function<QCoro::Task<std::optional<QJsonArray>>(QString groupId)> getGroupMembers;
    std::function<QCoro::Task<bool>(QString groupId, QString deviceId)> removeDevice;
    std::function<QCoro::Task<bool>(QString groupId)> leaveGroup;
    std::function<QCoro::Task<bool>(QString groupId, QString newName)> renameGroup;
    std::function<QCoro::Task<bool>(QString newName)> renameDevice;
    std::function<QString()> errorText;

    // The operations of the application's group holder; once the holder is
    // gone each answers none or false.
    static GroupOperations of(GroupProvider *groups);
};
