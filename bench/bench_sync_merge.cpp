// The merge of synced messages into stored conversations of 1k, 10k and 50k
// messages, and a live burst.
//
// batch   = 200 messages in the backend's form, 100 of them already stored and
//           100 new ones (newer, in shuffled order, so the merge has to sort),
//           through the de-duplication and the conversation store, from the
//           call until stored;
// merge   = the insert into the conversation's open document alone (what runs
//           on the UI thread; the save only takes a snapshot there);
// per 1k  = batch time per thousand stored messages, which stays flat when the
//           cost grows linearly with the conversation;
// burst   = 100 generic message events of one message each into a stored
//           conversation of 10k, all started before the first has finished, as
//           they arrive from the socket; "writes" counts the stored versions.
//
// Arguments, optional: the stored sizes to run (for a profiler run of one size);
// the burst runs only without them.
#include "api/offline_sync_service.h"
#include "platform/paths.h"
#include "realtime/enhanced_sync_manager.h"
#include "storage/conversation_document.h"
#include "storage/local_storage_service.h"
#include "storage/preferences_store.h"
#include "support/fake_host_resolver.h"
#include "utils/console.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimeZone>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {
constexpr qint64 kEpoch = 1700000000000LL;

// A group message as the backend sends it.
QJsonObject makeMessage(int i)
{
    QJsonObject message { { "id", QStringLiteral("msg_%1").arg(kEpoch + i) }, { "groupId", "grp_bench" },
        { "sourceDeviceId", "dev_3f2504e04f8941d3" },
        { "content",
            QStringLiteral("Message %1: a line of ordinary chat text, 中文也有一些, with a link https://example.com/x")
                .arg(i) },
        { "createdAt",
            QDateTime::fromMSecsSinceEpoch(kEpoch + i * 1000LL, QTimeZone::utc()).toString(Qt::ISODateWithMs) },
        { "status", "sent" } };
    if (i % 5 == 0) {
        message.insert("fileType", "image");
        message.insert("fileName", QStringLiteral("photo_%1.jpg").arg(i));
        message.insert("fileUrl", QStringLiteral("/api/messages/files/file_%1").arg(i));
        message.insert("fileSize", 123456 + i);
    }
    return message;
}

struct Fixture
{
    QTemporaryDir dir;
    PreferencesStore preferences { dir.filePath("prefs.sqlite") };
    LocalStorageService storage { Paths::underRoot(dir.path()), preferences };
    FakeResolver resolver;
    OfflineSyncService offline { QUrl("http://127.0.0.1:9/api"), preferences };
    WebSocketManager socket { QUrl("http://127.0.0.1:9"), preferences, resolver, { "a", "b", "c" } };
    EnhancedSyncManager manager { offline, storage, socket, preferences };

    explicit Fixture(int stored)
    {
        EnhancedSyncManager::MessageList messages;
        messages.reserve(stored);
        for (int i = 0; i < stored; ++i)
            messages.append(makeMessage(i));
        QCoro::waitFor(storage.saveChatMessages("group_grp_bench", messages));
    }
};

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Console::setSink([](const QString &) {});
    std::mt19937 random(7);

    QList<int> sizes;
    for (const QString &argument : app.arguments().mid(1))
        sizes.append(argument.toInt());
    const bool burst = sizes.isEmpty();
    if (burst)
        sizes = { 1000, 10000, 50000 };

    std::printf("%8s | %9s %9s %8s | %9s\n", "stored", "batch ms", "merge ms", "per 1k", "stored after");
    for (const int stored : std::as_const(sizes)) {
        // Three rounds on fresh conversations; the median is printed.
        std::vector<double> batchTimes;
        std::vector<double> mergeTimes;
        qsizetype after = 0;
        for (int round = 0; round < 3; ++round) {
            Fixture fixture(stored);
            EnhancedSyncManager::MessageList batch;
            for (int i = 0; i < 100; ++i)
                batch.append(makeMessage(stored - 100 + i)); // already stored
            EnhancedSyncManager::MessageList fresh;
            for (int i = 0; i < 100; ++i)
                fresh.append(makeMessage(stored + i));
            std::shuffle(fresh.begin(), fresh.end(), random);
            batch.append(fresh);

            const EnhancedSyncManager::MessageList storedList
                = QCoro::waitFor(fixture.storage.loadChatMessages("group_grp_bench"));
            ConversationDocument document("group_grp_bench", storedList, {});
            QElapsedTimer mergeTimer;
            mergeTimer.start();
            document.insertByTime(batch);
            mergeTimes.push_back(msSince(mergeTimer));
            const EnhancedSyncManager::MessageList &merged = document.records();

            QElapsedTimer timer;
            timer.start();
            const int counted = QCoro::waitFor(fixture.manager._processMessagesWithEnhancedDeduplication(batch));
            batchTimes.push_back(msSince(timer));
            after = QCoro::waitFor(fixture.storage.loadChatMessages("group_grp_bench")).size();
            if (counted != 200 || after != stored + 100 || merged.size() != after)
                std::printf("unexpected: counted %d, stored %lld\n", counted, qint64(after));
        }
        std::sort(batchTimes.begin(), batchTimes.end());
        std::sort(mergeTimes.begin(), mergeTimes.end());
        std::printf("%8d | %9.1f %9.1f %8.2f | %9lld\n", stored, batchTimes[1], mergeTimes[1],
            batchTimes[1] / (stored / 1000.0), qint64(after));
    }

    if (burst) {
        Fixture fixture(10000);
        int writes = 0;
        QObject::connect(&fixture.storage, &LocalStorageService::conversationChanged, [&writes] { ++writes; });
        std::vector<QCoro::Task<int>> events;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 100; ++i) {
            QJsonObject message = makeMessage(10000 + i);
            message.insert("type", "message");
            events.push_back(fixture.manager._processMessagesWithEnhancedDeduplication({ message }));
        }
        int counted = 0;
        for (auto &event : events)
            counted += QCoro::waitFor(std::move(event));
        const double total = msSince(timer);
        const qsizetype after = QCoro::waitFor(fixture.storage.loadChatMessages("group_grp_bench")).size();
        std::printf("\nburst of 100 into 10000: %.1f ms, %d counted, %d writes, %lld stored\n", total, counted, writes,
            qint64(after));
    }
    return 0;
}
