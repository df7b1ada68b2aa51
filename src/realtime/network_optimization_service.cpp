/*
 * Answers two questions with awaited calls: whether some probe host resolves, and whether the
 * server resolves and then responds over HTTP. The server's DNS answer is kept in a cache shared
 * by direct calls and timer ticks. A tick runs both checks in turn and discards their answers, so
 * callers who need a result must await a check themselves.
 */
#include "realtime/network_optimization_service.h"

#include "config/app_settings.h"
#include "config/delay_scale.h"
#include "net/host_resolver.h"
#include "utils/app_lifetime.h"
#include "utils/lifetime_guard.h"

using namespace std::chrono_literals;

namespace {
constexpr qint64 kDnsCacheLifetimeMs = 5 * 60 * 1000;
}

NetworkOptimizationService::NetworkOptimizationService(
    QUrl serverRoot, QStringList probeHosts, HostResolver &resolver, Clock clock, QObject *parent)
    : QObject(parent)
    , m_serverRoot(std::move(serverRoot))
    , m_probeHosts(std::move(probeHosts))
    , m_resolver(resolver)
    , m_clock(std::move(clock))
{
    m_monitoringTimer.setObjectName(QStringLiteral("monitoringTimer"));
    connect(&m_monitoringTimer, &QTimer::timeout, this, [this] { monitoringTick(); });
}

NetworkOptimizationService &NetworkOptimizationService::instance()
{
    // Declared ahead of the service, which keeps a reference to it.
    static SystemHostResolver resolver;
    static NetworkOptimizationService *service = [] {
        const AppSettings &settings = AppSettings::instance();
        return AppLifetime::adopt(
            new NetworkOptimizationService(settings.serverRoot(), settings.probeHosts(), resolver));
    }();
    return *service;
}

QCoro::Task<bool> NetworkOptimizationService::checkNetworkConnectivity()
{
    // The loop works on these locals and touches no member after a wait, so it needs no lifetime
    // guard.
    const QStringList hosts = m_probeHosts;
    HostResolver &resolver = m_resolver;
    for (const QString &host : hosts) {
        // Hosts are tried one after another, so with unscaled delays three silent hosts can take
        // about 9 s.
        const HostLookup lookup = co_await resolver.lookup(host, DelayScale::scaled(3s));
        const bool usable = std::any_of(lookup.addresses.cbegin(), lookup.addresses.cend(),
            [](const QHostAddress &address) { return !address.isNull(); });
        if (lookup.outcome == HostLookup::Outcome::Resolved && usable)
            co_return true;
    }
    co_return false;
}

QCoro::Task<bool> NetworkOptimizationService::checkServerConnectivity()
{
    const LifetimeGuard self(this);
    // The guard is tested after the wait and before the next member call; a destroyed service
    // answers false.
    if (!co_await _checkDnsResolution() || !self)
        co_return false;
    co_return co_await _checkHttpConnectivity();
}

QCoro::Task<bool> NetworkOptimizationService::_checkDnsResolution()
{
    const QString host = m_serverRoot.host();
    const QDateTime now = m_clock();
    // Failures are cached too: a lookup that failed at 12:00 keeps answering false until 12:05,
    // when the host is looked up again.
    if (m_dnsCache.contains(host) && m_dnsCacheTime.value(host).msecsTo(now) < kDnsCacheLifetimeMs)
        co_return m_dnsCache.value(host);

    const LifetimeGuard self(this);
    const HostLookup lookup = co_await m_resolver.lookup(host, DelayScale::scaled(5s));
    if (!self)
        co_return false;
    const bool resolved = lookup.outcome == HostLookup::Outcome::Resolved
        && std::any_of(lookup.addresses.cbegin(), lookup.addresses.cend(),
            [](const QHostAddress &address) { return !address.isNull(); });
    m_dnsCache.insert(host, resolved);
    // The clock is read again, so the lifetime runs from the answer, not from the question.
    m_dnsCacheTime.insert(host, m_clock());
    co_return resolved;
}

QCoro::Task<bool> NetworkOptimizationService::_checkHttpConnectivity()
{
    HttpRequest request;
    request.url = m_serverRoot;
    // Appended to the root's own path: "/api" becomes "/api/health".
    request.url.setPath(m_serverRoot.path() + QStringLiteral("/health"));
    request.headers = { { "User-Agent", "Palimo/1.0" } };
    request.timeout = 8s;
    const HttpResponse response = co_await m_http.send(std::move(request));
    // A 404 still proves that the server answers and counts as reachable; a 503 or a status of 0
    // does not.
    co_return response.status > 0 && response.status < 500 && response.error != HttpErrorKind::Timeout;
}

void NetworkOptimizationService::startNetworkMonitoring()
{
    // Calling this while monitoring runs begins a new full interval.
    _stopNetworkMonitoring();
    m_monitoringTimer.start(DelayScale::scaled(120s));
}

void NetworkOptimizationService::_stopNetworkMonitoring()
{
    m_monitoringTimer.stop();
}

QCoro::Task<> NetworkOptimizationService::monitoringTick()
{
    const LifetimeGuard self(this);
    co_await checkNetworkConnectivity();
    if (self)
        co_await checkServerConnectivity();
}
