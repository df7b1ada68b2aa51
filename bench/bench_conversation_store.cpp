// Saving and loading conversations of 1k, 10k and 50k messages through the
// conversation store, against writing and reading the same bytes raw.
//
// raw write  = the same bytes written whole through a temporary file and renamed
//              (what any save must do), plus the same bytes as the preference
//              backup, which the stored format also requires;
// raw read   = reading the file's bytes.
// save       = one changed and one added message, from the call until stored;
//              "UI thread" is the time the call itself takes before it returns.
// cold load  = a new store reading the file; warm load = a store that has the
//              conversation in memory.
#include "services/local_storage_service.h"
#include "services/preferences_store.h"
#include "utils/console.h"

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

double medianMs(int rounds, const std::function<void()> &work)
{
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        samples.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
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
    std::printf("%8s %6s | %8s %8s %9s | %7s %6s %6s %6s %8s | %8s %9s %6s %9s\n", "messages", "MB", "raw file",
        "raw pref", "raw total", "save", "ratio", "UI", "UI max", "1st save", "raw read", "cold load", "ratio",
        "warm load");

    for (const int count : { 1000, 10000, 50000 }) {
        QTemporaryDir dir;
        const Paths paths = Paths::underRoot(dir.path());
        PreferencesStore preferences(paths.preferencesFile());
        auto storage = std::make_unique<LocalStorageService>(paths, preferences);
        const int rounds = count >= 50000 ? 7 : 15;
        const QString id = QStringLiteral("group_bench");
        const QString file = paths.appDataDir() + QStringLiteral("/chat_data/") + ConversationStore::fileNameFor(id);

        QList<QJsonObject> messages;
        for (int i = 0; i < count; ++i)
            messages.append(makeMessage(i));

        QElapsedTimer firstTimer;
        firstTimer.start();
        QCoro::waitFor(storage->saveChatMessages(id, messages));
        const double firstSave = double(firstTimer.nsecsElapsed()) / 1e6;

        int next = count;
        std::vector<double> uiSamples;
        const double save = medianMs(rounds, [&] {
            messages[next % count].insert(QStringLiteral("status"), QStringLiteral("read"));
            messages.append(makeMessage(next++));
            QElapsedTimer ui;
            ui.start();
            QCoro::Task<> saving = storage->saveChatMessages(id, messages);
            uiSamples.push_back(double(ui.nsecsElapsed()) / 1e6);
            QCoro::waitFor(std::move(saving));
        });

        const QByteArray bytes = readAll(file);
        const QString rawFile = dir.filePath(QStringLiteral("raw.json"));
        const double rawWrite = medianMs(rounds, [&] {
            QSaveFile out(rawFile);
            out.open(QIODevice::WriteOnly);
            out.write(bytes);
            out.commit();
        });
        const double rawPreference
            = medianMs(rounds, [&] { preferences.setStringUtf8(QStringLiteral("raw_copy"), bytes); });
        const double rawRead = medianMs(rounds, [&] { readAll(rawFile); });

        const double coldLoad = medianMs(rounds, [&] {
            storage = std::make_unique<LocalStorageService>(paths, preferences);
            QCoro::waitFor(storage->loadChatMessages(id));
        });
        const double warmLoad = medianMs(rounds, [&] { QCoro::waitFor(storage->loadChatMessages(id)); });
        if (QCoro::waitFor(storage->loadChatMessages(id)).size() != messages.size()) {
            std::fprintf(stderr, "loaded list differs\n");
            return 1;
        }

        std::sort(uiSamples.begin(), uiSamples.end());
        const double uiMs = uiSamples[uiSamples.size() / 2];
        const double uiMaxMs = uiSamples.back();
        const double rawTotal = rawWrite + rawPreference;
        std::printf("%8d %6.1f | %8.2f %8.2f %9.2f | %7.2f %6.2f %6.3f %6.3f %8.2f | %8.2f %9.2f %6.1f %9.3f\n", count,
            double(bytes.size()) / 1e6, rawWrite, rawPreference, rawTotal, save, save / rawTotal, uiMs, uiMaxMs,
            firstSave, rawRead, coldLoad, coldLoad / rawRead, warmLoad);
        std::fflush(stdout);
    }
    std::printf(
        "(times in ms, medians unless max; save ratio = save / raw total, load ratio = cold load / raw read)\n");
    return 0;
}
