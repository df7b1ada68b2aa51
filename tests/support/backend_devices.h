#pragma once

#include "storage/preferences_store.h"
#include "support/dev_backend.h"

#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A device registered with the local backend, with a preferences store of its
// own that holds its session as the device registration stores it.
struct BackendDevice
{
    QString serverId;
    QString token;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<PreferencesStore> preferences;
};

// Registers a device by its local id; an empty serverId means it failed.
BackendDevice registerBackendDevice(const DevBackend &backend, const QString &localId);
// Registers the device under test ("local-me") and a peer ("local-peer"),
// both in the group `groupId`; false when the backend refused.
bool registerPeersInGroup(const DevBackend &backend, const QString &groupId, BackendDevice &me, BackendDevice &peer);
// Creates (or replaces) a group of the given devices in the backend's state.
void putBackendGroup(const DevBackend &backend, const QString &groupId, const QStringList &deviceIds);
// The message records the backend keeps, by id.
QJsonObject backendMessages(const DevBackend &backend);
// A request of a registered device to the backend; the reply body.
QByteArray backendFetch(
    const DevBackend &backend, const BackendDevice &device, const QString &path, int *status = nullptr);
