// Live messages flooding one device on loopback, through the real socket,
// WebSocketManager, EnhancedSyncManager and conversation store: 5,000 messages
// within one second (how long after the last one arrived all are stored), and
// 60,000 over a minute (how many are lost, whether the server dropped the
// socket for a missed heartbeat). The event loop's longest stall is measured
// with a 16 ms timer, as a window would feel it.

#include "api/offline_sync_service.h"
#include "net/host_resolver.h"
#include "platform/paths.h"
#include "realtime/enhanced_sync_manager.h"
#include "realtime/websocket_manager.h"
#include "storage/local_storage_service.h"
#include "storage/preferences_store.h"
#include "support/backend_devices.h"
#include "support/dev_backend.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <functional>

namespace {
class InstantResolver : public HostResolver
{
public:
    QCoro::Task<HostLookup> lookup(const QString &, std::chrono::milliseconds) override
    {
        co_return HostLookup { HostLookup::Outcome::Resolved, { QHostAddress(QHostAddress::LocalHost) } };
    }
};

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer tick;
    tick.start(50);
    while (!done()) {
        if (elapsed.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

qint64 threadCpuMicroseconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The longest gap between two ticks of a 16 ms timer while it runs, and the
// most CPU time the thread used between two ticks: on a busy machine a gap
// also holds the time the thread waited for a CPU, the CPU time only the work.
class StallMeter
{
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 cpu = threadCpuMicroseconds();
            if (m_last.isValid()) {
                m_longestMs = std::max(m_longestMs, m_last.restart());
                m_longestCpuUs = std::max(m_longestCpuUs, cpu - m_lastCpu);
            } else {
                m_last.start();
            }
            m_lastCpu = cpu;
        });
        m_timer.start(16);
    }
    qint64 longestMs() const { return m_longestMs; }
    double longestCpuMs() const { return double(m_longestCpuUs) / 1000.0; }

private:
    QTimer m_timer;
    QElapsedTimer m_last;
    qint64 m_longestMs = 0;
    qint64 m_lastCpu = 0;
    qint64 m_longestCpuUs = 0;
};

struct Device
{
    explicit Device(const DevBackend &backend, BackendDevice &me)
        : storage(Paths::underRoot(me.dir->filePath(QStringLiteral("tree"))), *me.preferences)
        , offline(backend.apiBase(), *me.preferences)
        , manager(backend.serverRoot(), *me.preferences, resolver, { QStringLiteral("probe") })
        , sync(offline, storage, manager, *me.preferences)
    { }

    InstantResolver resolver;
    LocalStorageService storage;
    OfflineSyncService offline;
    WebSocketManager manager;
    EnhancedSyncManager sync;
};

struct Run
{
    int stored = 0;
    qint64 sinceLastArrivalMs = -1; // from the last message's arrival to all stored
    qint64 totalMs = -1; // from the request to all stored
    qint64 longestStallMs = 0;
    double longestCpuMs = 0; // the most CPU time the UI thread spent between two ticks
};

Run flood(Device &device, const QString &prefix, int count, int durationMs)
{
    const QString lastId = prefix + QLatin1Char('-') + QString::number(count - 1);
    Run run;
    QElapsedTimer clock;
    qint64 lastArrival = -1;
    QObject context;
    auto arrivals = device.manager.onMessageReceived().listen(&context, [&](const QJsonObject &envelope) {
        if (envelope.value(QLatin1String("id")).toString() == lastId)
            lastArrival = clock.elapsed();
    });
    auto stored = device.sync.onSyncUIUpdate().listen(&context, [&](const SyncUIUpdateEvent &event) {
        if (event.type == QLatin1String("sync_completed"))
            run.stored += event.messageCount;
    });
    StallMeter stalls;
    clock.start();
    device.manager.emitEvent(QStringLiteral("bench_flood"),
        { { QStringLiteral("count"), count }, { QStringLiteral("durationMs"), durationMs },
            { QStringLiteral("groupId"), QStringLiteral("g1") }, { QStringLiteral("senderId"), QStringLiteral("peer") },
            { QStringLiteral("prefix"), prefix } });
    waitUntil([&] { return run.stored >= count; }, durationMs + 120000);
    run.totalMs = clock.elapsed();
    if (lastArrival >= 0)
        run.sinceLastArrivalMs = run.totalMs - lastArrival;
    run.longestStallMs = stalls.longestMs();
    run.longestCpuMs = stalls.longestCpuMs();
    return run;
}

int storedWithPrefix(Device &device, const QString &prefix, int *duplicates)
{
    const auto messages = QCoro::waitFor(device.storage.loadChatMessages(QStringLiteral("group_g1")));
    QSet<QString> ids;
    *duplicates = 0;
    for (const QJsonObject &message : messages) {
        const QString id = message.value(QLatin1String("id")).toString();
        if (!id.startsWith(prefix + QLatin1Char('-')))
            continue;
        if (ids.contains(id))
            ++*duplicates;
        ids.insert(id);
    }
    return int(ids.size());
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Heartbeats every 2 s with 3 s to answer: a loop held for 3 s loses the socket.
    DevBackend backend({ QStringLiteral("--ping-interval"), QStringLiteral("2000"), QStringLiteral("--ping-timeout"),
        QStringLiteral("3000") });
    BackendDevice me;
    BackendDevice peer;
    if (!backend.start() || !registerPeersInGroup(backend, QStringLiteral("g1"), me, peer)) {
        std::fprintf(stderr, "the local backend did not start\n");
        return 1;
    }
    Device device(backend, me);
    device.sync.initialize();
    if (!QCoro::waitFor(device.manager.initialize(me.serverId, me.token))) {
        std::fprintf(stderr, "the socket did not connect\n");
        return 1;
    }
    const int handshakes = backend.handshakeCount();

    std::printf("live messages into one group conversation, on loopback\n");
    const Run burst = flood(device, QStringLiteral("burst"), 5000, 1000);
    int duplicates = 0;
    const int burstStored = storedWithPrefix(device, QStringLiteral("burst"), &duplicates);
    std::printf("5,000 within 1 s:   stored %d (duplicates %d), all stored %lld ms after the last arrived, "
                "%lld ms after the request; longest event-loop stall %lld ms (CPU %.1f ms)\n",
        burstStored, duplicates, static_cast<long long>(burst.sinceLastArrivalMs),
        static_cast<long long>(burst.totalMs), static_cast<long long>(burst.longestStallMs), burst.longestCpuMs);

    const Run sustained = flood(device, QStringLiteral("minute"), 60000, 60000);
    const int minuteStored = storedWithPrefix(device, QStringLiteral("minute"), &duplicates);
    const QJsonArray disconnects = backend.get(QStringLiteral("/socket/disconnects")).toArray();
    int pingTimeouts = 0;
    for (const QJsonValue &disconnect : disconnects) {
        if (disconnect.toObject().value(QLatin1String("reason")).toString().contains(QLatin1String("ping")))
            ++pingTimeouts;
    }
    std::printf("60,000 over 60 s:   stored %d (lost %d, duplicates %d), all stored %lld ms after the last arrived; "
                "longest event-loop stall %lld ms (CPU %.1f ms); ping time-outs %d, new handshakes %d\n",
        minuteStored, 60000 - minuteStored, duplicates, static_cast<long long>(sustained.sinceLastArrivalMs),
        static_cast<long long>(sustained.longestStallMs), sustained.longestCpuMs, pingTimeouts,
        backend.handshakeCount() - handshakes);
    device.manager.dispose();
    return 0;
}
