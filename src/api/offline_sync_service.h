#pragma once

#include "net/http_client.h"
#include "net/rest_result.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <optional>

class PreferencesStore;

struct OfflineSyncInfo
{
    int total = 0;
    int returned = 0;
    QDateTime fromTime;
    QDateTime syncedAt;
};

// The "data" of an offline-sync reply.
struct OfflineMessagesResult
{
    QString deviceId;
    QList<QJsonObject> messages; // in the backend's form
    OfflineSyncInfo syncInfo;
};

struct PaginationInfo
{
    int total = 0;
    bool hasMore = false;
    std::optional<QString> nextCursor;
};

// A page of one group's history.
struct GroupHistoryResult
{
    QList<QJsonObject> messages; // in the backend's form
    QString groupName;
    PaginationInfo pagination;
};

// Fetches over REST what reached the backend for this device since a time
// (the offline sync) and the recent history of one group, and reads the stored
// time at which the device was last online. The bearer token and the server
// device id are read from the preferences on every call. Each request gives
// up after 30 s.
class OfflineSyncService
{
public:
    OfflineSyncService(QUrl apiBase, PreferencesStore &preferences, HttpClient http = HttpClient());
    // The instance on the configured API base and the app-wide preferences.
    static OfflineSyncService &instance();

    QCoro::Task<RestResult<OfflineMessagesResult>> syncOfflineMessages(QDateTime since) const;
    QCoro::Task<RestResult<GroupHistoryResult>> syncGroupHistory(QDateTime since, QString groupId) const;
    // "last_online_time"; none when absent or not a readable time.
    std::optional<QDateTime> getLastOnlineTime() const;

private:
    // The JSON object of a 200 reply, or the refusal.
    QCoro::Task<RestResult<QJsonObject>> fetch(QUrl url, QList<std::pair<QByteArray, QByteArray>> headers) const;
    std::optional<QString> serverDeviceId() const;

    QUrl m_apiBase;
    PreferencesStore &m_preferences;
    HttpClient m_http;
};
