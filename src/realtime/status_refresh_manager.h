#pragma once

#include "utils/broadcast_stream.h"
#include "utils/clock.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>

#include <QCoroTask>

#include <optional>

class DeviceAuthService;
class WebSocketManager;
class WebSocketService;

// A request for a status refresh, as the refresher queues it.
struct StatusRefreshTrigger
{
    QString trigger;
    QString reason;
    std::optional<QJsonObject> data;
    QDateTime timestamp;

    QString toString() const;
};

// Turns the moments at which devices' online status may have changed into one
// kind of work: make sure the connection is up, then ask the server for the
// devices' status. Triggers other than manual ones are dropped within 10 s of
// the last refresh; one performer handles them once initialize() attached it.
// lifetime: app-wide
class StatusRefreshManager : public QObject
{
    Q_OBJECT

public:
    StatusRefreshManager(WebSocketManager &manager, WebSocketService &service, DeviceAuthService &auth,
        Clock clock = systemClock(), QObject *parent = nullptr);
    static StatusRefreshManager &instance();

    void triggerRefresh(const QString &trigger, const QString &reason, std::optional<QJsonObject> data = std::nullopt);
    void manualRefresh(const QString &reason);
    void onAppStart();
    void onAppResume();
    void onWebSocketConnected();
    void onGroupChanged(const std::optional<QString> &groupId);
    void onLogin();
    void onLogout();

    BroadcastStream<StatusRefreshTrigger> &onRefreshTriggered() { return m_refreshController; }
    // Attaches the performer; a second call replaces it, so there is only one.
    void initialize();
    void dispose();

    std::optional<QDateTime> lastRefreshTime() const { return m_lastRefreshTime; }

private:
    bool _isRefreshTooFrequent() const;
    QCoro::Task<> _performStatusRefresh(StatusRefreshTrigger trigger);
    QCoro::Task<> _refreshWebSocketStatus();
    void _refreshDeviceStatus();

    WebSocketManager &m_manager;
    WebSocketService &m_service;
    DeviceAuthService &m_auth;
    Clock m_clock;
    BroadcastStream<StatusRefreshTrigger> m_refreshController;
    BroadcastStream<StatusRefreshTrigger>::Subscription m_performer;
    std::optional<QDateTime> m_lastRefreshTime;
};
