#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>

class PreferencesStore;
class SecretStore;

// Where the bearer token is kept between runs: in the desktop's secret store,
// under this installation's data directory, where one answers; else in the
// preferences file (0600) as "auth_token". Either way the preferences hold it
// in memory for the run under that key, so every reader (StoredCredentials)
// finds it in one place, without waiting.
//
// A plain object on its collaborators; without a secret store it keeps the
// token in the preferences only.
// lifetime: held by the caller
class SessionTokenStore
{
public:
    // How long one operation waits for the secret store before it takes the preferences.
    static constexpr std::chrono::milliseconds kSecretStoreWait { 5000 };

    explicit SessionTokenStore(PreferencesStore &preferences, SecretStore *secrets = nullptr, QString secretKey = {});
    // On the desktop's secret store, keyed by the application's data directory.
    static SessionTokenStore desktop(PreferencesStore &preferences);

    // At start, before anything reads the token: takes the stored token into
    // memory, and moves one that the preferences file still holds into the
    // secret store. Completes within the wait when the store does not answer.
    QCoro::Task<> load() const;
    // True when the token was kept: in the secret store, or else in the preferences.
    QCoro::Task<bool> store(QString token) const;
    // Removes the token from memory and the preferences at once and from the
    // secret store before it completes; false when the preferences failed.
    QCoro::Task<bool> remove() const;
    // The same without waiting: the secret store forgets the token in the background.
    bool forget() const;

private:
    std::chrono::milliseconds secretStoreWait() const;
    bool eraseFromPreferences() const;
    // The preferences keep the token, since the secret store did not answer; logged once a run.
    void keepInPreferences() const;

    PreferencesStore &m_preferences;
    SecretStore *m_secrets;
    QString m_secretKey;
};
