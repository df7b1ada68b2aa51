// Saving and loading conversations of 1k, 10k and 50k messages through the
// conversation store, against writing and reading the same bytes raw. Each
// figure is taken in ROUNDS (7) interleaved pairs with its anchor, and the
// minimum, median and maximum of the pairs' ratios are printed:
//   bench_conversation_store [ROUNDS]
//
// raw write  = the same bytes written whole through a temporary file and renamed
//              (what any save must do), plus the same bytes as the preference
//              backup, which the stored format also requires;
// raw read   = reading the file's bytes.
// save       = the open conversation's document with one changed and one added
//              message, from the save until stored (the application's save);
//              "UI" is the time the call itself takes before it returns;
// list save  = the same change saved as a whole list of messages;
// open       = a new store opening the conversation's document (the
//              application's load), in MB/s of the file; cold list = a new
//              store reading the whole list of messages.
#include "storage/local_storage_service.h"
#include "storage/preferences_store.h"
#include "utils/console.h"
#include "utils/json_id.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {
QJsonObject makeMessage(int i)
{
    QJsonObject message { { "id", QStringLiteral("msg_%1").arg(1700000000000LL + i) },
        { "text",
            QStringLiteral("Message %1: a line of ordinary chat text, 中文也有一些, with a link https://example.com/x")
                .arg(i) },
        { "timestamp",
            QDateTime::fromMSecsSinceEpoch(1700000000000LL + i * 1000LL, QTimeZone::utc())
                .toString(Qt::ISODateWithMs) },
        { "isMe", i % 3 == 0 }, { "status", "sent" }, { "sourceDeviceId", "dev_3f2504e04f8941d3" } };
    if (i % 5 == 0) {
        message.insert("fileType", "image");
        message.insert("fileName", QStringLiteral("photo_%1.jpg").arg(i));
        message.insert("fileUrl", QStringLiteral("/api/files/download/%1").arg(i));
        message.insert("fileSize", 123456 + i);
        message.insert(
            "filePath", QStringLiteral("/home/user/.local/share/palimo/files_cache/photo_%1_1700000000000.jpg").arg(i));
        message.insert("downloadCompleted", true);
    }
    return message;
}

double timeMs(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

struct Spread
{
    double min, median, max;
};

Spread spreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return { values.front(), values[values.size() / 2], values.back() };
}

double median(std::vector<double> values)
{
    return spreadOf(std::move(values)).median;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Console::setSink([](const QString &) {});
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::printf("%d interleaved pairs per figure; ratios min/median/max\n", rounds);
    std::printf("%8s %6s | %9s | %7s %17s %6s | %9s %17s | %8s | %8s %6s %17s | %9s %6s\n", "messages", "MB",
        "raw write", "save", "x raw", "UI", "list save", "x raw", "raw read", "open", "MB/s", "x raw read", "cold list",
        "MB/s");

    for (const int count : { 1000, 10000, 50000 }) {
        QTemporaryDir dir;
        const Paths paths = Paths::underRoot(dir.path());
        PreferencesStore preferences(paths.preferencesFile());
        auto storage = std::make_unique<LocalStorageService>(paths, preferences);
        const QString id = QStringLiteral("group_bench");
        const QString file = paths.appDataDir() + QStringLiteral("/chat_data/") + ConversationStore::fileNameFor(id);
        const QString rawFile = dir.filePath(QStringLiteral("raw.json"));

        QList<QJsonObject> messages;
        for (int i = 0; i < count; ++i)
            messages.append(makeMessage(i));
        QCoro::waitFor(storage->saveChatMessages(id, messages));
        QCoro::waitFor(storage->flush());

        const auto rawWrite = [&] {
            const QByteArray bytes = readAll(file);
            return timeMs([&] {
                QSaveFile out(rawFile);
                out.open(QIODevice::WriteOnly);
                out.write(bytes);
                out.commit();
                preferences.setBytes(QStringLiteral("raw_copy"), bytes);
            });
        };

        // The application's save: the open document, changed, saved.
        int next = count;
        std::vector<double> raw, save, saveRatio, ui, listSave, listRatio;
        {
            std::shared_ptr<ConversationDocument> document = QCoro::waitFor(storage->openConversation(id));
            for (int round = 0; round < rounds; ++round) {
                const QString changed = JsonId::text(document->at(next % count).value(QStringLiteral("id")));
                save.push_back(timeMs([&] {
                    document->update(changed, QJsonObject { { "status", "read" } });
                    document->insertByTime({ makeMessage(next++) });
                    QElapsedTimer call;
                    call.start();
                    QCoro::Task<bool> saving = document->save();
                    ui.push_back(double(call.nsecsElapsed()) / 1e6);
                    QCoro::waitFor(std::move(saving));
                }));
                raw.push_back(rawWrite());
                saveRatio.push_back(save.back() / raw.back());
            }
        }
        // The same change as a whole list, through a store without the document.
        storage = std::make_unique<LocalStorageService>(paths, preferences);
        messages = QCoro::waitFor(storage->loadChatMessages(id));
        for (int round = 0; round < rounds; ++round) {
            messages[next % count].insert(QStringLiteral("status"), QStringLiteral("read"));
            messages.append(makeMessage(next++));
            listSave.push_back(timeMs([&] { QCoro::waitFor(storage->saveChatMessages(id, messages)); }));
            listRatio.push_back(listSave.back() / rawWrite());
        }
        QCoro::waitFor(storage->flush());

        const double megabytes = double(readAll(file).size()) / 1e6;
        std::vector<double> rawRead, open, openRatio, coldList;
        for (int round = 0; round < rounds; ++round) {
            rawRead.push_back(timeMs([&] { readAll(file); }));
            storage = std::make_unique<LocalStorageService>(paths, preferences);
            open.push_back(timeMs([&] { QCoro::waitFor(storage->openConversation(id)); }));
            openRatio.push_back(open.back() / rawRead.back());
            storage = std::make_unique<LocalStorageService>(paths, preferences);
            coldList.push_back(timeMs([&] { QCoro::waitFor(storage->loadChatMessages(id)); }));
        }
        if (QCoro::waitFor(storage->loadChatMessages(id)).size() != messages.size()) {
            std::fprintf(stderr, "loaded list differs\n");
            return 1;
        }

        const Spread saveSpread = spreadOf(saveRatio);
        const Spread listSpread = spreadOf(listRatio);
        const Spread openSpread = spreadOf(openRatio);
        std::printf("%8d %6.1f | %9.2f | %7.2f %5.2f %5.2f %5.2f %6.3f | %9.2f %5.2f %5.2f %5.2f | %8.2f | %8.2f %6.0f "
                    "%5.2f %5.2f %5.2f | %9.2f %6.0f\n",
            count, megabytes, median(raw), median(save), saveSpread.min, saveSpread.median, saveSpread.max, median(ui),
            median(listSave), listSpread.min, listSpread.median, listSpread.max, median(rawRead), median(open),
            megabytes / (median(open) / 1000.0), openSpread.min, openSpread.median, openSpread.max, median(coldList),
            megabytes / (median(coldList) / 1000.0));
        std::fflush(stdout);
    }
    std::printf("(times in ms, medians; goals at 50k: save at most 1.3x the raw write, open at least 300 MB/s)\n");
    return 0;
}
