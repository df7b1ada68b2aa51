/*
 * Sets up devices and groups on the local backend with requests that block until they are
 * answered. registerBackendDevice() obtains an id and a token; the id goes into putBackendGroup(),
 * the token into backendFetch() as the bearer credential. Groups and messages are reached through
 * the backend's /state document instead of a call per record.
 */
#include "support/backend_devices.h"

#include "net/http_client.h"

#include <QCoroTask>
#include <QJsonDocument>

BackendDevice registerBackendDevice(const DevBackend &backend, const QString &localId)
{
    BackendDevice device;
    // The preferences file lies in this temporary folder, which QTemporaryDir deletes on
    // destruction, so the device owns both and the folder lasts as long as the store is in use.
    device.dir = std::make_unique<QTemporaryDir>();
    device.preferences = std::make_unique<PreferencesStore>(device.dir->filePath(QStringLiteral("prefs.sqlite")));

    HttpRequest request;
    request.method = "POST";
    request.url = backend.apiBase().toString() + QStringLiteral("/device-auth/register");
    request.headers = { { "Content-Type", "application/json" } };
    request.body
        = QJsonDocument(QJsonObject { { QStringLiteral("deviceId"), localId }, { QStringLiteral("name"), localId } })
              .toJson(QJsonDocument::Compact);
    request.timeout = DevBackend::testRequestLimit();
    const HttpResponse response = QCoro::waitFor(HttpClient().send(std::move(request)));
    const QJsonObject reply = response.json.object();
    const QJsonObject record = reply.value(QStringLiteral("device")).toObject();
    // A reply that is not JSON, or has no device object, gives an empty record and counts as a
    // failure even when the status is a success. The device returned then has a folder and a store
    // but no serverId, which is what registerPeersInGroup() tests.
    if (!response.ok() || record.isEmpty()) {
        qWarning("registering %s failed: %s", qPrintable(localId), qPrintable(response.errorText));
        return device;
    }
    device.serverId = record.value(QStringLiteral("id")).toString();
    device.token = reply.value(QStringLiteral("token")).toString();
    device.preferences->setString(QStringLiteral("auth_token"), device.token);
    device.preferences->setString(
        QStringLiteral("server_device_data"), QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
    return device;
}

bool registerPeersInGroup(const DevBackend &backend, const QString &groupId, BackendDevice &me, BackendDevice &peer)
{
    me = registerBackendDevice(backend, QStringLiteral("local-me"));
    peer = registerBackendDevice(backend, QStringLiteral("local-peer"));
    if (me.serverId.isEmpty() || peer.serverId.isEmpty())
        return false;
    // The group refers to ids the backend assigned, so both registrations must have succeeded
    // before it is written.
    putBackendGroup(backend, groupId, { me.serverId, peer.serverId });
    return true;
}

void putBackendGroup(const DevBackend &backend, const QString &groupId, const QStringList &deviceIds)
{
    // The fetched state is posted back with one group changed, so the other groups stay in it.
    // Whatever the backend changes between the two calls is absent from what is posted.
    QJsonObject state = backend.get(QStringLiteral("/state")).toObject();
    QJsonObject groups = state.value(QStringLiteral("groups")).toObject();
    groups.insert(groupId,
        QJsonObject { { QStringLiteral("id"), groupId }, { QStringLiteral("name"), QStringLiteral("Group ") + groupId },
            { QStringLiteral("ownerId"), deviceIds.value(0) },
            { QStringLiteral("deviceIds"), QJsonArray::fromStringList(deviceIds) } });
    state.insert(QStringLiteral("groups"), groups);
    backend.post(QStringLiteral("/state"), state);
}

QJsonObject backendMessages(const DevBackend &backend)
{
    return backend.get(QStringLiteral("/state")).toObject().value(QStringLiteral("messages")).toObject();
}

QByteArray backendFetch(const DevBackend &backend, const BackendDevice &device, const QString &path, int *status)
{
    HttpRequest request;
    // The path follows the server root, not apiBase(), with no separator added.
    request.url = backend.serverRoot().toString() + path;
    request.headers = { { "Authorization", "Bearer " + device.token.toUtf8() } };
    request.timeout = DevBackend::testRequestLimit();
    const HttpResponse response = QCoro::waitFor(HttpClient().send(std::move(request)));
    if (status)
        *status = response.status;
    return response.body;
}
