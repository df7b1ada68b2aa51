#pragma once

#include "net/http_client.h"
#include "utils/clock.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <QCoroTask>

class HostResolver;

// Reachability checks: is there a network at all (one of the probe hosts
// resolves), and is the backend reachable (its host resolves, with a 5-minute
// cache, and "/health" answers below 500). Repeats both every 120 s.
// lifetime: app-wide
class NetworkOptimizationService : public QObject
{
    Q_OBJECT

public:
    NetworkOptimizationService(QUrl serverRoot, QStringList probeHosts, HostResolver &resolver,
        Clock clock = systemClock(), QObject *parent = nullptr);
    static NetworkOptimizationService &instance();

    QCoro::Task<bool> checkNetworkConnectivity();
    QCoro::Task<bool> checkServerConnectivity();
    // (Re)starts the periodic checks; the first tick comes after 120 s.
    void startNetworkMonitoring();
    void _stopNetworkMonitoring();
    QCoro::Task<bool> _checkDnsResolution();
    QCoro::Task<bool> _checkHttpConnectivity();

    bool isMonitoring() const { return m_monitoringTimer.isActive(); }

private:
    QCoro::Task<> monitoringTick();

    QUrl m_serverRoot;
    QStringList m_probeHosts;
    HostResolver &m_resolver;
    Clock m_clock;
    HttpClient m_http;
    // A named child, so a test can read its interval and fire it.
    QTimer m_monitoringTimer { this };
    QHash<QString, bool> m_dnsCache;
    QHash<QString, QDateTime> m_dnsCacheTime;
};
