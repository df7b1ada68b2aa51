// The conversation engine on conversations of 1k, 10k and 50k stored messages.
//
// load    = the store's plain load of the conversation file (a new store, cold);
// open    = what opening a conversation costs: a new store reads the file, the
//           shared document is built, the load repairs file paths (every fifth
//           message is a file whose local copy exists) and the model is filled;
//           "x load" is open / load (goal: at most 1.5);
// pass    = the REST pass on open: a reply of 200 records (100 listed already,
//           97 new ones, and 3 of this device that settle the 3 sends an earlier
//           run left on their way), from the request until stored ("pass ms")
//           and the UI thread's processor time of it ("pass UI");
// rest    = a list of 200 server records, 100 of them already listed, merged
//           into the open conversation: the UI-thread time until the save is
//           handed to the store;
// burst   = 100 live messages within one batch window: the time of handling
//           them as they arrive, plus the batch that inserts them;
// save    = one save of the whole list: the UI-thread part (the snapshot) and
//           the time until stored.
//
// With arguments "PHASE SIZE" (PHASE: load, open, pass, rest or burst) only that phase of that
// size runs, with callgrind's collection switched on around it:
//   valgrind --tool=callgrind --instr-atstart=no bench_conversation_engine rest 10000
#include "offline_device.h"
#include "support/raw_http_listener.h"
#include "utils/console.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace std::chrono_literals;

namespace {
using namespace OfflineDevice;

// A record as the server sends it.
QJsonObject serverMessage(int i)
{
    return QJsonObject { { "id", QStringLiteral("msg_%1").arg(kEpoch + i) }, { "groupId", "grp_bench" },
        { "sourceDeviceId", "dev_peer" }, { "content", QStringLiteral("Message %1").arg(i) },
        { "createdAt", timeOf(i) }, { "status", "sent" } };
}

// The sends an earlier run left on their way, stored among the older messages
// (outside what the other phases list), and their records on the server.
constexpr int kLeftSends = 3;

int leftSendRow(int size, int k)
{
    return size - 150 + k;
}

QJsonObject leftSend(int i, int k)
{
    QJsonObject record { { "timestamp", timeOf(i) }, { "isMe", true }, { "sourceDeviceId", "dev_me" } };
    if (k == 0) {
        record.insert("id", QStringLiteral("temp_file_%1").arg(kEpoch + i));
        record.insert("text", QString());
        record.insert("fileType", "document");
        record.insert("fileName", QStringLiteral("report_%1.pdf").arg(i));
        record.insert("fileSize", 40960 + i);
        record.insert("status", "uploading");
        record.insert("isTemporary", true);
    } else {
        record.insert("id", QStringLiteral("local_%1").arg(kEpoch + i));
        record.insert("text", QStringLiteral("Sent before the crash %1").arg(i));
        record.insert("status", "sending");
    }
    return record;
}

QJsonObject leftSendOnServer(int i, int k)
{
    const QJsonObject local = leftSend(i, k);
    QJsonObject record { { "id", QStringLiteral("srv_own_%1").arg(i) }, { "groupId", "grp_bench" },
        { "sourceDeviceId", "dev_me" },
        { "createdAt",
            QDateTime::fromMSecsSinceEpoch(kEpoch + i * 1000LL + 2500, QTimeZone::utc()).toString(Qt::ISODateWithMs) },
        { "status", "sent" } };
    if (k == 0) {
        record.insert("fileName", local.value("fileName"));
        record.insert("fileSize", local.value("fileSize"));
        record.insert("fileUrl", QStringLiteral("/api/files/download/own_%1").arg(i));
    } else {
        record.insert("content", local.value("text"));
    }
    return record;
}

QByteArray passReply(int size)
{
    QJsonArray batch;
    for (int i = 0; i < 100; ++i)
        batch.append(serverMessage(size - 100 + i)); // listed already
    for (int i = 0; i < 200 - 100 - kLeftSends; ++i)
        batch.append(serverMessage(size + 500 + i));
    for (int k = 0; k < kLeftSends; ++k)
        batch.append(leftSendOnServer(leftSendRow(size, k), k));
    return QJsonDocument(QJsonObject { { "messages", batch } }).toJson(QJsonDocument::Compact);
}

double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// The stored conversation of `size` messages; every image's copy exists.
struct Fixture
{
    QTemporaryDir dir;
    Device device { dir.path() };
    QList<QJsonObject> messages;

    explicit Fixture(int size)
    {
        messages.reserve(size);
        device.preferences.setString("auth_token", "bench-token");
        for (int i = 0; i < size; ++i) {
            if (const int k = i - leftSendRow(size, 0); k >= 0 && k < kLeftSends) {
                messages.append(leftSend(i, k));
                continue;
            }
            messages.append(storedMessage(i, device.cacheDir()));
            if (i % 5 == 0)
                QFile(messages.last().value("filePath").toString()).open(QIODevice::WriteOnly);
        }
        device.store(messages);
    }
};

QJsonArray restBatch(int size)
{
    QJsonArray batch;
    for (int i = 0; i < 100; ++i)
        batch.append(serverMessage(size - 100 + i)); // listed already
    for (int i = 0; i < 100; ++i)
        batch.append(serverMessage(size + i));
    return batch;
}

// The UI-thread time of merging the list (until the save is handed over).
double mergeRest(ConversationEngine &engine, int size, bool instrument)
{
    const QJsonArray batch = restBatch(size);
    QElapsedTimer timer;
    timer.start();
    if (instrument)
        CALLGRIND_START_INSTRUMENTATION;
    QCoro::Task<> merging = engine.processSyncedMessages(batch, QStringLiteral("bench"));
    if (instrument)
        CALLGRIND_STOP_INSTRUMENTATION;
    const double ms = msSince(timer);
    QCoro::waitFor(std::move(merging));
    return ms;
}

// The pass on open against `listener`: wall time until stored, and the UI thread's processor time.
std::pair<double, double> passOnOpen(ConversationEngine &engine, bool instrument)
{
    QElapsedTimer timer;
    timer.start();
    const double cpuBefore = threadCpuMs();
    if (instrument)
        CALLGRIND_START_INSTRUMENTATION;
    QCoro::waitFor(engine.syncLatestMessages());
    if (instrument)
        CALLGRIND_STOP_INSTRUMENTATION;
    return { msSince(timer), threadCpuMs() - cpuBefore };
}

// An engine whose requests go to `listener`, which answers every history request with the pass's reply.
std::unique_ptr<ConversationEngine> passingEngine(
    Fixture &fixture, LocalStorageService &storage, RawHttpListener &listener, int size)
{
    const QByteArray reply = passReply(size);
    listener.respond = [reply](const RawHttpListener::Request &, QTcpSocket *connection) {
        RawHttpListener::answer(connection, 200, reply, "Content-Type: application/json\r\n");
    };
    Device &device = fixture.device;
    ConversationEngine::Services services { storage, device.socket, device.manager.onConnectionStateChanged(),
        device.preferences, ChatService(QUrl(listener.root().toString() + "/api"), device.preferences),
        listener.root() };
    return std::make_unique<ConversationEngine>(
        ConversationTarget { kConversation, true, kGroup, {} }, std::move(services));
}

// Handling 100 live messages plus the batch that inserts them.
double liveBurst(ConversationEngine &engine, int size, bool instrument)
{
    double batchMs = 0;
    QElapsedTimer batchTimer;
    QObject context;
    QObject::connect(engine.document().get(), &ConversationDocument::rowsAboutToBeInserted, &context,
        [&batchTimer] { batchTimer.start(); });
    bool merged = false;
    QObject::connect(&engine, &ConversationEngine::liveBatchMerged, &context, [&] {
        batchMs = msSince(batchTimer);
        merged = true;
    });
    QElapsedTimer timer;
    timer.start();
    if (instrument)
        CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < 100; ++i)
        engine.handleChatItem(
            QJsonObject { { "type", "new_group_message" }, { "message", serverMessage(size + 1000 + i) } });
    const double handleMs = msSince(timer);
    QDeadlineTimer deadline(30s);
    while (!merged && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    if (!merged)
        std::printf("unexpected: the burst was not merged\n");
    if (instrument)
        CALLGRIND_STOP_INSTRUMENTATION;
    return handleMs + batchMs;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Console::setSink([](const QString &) {});

    const QStringList arguments = app.arguments().mid(1);
    if (arguments.size() == 2) {
        const QString phase = arguments.at(0);
        const int size = arguments.at(1).toInt();
        Fixture fixture(size);
        LocalStorageService storage(fixture.device.paths(), fixture.device.preferences);
        RawHttpListener listener;
        listener.listen();
        auto engine = passingEngine(fixture, storage, listener, size);
        QElapsedTimer timer;
        timer.start();
        if (phase == QLatin1String("load")) {
            CALLGRIND_START_INSTRUMENTATION;
            QCoro::waitFor(storage.loadChatMessages(kConversation));
            CALLGRIND_STOP_INSTRUMENTATION;
            std::printf("load of %d: %.2f ms\n", size, msSince(timer));
            return 0;
        }
        if (phase == QLatin1String("open"))
            CALLGRIND_START_INSTRUMENTATION;
        QCoro::waitFor(engine->loadLocalMessages());
        if (phase == QLatin1String("open"))
            CALLGRIND_STOP_INSTRUMENTATION;
        double ms = msSince(timer);
        if (phase == QLatin1String("burst"))
            ms = liveBurst(*engine, size, true);
        else if (phase == QLatin1String("rest"))
            ms = mergeRest(*engine, size, true);
        else if (phase == QLatin1String("pass"))
            ms = passOnOpen(*engine, true).first;
        std::printf("%s into %d: %.2f ms\n", qPrintable(phase), size, ms);
        return 0;
    }

    std::printf("%7s | %8s %8s %7s | %8s %8s | %8s %8s | %9s %9s\n", "stored", "load ms", "open ms", "x load",
        "pass ms", "pass UI", "rest ms", "burst ms", "save UI", "save all");
    for (const int size : { 1000, 10000, 50000 }) {
        Fixture fixture(size);
        std::vector<double> loads, opens, passes, passUi, rests, bursts, saveUi, saveAll;
        for (int round = 0; round < 5; ++round) {
            {
                LocalStorageService storage(fixture.device.paths(), fixture.device.preferences);
                QElapsedTimer timer;
                timer.start();
                const qsizetype loaded = QCoro::waitFor(storage.loadChatMessages(kConversation)).size();
                loads.push_back(msSince(timer));
                if (loaded != size)
                    std::printf("unexpected: loaded %lld\n", qint64(loaded));
            }
            LocalStorageService storage(fixture.device.paths(), fixture.device.preferences);
            RawHttpListener listener;
            if (!listener.listen())
                std::printf("unexpected: no listener\n");
            auto engine = passingEngine(fixture, storage, listener, size);
            QElapsedTimer timer;
            timer.start();
            QCoro::waitFor(engine->loadLocalMessages());
            const int rows = engine->model()->rowCount();
            opens.push_back(msSince(timer));
            if (rows != size)
                std::printf("unexpected: %d rows\n", rows);

            const auto [passMs, passCpuMs] = passOnOpen(*engine, false);
            passes.push_back(passMs);
            passUi.push_back(passCpuMs);
            if (engine->model()->rowCount() != size + 200 - 100 - kLeftSends)
                std::printf("unexpected: %d rows after the pass\n", engine->model()->rowCount());
            rests.push_back(mergeRest(*engine, size, false));
            bursts.push_back(liveBurst(*engine, size, false));
            if (engine->model()->rowCount() != size + 200 + 200 - 100 - kLeftSends)
                std::printf("unexpected: %d rows after the merges\n", engine->model()->rowCount());

            QElapsedTimer saveTimer;
            saveTimer.start();
            QCoro::Task<> saving = engine->saveMessages();
            saveUi.push_back(msSince(saveTimer));
            QCoro::waitFor(std::move(saving));
            saveAll.push_back(msSince(saveTimer));
            // The next round starts from the same stored conversation.
            QCoro::waitFor(storage.saveChatMessages(kConversation, fixture.messages));
            QCoro::waitFor(storage.flush());
        }
        const double load = median(loads);
        const double open = median(opens);
        std::printf("%7d | %8.1f %8.1f %7.2f | %8.2f %8.2f | %8.2f %8.2f | %9.3f %9.1f\n", size, load, open,
            open / load, median(passes), median(passUi), median(rests), median(bursts), median(saveUi),
            median(saveAll));
    }
    return 0;
}
