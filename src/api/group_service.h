#pragma once

#include "api/device_auth_service.h"
#include "net/http_client.h"
#include "net/rest_result.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <optional>

class DevicePlatform;
class PreferencesStore;

// One group as the backend sends it: "id", "name", "description",
// "createdAt", "deviceCount" and "devices" (a list of DeviceRecord). The group
// state holder edits these records in place on socket events.
using GroupRecord = QJsonObject;

// The REST client for the group endpoints below "/device-auth/". It keeps no
// state: the headers are built from the preferences on every call (the bearer
// token and this installation's local device id), every request is bounded by
// one 30 s time-out over the whole exchange, and nothing is retried. A call
// returns the reply's JSON object or a refusal: its own failure (logged in
// Chinese, shown by its key), or the server's or the network layer's words.
class GroupService
{
public:
    static constexpr std::chrono::seconds kTimeout { 30 };

    GroupService(
        QUrl apiBase, PreferencesStore &preferences, const DevicePlatform &platform, HttpClient http = HttpClient());
    // On the app-wide preferences store and the platform this build runs on.
    explicit GroupService(QUrl apiBase);

    QCoro::Task<RestResult<QJsonObject>> getGroups() const;
    QCoro::Task<RestResult<QJsonObject>> getGroupDetails(QString groupId) const;
    QCoro::Task<RestResult<QJsonObject>> getGroupMembers(QString groupId) const;
    // A typed join code, or the text of a scanned code: a JSON object with
    // "joinCode" (and optionally "groupId") sends those; anything else is sent
    // unchanged as the code.
    QCoro::Task<RestResult<QJsonObject>> joinGroup(QString joinText) const;
    QCoro::Task<RestResult<QJsonObject>> createGroup(QString groupName) const;
    QCoro::Task<RestResult<QJsonObject>> leaveGroup(QString groupId) const;
    QCoro::Task<RestResult<QJsonObject>> renameGroup(QString groupId, QString newName) const;
    QCoro::Task<RestResult<QJsonObject>> renameDevice(QString newName) const;
    QCoro::Task<RestResult<QJsonObject>> removeDevice(QString groupId, QString targetDeviceId) const;

    // The texts of a refused join, leave and group rename by status code.
    static FailureText _getDefaultErrorMessage(int status);
    static FailureText _getLeaveGroupErrorMessage(int status);
    static FailureText _getGroupRenameErrorMessage(int status);

    // The body of the join request for a join text.
    static QJsonObject joinRequestBody(const QString &joinText);

private:
    using Headers = QList<std::pair<QByteArray, QByteArray>>;
    struct Answer
    {
        HttpResponse response;
        QString body; // decoded by the reply's charset
    };

    // What a request needs of the service, copied before the headers are
    // read: whoever holds the service may end it meanwhile.
    struct Endpoint
    {
        QUrl apiBase;
        HttpClient http;
    };

    QCoro::Task<RestResult<Headers>> _getAuthHeaders() const;
    // Sends with the headers and the time-out; a refusal when the headers fail,
    // the platform's description when no answer came.
    QCoro::Task<RestResult<Answer>> send(QByteArray method, QString encodedPath, std::optional<QJsonObject> body) const;
    static QCoro::Task<RestResult<Answer>> exchange(
        Endpoint endpoint, Headers headers, QByteArray method, QString encodedPath, std::optional<QJsonObject> body);
    // A GET whose refusals are `failed` about the reply body, logged after it.
    QCoro::Task<RestResult<QJsonObject>> getOne(
        QString encodedPath, QString statusLog, QString bodyLog, FailureText failed) const;

    QUrl m_apiBase;
    PreferencesStore &m_preferences;
    DeviceAuthService m_deviceAuthService;
    HttpClient m_http;
};
