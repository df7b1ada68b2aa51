// Three 200 MB files downloaded at once from the local backend, by the
// download service and by curl in the same run, pair by pair (the order within
// a pair alternates): each pair's ratio of throughput, their minimum, median
// and maximum, and the service's peak resident memory growth while the three
// run (their bodies stream to disk, so it should stay far below the files' size).
// Each run also shows the CPU time the backend spent serving it: both clients
// share one server, and a client that reads slowly leaves it idle.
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

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

namespace {
constexpr qint64 kFileSize = 200LL * 1000 * 1000;
constexpr int kFiles = 3;
constexpr int kPairs = 7;

// CPU seconds (user + system) of this process, or of its ended children.
double cpuSeconds(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system) the backend's process, this process's child
// "node", has used so far; 0 when it cannot be read.
double serverCpuSeconds()
{
    QFile children(QStringLiteral("/proc/self/task/%1/children").arg(QCoreApplication::applicationPid()));
    if (!children.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &each : children.readAll().split(' ')) {
        const QString pid = QString::fromLatin1(each.trimmed());
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (pid.isEmpty() || !comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "node")
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray line = stat.readAll();
        // The fields after the command's closing parenthesis, from the state
        // (the third) on: user time is the 14th, system time the 15th.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13)
            return 0;
        return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    return 0;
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
    QStringList storedPaths;
    QObject::connect(&service, &DownloadService::stored, [&](const QString &, const QString &path) {
        ++stored;
        if (QFileInfo(path).size() != kFileSize)
            ++failed;
        storedPaths.append(path);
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
    // Removed once timed, as curl's files are.
    for (const QString &path : std::as_const(storedPaths))
        QFile::remove(path);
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
    std::printf("%d files of %lld bytes at once, %d pairs of curl and the service\n", kFiles, kFileSize, kPairs);
    QList<double> ratios;
    qint64 highestGrowth = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
        qint64 curl = -1;
        double curlCpu = 0;
        double curlServerCpu = 0;
        double serviceServerCpu = 0;
        ServiceRun service;
        const auto runCurl = [&] {
            const double before = cpuSeconds(RUSAGE_CHILDREN);
            const double serverBefore = serverCpuSeconds();
            curl = curlRun(urls, me.token, curlDir.path());
            curlCpu = cpuSeconds(RUSAGE_CHILDREN) - before;
            curlServerCpu = serverCpuSeconds() - serverBefore;
        };
        const auto runService = [&] {
            const double serverBefore = serverCpuSeconds();
            service = serviceRun(urls, me.token, backend.serverRoot(), serviceRoot.path());
            serviceServerCpu = serverCpuSeconds() - serverBefore;
        };
        if (pair % 2 == 0) {
            runCurl();
            runService();
        } else {
            runService();
            runCurl();
        }
        if (curl < 0 || service.ms < 0) {
            std::printf("pair %d failed (curl %lld ms, service %lld ms)\n", pair + 1, curl, service.ms);
            return 1;
        }
        const double ratio = double(curl) / double(service.ms);
        ratios.append(ratio);
        highestGrowth = qMax(highestGrowth, service.peakGrowthKiB);
        std::printf("pair %d (%s first): curl %lld ms (%.0f MB/s, %.2f s CPU, server %.2f s CPU), service %lld ms "
                    "(%.0f MB/s, %.2f s CPU, server %.2f s CPU), ratio %.2f, peak growth %lld KiB\n",
            pair + 1, pair % 2 == 0 ? "curl" : "service", curl, megabytesPerSecond(total, curl), curlCpu, curlServerCpu,
            service.ms, megabytesPerSecond(total, service.ms), service.cpu, serviceServerCpu, ratio,
            service.peakGrowthKiB);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("service / curl throughput over %d pairs: min %.2f, median %.2f, max %.2f\n", kPairs, ratios.first(),
        ratios.at(ratios.size() / 2), ratios.last());
    std::printf("highest peak resident growth of the service: %.1f MB\n", double(highestGrowth) / 1024.0);
    return 0;
}
