#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

class PreferencesStore;

// The session as the device registration stored it: the bearer token
// ("auth_token") and this device's server record ("server_device_data"), read
// afresh on every call. It is the one reader of the token outside the token
// store, which writes it (SessionTokenStore::store); the REST clients, the
// real-time connection and the share sender build their headers from it.
class StoredCredentials
{
public:
    explicit StoredCredentials(const PreferencesStore &preferences)
        : m_preferences(preferences)
    { }

    std::optional<QString> authToken() const;
    // Whether anything is stored under the token's key, a value that is no
    // text included: what a new registration clears first.
    bool holdsAuthToken() const;
    // The stored server record. None when no record is stored; a record that
    // cannot be read prints `failurePrefix` + why, and is none.
    std::optional<QJsonObject> serverDevice(const QString &failurePrefix) const;
    // The "id" of the stored server record, read as serverDevice() reads it.
    std::optional<QString> serverDeviceId(const QString &failurePrefix) const;

    // "Bearer " + token, the value of the Authorization header.
    static QByteArray bearer(const QString &token);

private:
    const PreferencesStore &m_preferences;
};
