/*
 * Prepares a driven instance as an already registered device: the backend knows the device, the
 * preferences database holds its record and accepted terms, and the token goes through
 * SessionTokenStore into the keyring. The folder from dataDirOf() ties these together, as it holds
 * the database and is also the key the token is looked up by.
 */
#include "support/keyring_devices.h"

#include "platform/secret_store.h"
#include "storage/preferences_store.h"
#include "storage/session_token_store.h"
#include "support/backend_devices.h"
#include "support/driven_instance.h"
#include "support/keyring_daemon.h"

#include <QCoroTask>
#include <QJsonDocument>
#include <QJsonObject>

QString dataDirOf(const DrivenInstance &instance)
{
    return instance.home() + QStringLiteral("/data/palimo");
}

QString seedRegisteredInKeyring(
    const DevBackend &backend, const KeyringDaemon &keyring, const DrivenInstance &instance, const QString &groupId)
{
    const BackendDevice device = registerBackendDevice(backend, instance.name());
    if (device.serverId.isEmpty())
        return {};
    PreferencesStore preferences(dataDirOf(instance) + QStringLiteral("/preferences.sqlite"));
    if (!groupId.isEmpty()) {
        putBackendGroup(backend, groupId, { device.serverId });
        preferences.setString(QStringLiteral("current_group_id"), groupId);
    }
    preferences.setString(QStringLiteral("server_device_data"),
        QString::fromUtf8(
            QJsonDocument(QJsonObject { { QStringLiteral("id"), device.serverId } }).toJson(QJsonDocument::Compact)));
    preferences.setBool(QStringLiteral("terms_accepted"), true);
    SessionTokenStore tokens(preferences, &SecretStore::desktop(), dataDirOf(instance));
    // A successful store is not enough: the token is read back through the daemon under the data
    // folder, so one kept elsewhere or under another key counts as a failure.
    if (!QCoro::waitFor(tokens.store(device.token))
        || keyring.storedSecrets().value(dataDirOf(instance)) != device.token)
        return {};
    return device.token;
}
