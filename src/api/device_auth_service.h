#pragma once

#include "api/registration_failure.h"
#include "net/http_client.h"
#include "net/rest_result.h"
#include "storage/session_token_store.h"
#include "utils/clock.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <QCoroTask>

#include <memory>
#include <optional>

class DevicePlatform;
class PreferencesStore;

// This device's own description, sent at registration and kept by the session.
struct DeviceInfoRecord
{
    QString deviceId; // the local device id
    QString name; // the computer name
    QString type;
    QString platform;
    QString model;
    QString language;

    QJsonObject toJson() const;
    QVariantMap toVariantMap() const;
};

// One change of the local device id, as kept in "device_id_history".
struct DeviceIdHistoryEntry
{
    QString oldId;
    QString newId;
    QString reason;
    QString timestamp; // local time, ISO-8601 without a zone
    QString platform;

    QJsonObject toJson() const;
};

// A device as the backend describes it, with the client-side flags "isOnline"
// and "isCurrentDevice". Every other key is kept as the backend sent it.
using DeviceRecord = QJsonObject;

// The backend's reply envelope: "success", "message" and the payload keys of
// each endpoint, which callers read from json().
class ApiResult
{
public:
    ApiResult() = default;
    explicit ApiResult(QJsonObject json)
        : m_json(std::move(json))
    { }
    static ApiResult failure(const QString &message);

    bool success() const { return m_json.value(QLatin1String("success")).toBool(); }
    QString message() const { return m_json.value(QLatin1String("message")).toString(); }
    const QJsonObject &json() const { return m_json; }

private:
    QJsonObject m_json;
};

// A registration's outcome: the reply, or the failure: the log's text, and
// what kind of failure it was, which is what a person is told.
class RegistrationResult : public RestResult<ApiResult>
{
public:
    RegistrationResult(ApiResult reply)
        : RestResult(std::move(reply))
    { }
    static RegistrationResult failure(QString message, RegistrationFailure why)
    {
        FailureText text(std::move(message), [why](const AppLocalizations &texts) { return why.readable(texts); });
        return RegistrationResult(RestResult::failure(std::move(text)), std::move(why));
    }

    const RegistrationFailure &why() const { return m_why; }

private:
    RegistrationResult(RestResult<ApiResult> failed, RegistrationFailure why)
        : RestResult(std::move(failed))
        , m_why(std::move(why))
    { }
    RegistrationFailure m_why;
};

// This device's client for the device part of the REST API and the keeper of
// the stored session (the bearer token and this device's server record), and
// the source of the local device id derived from the machine's facts.
//
// A plain object: every user makes its own for the API base; it keeps nothing
// but its collaborators and reads the preferences store afresh on every call.
// The token is read, written and removed through `tokens`, which outlives it;
// without one, through the preferences alone.
// lifetime: app-wide
class DeviceAuthService
{
public:
    DeviceAuthService(QUrl apiBase, PreferencesStore &preferences, const DevicePlatform &platform,
        Clock clock = systemClock(), HttpClient http = HttpClient(), SessionTokenStore *tokens = nullptr);
    // On the app-wide preferences store, the desktop's secret store and the
    // platform this build runs on.
    explicit DeviceAuthService(QUrl apiBase);
    // The instance on the configured API base.
    static DeviceAuthService &instance();

    const QUrl &apiBase() const { return m_apiBase; }

    // --- Identity -----------------------------------------------------------
    // The local device id: derived afresh, compared with the stored one and
    // stored when it changed. Never fails.
    QCoro::Task<QString> getOrCreateDeviceId() const;
    // Fails when the device information cannot be read.
    QCoro::Task<RestResult<DeviceInfoRecord>> getDeviceInfo() const;
    // The platform locale's language code, "zh" when it names none.
    QString _getDeviceLanguage() const;
    // Records a change of the id in the history (and tells the backend of a
    // system upgrade). Never fails.
    QCoro::Task<> _handleDeviceIdChange(const QString &oldId, const QString &newId) const;
    // Why an id changed, from the ids' platform prefixes. Pure; never fails.
    static QString _analyzeDeviceIdChange(const QString &oldId, const QString &newId);

    // --- Stored session -----------------------------------------------------
    // Completes once this run has read the stored token from where it lives;
    // what decides on the session (logged in or not) waits for it.
    QCoro::Task<> storedSessionRead() const;
    std::optional<QString> getAuthToken() const;
    bool isLoggedIn() const;
    std::optional<QString> getServerDeviceId() const;
    // This device's record as the backend last sent it; none when none is stored.
    std::optional<DeviceRecord> getServerDevice() const;
    void saveServerDeviceInfo(const DeviceRecord &record) const;
    // A rename of this device that the backend accepted, written into the
    // stored record, whose name the session shows from then on.
    void saveDeviceName(const QString &name) const;

    // --- REST ---------------------------------------------------------------
    QCoro::Task<bool> testNetworkConnection() const;
    QCoro::Task<RegistrationResult> registerDevice() const;
    QCoro::Task<RestResult<ApiResult>> getProfile() const;
    QCoro::Task<RestResult<ApiResult>> getGroupDevices(const QString &groupId) const;
    QCoro::Task<RestResult<ApiResult>> leaveGroup(const QString &groupId) const;
    // Never fails: a refusal or failure is a result with "success" false.
    // The log-out is recorded before the backend is asked, so that a start
    // after a crash ends it; where the backend does not hear it, the token is
    // kept apart (never the session's) and told again at later starts.
    QCoro::Task<ApiResult> logout() const;
    // Tells the backend of a log-out it has not heard yet, with that token,
    // once this run has read it; nothing where there is none. The token goes
    // once the backend has heard (success, or 401: it knows the token no
    // more), and stays for the next start while the backend is down or fails.
    QCoro::Task<> tellPendingLogout() const;
    // Never fails. Completes once the token has left wherever it lived, or is
    // recorded as void where the secret store could not remove it in time.
    QCoro::Task<> performLogoutCleanup() const;

    // Whether a device counts as online at `now` by its "lastActivity":
    // less than 15 whole minutes ago, or in the future. `unreadable` is set
    // when the value is present but not an ISO-8601 time.
    static bool isOnlineAt(const QJsonValue &lastActivity, const QDateTime &now, bool *unreadable = nullptr);

private:
    struct DerivedId
    {
        QString id;
        // False when the raw name carried the time or a random value, so the
        // same machine would not give the same id again.
        bool stable = true;
    };
    DerivedId _generateStableDeviceId() const;
    QCoro::Task<> _notifyServerDeviceIdMigration(const QString &oldId, const QString &newId) const;
    struct LogoutAnswer
    {
        ApiResult reply;
        // The backend ended the session, or knows the token no more.
        bool heard = false;
    };
    // The log-out request with `token`, its answer read and logged.
    QCoro::Task<LogoutAnswer> sendLogout(QString token) const;

    // An authorised device-auth request, answered with its JSON object; every
    // failure is logged after `logPrefix`, a status other than 200 is
    // `refused` about the reply body.
    QCoro::Task<RestResult<QJsonObject>> sendAuthorized(
        HttpRequest request, QString token, FailureText refused, QString logPrefix) const;
    QUrl endpoint(const QString &path) const;
    QByteArray bearer(const QString &token) const;
    // Sets "isCurrentDevice" and "isOnline" on each device of the holder's
    // "devices" list; an unreadable time is logged and counts as offline.
    void markDevices(QJsonObject &holder, const QDateTime &now, const std::optional<QString> &currentId) const;

    QUrl m_apiBase;
    PreferencesStore &m_preferences;
    const DevicePlatform &m_platform;
    Clock m_clock;
    HttpClient m_http;
    // The preferences-only store of an instance built without one.
    std::shared_ptr<SessionTokenStore> m_ownTokens;
    SessionTokenStore *m_tokens;
};
