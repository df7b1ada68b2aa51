// Incoming events on loopback, this client side by side with the reference
// Node client on the same local backend: a burst of 100,000 small events
// (events per second, from the request to the last event), and echo round
// trips (p50 and p99). The burst is also taken through WebSocketManager, with
// its envelopes and message stream.
//
// Then the clients alone: the same burst from a raw Engine.IO server that
// encoded its frames once at start (dev-backend/bench/engine_blaster.js), so
// the server costs next to nothing per event. The two clients take turns,
// pair by pair, and each pair gives a ratio.

#include "net/host_resolver.h"
#include "net/socket_io_client.h"
#include "realtime/websocket_manager.h"
#include "storage/preferences_store.h"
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
// Measures how fast clients take in a burst of events and how long an echo takes, then prints a
// table for the local backend and one for the raw server. The C++ clients run in this process and
// count arrivals in handlers that fire while waitUntil() spins the event loop; the Node client
// runs as a child process and hands its figures back as JSON. Each burst opens its own connection
// before its clock starts. A rate of 0 stands for a burst that failed, which is what the checks
// before dividing or printing look for.
constexpr int kEvents = 100000;
constexpr int kEchoes = 5000;
constexpr int kEchoWarmUp = 200;
// Odd, like kIngestPairs, so that median() lands on a true middle value.
constexpr int kRuns = 3;
constexpr int kIngestPairs = 7;

// All zeros is also the result of a failed run, so a reader must test for 0 before using the
// figures.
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
    // The condition is tested before the clock, so one met by the last events handled still counts
    // even if the time has run out. A handler that runs long delays the timeout, since the clock
    // is read only between passes of the loop.
    while (!done()) {
        if (elapsed.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Takes a copy to sort, so the caller's order is kept. The index is truncated: 15,000 pooled trips
// give index 7500 for p50 and 14850 for p99, and the min() keeps p = 100 on the last sample. The
// list must not be empty, since size() - 1 would wrap around.
double percentile(std::vector<double> sorted, double p)
{
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, size_t(double(sorted.size()) * p / 100.0))];
}

// Returns a connected client, or null after a refusal or 10 seconds without an answer. Either
// event ends the wait, so a refusal does not use up the whole timeout; isConnected() then tells
// the two apart.
std::unique_ptr<SocketIoClient> connectClient(const QUrl &serverRoot)
{
    SocketIoClient::Options options;
    options.serverRoot = serverRoot;
    options.query = { { QStringLiteral("deviceId"), QStringLiteral("bench-cpp") },
        { QStringLiteral("token"), QStringLiteral("bench") } };
    // Only WebSocket is offered, so no burst is measured over HTTP polling or during an upgrade
    // from it.
    options.transports = { QStringLiteral("websocket") };
    auto client = std::make_unique<SocketIoClient>(options);
    bool answered = false;
    client->on(QStringLiteral("connect"), [&](const QJsonArray &) { answered = true; });
    client->on(QStringLiteral("connect_error"), [&](const QJsonArray &) { answered = true; });
    client->open();
    waitUntil([&] { return answered; }, 10000);
    // Both handlers refer to the local flag, so they must be gone before this function returns; a
    // later connect event would write to a dead variable.
    client->off(QStringLiteral("connect"));
    client->off(QStringLiteral("connect_error"));
    return client->isConnected() ? std::move(client) : nullptr;
}

// Events per second, or 0 when the connection or the burst fails. The clock starts just before the
// request, so its trip to the server is counted but the handshake is not: 100,000 events in half a
// second give 200,000.
double clientBurst(const QUrl &serverRoot)
{
    auto client = connectClient(serverRoot);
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

// Round trips in microseconds, one echo in flight at a time so that queueing does not add to them.
// Of 5,200 echoes the first 200 are sent but not recorded. One missing reply discards the whole
// run and returns an empty list.
std::vector<double> clientEchoes(const DevBackend &backend)
{
    auto client = connectClient(backend.serverRoot());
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
        // Replies are counted, not matched by number: echo 0 waits for the count to reach 1, echo
        // 1 for 2, and so on.
        if (!waitUntil([&] { return replies > seq; }, 10000))
            return {};
        if (seq >= kEchoWarmUp)
            roundTrips.push_back(double(elapsed.nsecsElapsed()) / 1000.0);
    }
    return roundTrips;
}

// Answers with loopback straight away, which keeps the time and the failures of real name lookup
// out of the manager's run.
class InstantResolver : public HostResolver
{
public:
    QCoro::Task<HostLookup> lookup(const QString &, std::chrono::milliseconds) override
    {
        co_return HostLookup { HostLookup::Outcome::Resolved, { QHostAddress(QHostAddress::LocalHost) } };
    }
};

// The same burst as clientBurst(), but counted from the manager's message stream, so the cost of
// wrapping each event in an envelope is included. Returns 0 on failure.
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
        // The stream can carry other envelopes too; only the type asked for in the burst request
        // may count towards kEvents.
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
    // Taken before dispose(), so that closing down is not part of the rate.
    const double rate = kEvents / (double(elapsed.nsecsElapsed()) / 1e9);
    manager.dispose();
    return rate;
}

// Blocks for up to three minutes without running the event loop. A timeout, a failed start, a
// non-zero exit code or unreadable JSON all end in zeros, because missing JSON values convert to
// 0.
Figures nodeClient(const QUrl &serverRoot, int echoes = kEchoes)
{
    QProcess node;
    node.setProgram(QStringLiteral(PALIMO_NODE));
    node.setArguments({ QStringLiteral(PALIMO_DEV_BACKEND_DIR "/bench/socket_client_bench.js"), QStringLiteral("--url"),
        serverRoot.toString(), QStringLiteral("--events"), QString::number(kEvents), QStringLiteral("--echoes"),
        QString::number(echoes) });
    // The child's errors go to this program's stderr, which leaves nothing but its result on the
    // stdout parsed below.
    node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    node.start();
    if (!node.waitForFinished(180000) || node.exitCode() != 0)
        return {};
    const QJsonObject result = QJsonDocument::fromJson(node.readAllStandardOutput()).object();
    return { result.value(QLatin1String("eventsPerSecond")).toDouble(), result.value(QLatin1String("p50Us")).toDouble(),
        result.value(QLatin1String("p99Us")).toDouble() };
}

// With an even count this is the upper of the two middle values. The list must not be empty.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The raw server, started once; it prints the port it listens on.
class Blaster
{
public:
    bool start()
    {
        m_process.setProgram(QStringLiteral(PALIMO_NODE));
        m_process.setArguments({ QStringLiteral(PALIMO_DEV_BACKEND_DIR "/bench/engine_blaster.js"),
            QStringLiteral("--events"), QString::number(kEvents) });
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        // Output may arrive in pieces, so reading waits for a whole line; a partial one could cut
        // the port number short.
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(30000))
                return false;
        }
        // A line such as "port 4000" splits into the word and the number. value() yields an empty
        // array for a missing part, so a short line fails the check below instead of reading past
        // the end.
        const QList<QByteArray> line = m_process.readLine().trimmed().split(' ');
        m_root = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(QString::fromLatin1(line.value(1))));
        return line.value(0) == "port";
    }
    ~Blaster()
    {
        // The server does not end by itself, so it is killed, then waited for so that the QProcess
        // is not destroyed while its child still runs.
        m_process.kill();
        m_process.waitForFinished();
    }
    QUrl root() const { return m_root; }

private:
    QProcess m_process;
    QUrl m_root;
};

// Prints one line per pair and the spread of the ratios. A ratio above 1 means the C++ client was
// faster: 300,000 against 200,000 events per second prints 1.50x. One failed burst ends the whole
// comparison.
bool ingestPairs()
{
    Blaster blaster;
    if (!blaster.start()) {
        std::fprintf(stderr, "the blaster did not start\n");
        return false;
    }
    std::printf("\nthe clients alone: %d small events per burst from a raw Engine.IO server, %d interleaved pairs\n",
        kEvents, kIngestPairs);
    std::printf("%-6s %22s %22s %8s\n", "pair", "SocketIoClient ev/s", "socket.io-client ev/s", "ratio");
    std::vector<double> ratios;
    for (int pair = 0; pair < kIngestPairs; ++pair) {
        double ours = 0;
        double node = 0;
        // Alternate which client goes first, so neither always runs warmer.
        if (pair % 2 == 0) {
            ours = clientBurst(blaster.root());
            node = nodeClient(blaster.root(), 0).eventsPerSecond;
        } else {
            node = nodeClient(blaster.root(), 0).eventsPerSecond;
            ours = clientBurst(blaster.root());
        }
        // Also keeps the division below from having a zero divisor.
        if (ours == 0 || node == 0) {
            std::fprintf(stderr, "a client did not finish its burst\n");
            return false;
        }
        ratios.push_back(ours / node);
        std::printf("%-6d %22.0f %22.0f %7.2fx\n", pair + 1, ours, node, ours / node);
    }
    // Sorted here for front() and back(); median() sorts its own copy.
    std::sort(ratios.begin(), ratios.end());
    std::printf("ratio min / median / max: %.2f / %.2f / %.2f\n", ratios.front(), median(ratios), ratios.back());
    return true;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // --ingest: the clients-alone pairs only.
    if (app.arguments().contains(QStringLiteral("--ingest")))
        return ingestPairs() ? 0 : 1;
    DevBackend backend;
    if (!backend.start()) {
        std::fprintf(stderr, "the local backend did not start\n");
        return 1;
    }

    // Alternate the clients so neither always runs on a warmer server.
    std::vector<double> cppRates, nodeRates, managerRates, nodeP50, nodeP99;
    std::vector<double> cppTrips;
    for (int run = 0; run < kRuns; ++run) {
        cppRates.push_back(clientBurst(backend.serverRoot()));
        const Figures node = nodeClient(backend.serverRoot());
        nodeRates.push_back(node.eventsPerSecond);
        nodeP50.push_back(node.p50Us);
        nodeP99.push_back(node.p99Us);
        managerRates.push_back(managerBurst(backend));
        const std::vector<double> trips = clientEchoes(backend);
        // The C++ trips of all runs are pooled and the percentiles taken once at the end, while
        // Node reports percentiles per run and the median of those is printed.
        cppTrips.insert(cppTrips.end(), trips.begin(), trips.end());
    }
    // percentile() cannot take an empty list, and a Node median of 0 means at least two of the
    // three runs failed.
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
    return ingestPairs() ? 0 : 1;
}
