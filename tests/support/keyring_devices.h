#pragma once

#include <QString>

class DevBackend;
class DrivenInstance;
class KeyringDaemon;

// The data folder of a driven instance: the key of its keyring entry.
QString dataDirOf(const DrivenInstance &instance);

// Registers the instance's device with the backend and keeps its session as
// this version does: the token in the keyring, the server record and the
// accepted terms in the preferences, so that the instance starts on its home
// window. With a group, the device is alone in it and the group is its
// current one. The token; empty when that failed.
QString seedRegisteredInKeyring(const DevBackend &backend, const KeyringDaemon &keyring, const DrivenInstance &instance,
    const QString &groupId = {});
