#pragma once

#include "providers/group_provider.h"
#include "support/channel_fixture.h"

#include <QSignalSpy>

// One device of the group tests: its own preferences, machine and channel
// (ChannelFixture) with the group client and the group holder on top of them,
// as the application assembles them. `machineId` tells devices apart.
struct GroupFixture : ChannelFixture
{
    explicit GroupFixture(const DevBackend &backend, const QString &machineId = QStringLiteral("machine-a"))
        : ChannelFixture(backend)
        , groupService(backend.apiBase(), preferences, platform)
        , holder(GroupService(backend.apiBase(), preferences, platform), preferences, service, manager,
              [this] { return now(); })
        , notifications(&holder, &GroupProvider::changed)
    {
        // Read when a call first derives the local device id, which comes later.
        platform.deviceFacts().machineId = machineId;
        platform.deviceFacts().computerName = machineId;
    }

    // The local device id that the group calls send as X-Device-Id.
    QString localDeviceId() { return awaitTask(auth.getOrCreateDeviceId()); }
    bool connect() { return awaitTask(service.connect()).ok(); }

    GroupService groupService;
    GroupProvider holder;
    QSignalSpy notifications;
};
