// Three 200 MB files downloaded at once from the local backend, by the
// download service and by curl in the same run: throughput side by side, and
// the service's peak resident memory growth while the three run (their bodies
// stream to disk, so it should stay far below the files' size).
#include "conversation/download_service.h"
#include "process_memory.h"
#include "support/backend_devices.h"
#include "utils/console.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

#include <sys/resource.h>

namespace {
constexpr qint64 kFileSize = 200LL * 1000 * 1000;
constexpr int kFiles = 3;
constexpr int kRounds = 3;

// CPU seconds (user + system) of this process, or of its ended children.
double cpuSeconds(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double megabytesPerSecond(qint64 bytes, qint64 ms)
{
    return ms > 0 ? double(bytes) / 1e6 / (double(ms) / 1000.0) : 0.0;
}

// Seconds for curl to fetch every URL at once into `directory`; -1 on failure.
qint64 curlRun(const QStringList &urls, const QString &token, const QString &directory)
{
    QList<QProcess *> processes;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < urls.size(); ++i) {
        auto *curl = new QProcess;
        curl->start(QStringLiteral("curl"),
            { QStringLiteral("-sSf"), QStringLiteral("-H"), QStringLiteral("Authorization: Bearer ") + token,
                QStringLiteral("-o"), directory + QStringLiteral("/curl_%1.bin").arg(i), urls.at(i) });
        processes.append(curl);
    }
    bool ok = true;
    for (QProcess *curl : std::as_const(processes)) {
        ok = curl->waitForFinished(600000) && curl->exitStatus() == QProcess::NormalExit && curl->exitCode() == 0 && ok;
        delete curl;
    }
    const qint64 elapsed = timer.elapsed();
    for (int i = 0; i < urls.size(); ++i)
        QFile::remove(directory + QStringLiteral("/curl_%1.bin").arg(i));
    return ok ? elapsed : -1;
}

struct ServiceRun
{
    qint64 ms = -1;
    qint64 peakGrowthKiB = 0;
    double cpu = 0;
};

ServiceRun serviceRun(const QStringList &urls, const QString &token, const QUrl &serverRoot, const QString &root)
{
    FileCache cache([root] { return root; }, systemClock());
    DownloadService service(
        [serverRoot] { return serverRoot; }, [token] { return std::optional<QString>(token); }, cache);
    int stored = 0;
    int failed = 0;
    QObject::connect(&service, &DownloadService::stored, [&](const QString &, const QString &path) {
        ++stored;
        if (QFileInfo(path).size() != kFileSize)
            ++failed;
        QFile::remove(path);
    });
    QObject::connect(&service, &DownloadService::failed, [&] { ++failed; });

    resetPeak();
    const qint64 before = statusKiB("VmRSS");
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer timer;
    timer.start();
    for (const QString &url : urls)
        service.request(url, QStringLiteral("big.bin"));
    while (stored + failed < urls.size())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    ServiceRun run;
    run.ms = failed == 0 ? timer.elapsed() : -1;
    run.peakGrowthKiB = statusKiB("VmHWM") - before;
    run.cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    return run;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Console::setSink([](const QString &) {});

    DevBackend backend;
    if (!backend.start())
        return 1;
    BackendDevice me;
    BackendDevice peer;
    if (!registerPeersInGroup(backend, QStringLiteral("g1"), me, peer))
        return 1;
    QStringList urls;
    for (int i = 0; i < kFiles; ++i) {
        const QJsonObject record = backend
                                       .post(QStringLiteral("/files"),
                                           QJsonObject { { QStringLiteral("senderId"), peer.serverId },
                                               { QStringLiteral("groupId"), QStringLiteral("g1") },
                                               { QStringLiteral("fileName"), QStringLiteral("big.bin") },
                                               { QStringLiteral("size"), kFileSize } })
                                       .toObject();
        urls.append(backend.serverRoot().toString() + record.value(QStringLiteral("fileUrl")).toString());
    }

    QTemporaryDir curlDir;
    QTemporaryDir serviceRoot;
    const qint64 total = kFileSize * kFiles;
    std::printf("%d files of %lld bytes at once, %d rounds (curl, then the service)\n", kFiles, kFileSize, kRounds);
    qint64 bestCurl = -1;
    ServiceRun bestService;
    qint64 highestGrowth = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double curlCpuBefore = cpuSeconds(RUSAGE_CHILDREN);
        const qint64 curl = curlRun(urls, me.token, curlDir.path());
        const double curlCpu = cpuSeconds(RUSAGE_CHILDREN) - curlCpuBefore;
        const ServiceRun service = serviceRun(urls, me.token, backend.serverRoot(), serviceRoot.path());
        if (curl < 0 || service.ms < 0) {
            std::printf("round %d failed (curl %lld ms, service %lld ms)\n", round + 1, curl, service.ms);
            return 1;
        }
        std::printf("round %d: curl %lld ms (%.0f MB/s, %.2f s CPU), service %lld ms (%.0f MB/s, %.2f s CPU), "
                    "peak growth %lld KiB\n",
            round + 1, curl, megabytesPerSecond(total, curl), curlCpu, service.ms,
            megabytesPerSecond(total, service.ms), service.cpu, service.peakGrowthKiB);
        if (bestCurl < 0 || curl < bestCurl)
            bestCurl = curl;
        if (bestService.ms < 0 || service.ms < bestService.ms)
            bestService = service;
        highestGrowth = qMax(highestGrowth, service.peakGrowthKiB);
    }
    std::printf("best: curl %.0f MB/s, service %.0f MB/s, ratio %.2f x curl\n", megabytesPerSecond(total, bestCurl),
        megabytesPerSecond(total, bestService.ms), double(bestCurl) / double(bestService.ms));
    std::printf("highest peak resident growth of the service: %.1f MB\n", double(highestGrowth) / 1024.0);
    return 0;
}
