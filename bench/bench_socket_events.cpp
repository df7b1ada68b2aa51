// Incoming events on loopback, this client side by side with the reference
// Node client on the same local backend: a burst of 100,000 small events
// (events per second, from the request to the last event), and echo round
// trips (p50 and p99). The burst is also taken through WebSocketManager, with
// its envelopes and message stream.

#include "net/host_resolver.h"
#include "net/socket_io_client.h"
#include "services/preferences_store.h"
#include "services/websocket_manager.h"
#include "support/dev_backend.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace {
constexpr int kEvents = 100000;
constexpr int kEchoes = 5000;
constexpr int kEchoWarmUp = 200;
constexpr int kRuns = 3;

struct Figures
{
    double eventsPerSecond = 0;
    double p50Us = 0;
    double p99Us = 0;
};

// Runs the event loop, blocking while idle as an application's loop does,
// until done() holds or the time is up.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 120000)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer tick; // wakes the loop to look at the time even when nothing arrives
    tick.start(100);
    while (!done()) {
        if (elapsed.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

double percentile(std::vector<double> sorted, double p)
{
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, size_t(double(sorted.size()) * p / 100.0))];
}

std::unique_ptr<SocketIoClient> connectClient(const DevBackend &backend)
{
    SocketIoClient::Options options;
    options.serverRoot = backend.serverRoot();
    options.query = { { QStringLiteral("deviceId"), QStringLiteral("bench-cpp") },
        { QStringLiteral("token"), QStringLiteral("bench") } };
    options.transports = { QStringLiteral("websocket") };
    auto client = std::make_unique<SocketIoClient>(options);
    bool answered = false;
    client->on(QStringLiteral("connect"), [&](const QJsonArray &) { answered = true; });
    client->on(QStringLiteral("connect_error"), [&](const QJsonArray &) { answered = true; });
    client->open();
    waitUntil([&] { return answered; }, 10000);
    client->off(QStringLiteral("connect"));
    client->off(QStringLiteral("connect_error"));
    return client->isConnected() ? std::move(client) : nullptr;
}

double clientBurst(const DevBackend &backend)
{
    auto client = connectClient(backend);
    if (!client)
        return 0;
    int received = 0;
    client->on(QStringLiteral("bench_tick"), [&](const QJsonArray &) { ++received; });
    QElapsedTimer elapsed;
    elapsed.start();
    client->emitEvent(QStringLiteral("bench_burst"), QJsonObject { { QStringLiteral("count"), kEvents } });
    if (!waitUntil([&] { return received == kEvents; }))
        return 0;
    return kEvents / (double(elapsed.nsecsElapsed()) / 1e9);
}

std::vector<double> clientEchoes(const DevBackend &backend)
{
    auto client = connectClient(backend);
    std::vector<double> roundTrips;
    if (!client)
        return roundTrips;
    int replies = 0;
    client->on(QStringLiteral("bench_echo_reply"), [&](const QJsonArray &) { ++replies; });
    for (int seq = 0; seq < kEchoes + kEchoWarmUp; ++seq) {
        QElapsedTimer elapsed;
        elapsed.start();
        client->emitEvent(QStringLiteral("bench_echo"),
            QJsonObject { { QStringLiteral("seq"), seq }, { QStringLiteral("text"), QStringLiteral("hello") } });
        if (!waitUntil([&] { return replies > seq; }, 10000))
            return {};
        if (seq >= kEchoWarmUp)
            roundTrips.push_back(double(elapsed.nsecsElapsed()) / 1000.0);
    }
    return roundTrips;
}

class InstantResolver : public HostResolver
{
public:
    QCoro::Task<HostLookup> lookup(const QString &, std::chrono::milliseconds) override
    {
        co_return HostLookup { HostLookup::Outcome::Resolved, { QHostAddress(QHostAddress::LocalHost) } };
    }
};

double managerBurst(const DevBackend &backend)
{
    QTemporaryDir dir;
    PreferencesStore preferences(dir.filePath(QStringLiteral("prefs.db")));
    preferences.setString(QStringLiteral("auth_token"), QStringLiteral("bench"));
    InstantResolver resolver;
    WebSocketManager manager(backend.serverRoot(), preferences, resolver, { QStringLiteral("probe") });
    int received = 0;
    QObject context;
    auto subscription = manager.onMessageReceived().listen(&context, [&](const QJsonObject &envelope) {
        if (envelope.value(QLatin1String("type")) == QLatin1String("new_group_message"))
            ++received;
    });
    if (!QCoro::waitFor(manager.initialize(QStringLiteral("bench-manager"), QStringLiteral("bench"))))
        return 0;
    QElapsedTimer elapsed;
    elapsed.start();
    manager.emitEvent(QStringLiteral("bench_burst"),
        { { QStringLiteral("count"), kEvents }, { QStringLiteral("event"), QStringLiteral("new_group_message") } });
    if (!waitUntil([&] { return received == kEvents; }))
        return 0;
    const double rate = kEvents / (double(elapsed.nsecsElapsed()) / 1e9);
    manager.dispose();
    return rate;
}

Figures nodeClient(const DevBackend &backend)
{
    QProcess node;
    node.setProgram(QStringLiteral(PALIMO_NODE));
    node.setArguments({ QStringLiteral(PALIMO_DEV_BACKEND_DIR "/bench/socket_client_bench.js"), QStringLiteral("--url"),
        backend.serverRoot().toString(), QStringLiteral("--events"), QString::number(kEvents),
        QStringLiteral("--echoes"), QString::number(kEchoes) });
    node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    node.start();
    if (!node.waitForFinished(180000) || node.exitCode() != 0)
        return {};
    const QJsonObject result = QJsonDocument::fromJson(node.readAllStandardOutput()).object();
    return { result.value(QLatin1String("eventsPerSecond")).toDouble(), result.value(QLatin1String("p50Us")).toDouble(),
        result.value(QLatin1String("p99Us")).toDouble() };
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    DevBackend backend;
    if (!backend.start()) {
        std::fprintf(stderr, "the local backend did not start\n");
        return 1;
    }

    // Alternate the clients so neither always runs on a warmer server.
    std::vector<double> cppRates, nodeRates, managerRates, nodeP50, nodeP99;
    std::vector<double> cppTrips;
    for (int run = 0; run < kRuns; ++run) {
        cppRates.push_back(clientBurst(backend));
        const Figures node = nodeClient(backend);
        nodeRates.push_back(node.eventsPerSecond);
        nodeP50.push_back(node.p50Us);
        nodeP99.push_back(node.p99Us);
        managerRates.push_back(managerBurst(backend));
        const std::vector<double> trips = clientEchoes(backend);
        cppTrips.insert(cppTrips.end(), trips.begin(), trips.end());
    }
    if (cppTrips.empty() || median(nodeRates) == 0) {
        std::fprintf(stderr, "a client did not finish\n");
        return 1;
    }

    std::printf("socket events on loopback, %d small events per burst, %d echoes per run, median of %d runs\n", kEvents,
        kEchoes, kRuns);
    std::printf("%-28s %14s %12s %12s\n", "client", "events/s", "echo p50", "echo p99");
    std::printf("%-28s %14.0f %10.1f us %10.1f us\n", "SocketIoClient (C++)", median(cppRates),
        percentile(cppTrips, 50), percentile(cppTrips, 99));
    std::printf("%-28s %14.0f %12s %12s\n", "WebSocketManager envelopes", median(managerRates), "-", "-");
    std::printf("%-28s %14.0f %10.1f us %10.1f us\n", "socket.io-client (Node)", median(nodeRates), median(nodeP50),
        median(nodeP99));
    return 0;
}
