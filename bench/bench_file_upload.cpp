// Peak memory of a 25 MiB file upload through ChatService against the local
// backend: the process's peak resident size is reset just before the send
// and read after it, so the figure is what the send itself needed. Also the
// upload's progress: how often the request reported, and how many readings a
// conversation record receives at one per 500 ms.
#include "api/chat_service.h"
#include "conversation/transfer_meter.h"
#include "process_memory.h"
#include "support/await_task.h"
#include "support/backend_devices.h"
#include "utils/console.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

namespace {
constexpr qint64 kFileSize = 25 * 1024 * 1024;
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Console::setSink([](const QString &) {});

    DevBackend backend;
    if (!backend.start())
        return 1;
    const BackendDevice device = registerBackendDevice(backend, "bench-upload");
    putBackendGroup(backend, "g1", { device.serverId });

    QTemporaryDir dir;
    const QString path = dir.filePath("big.bin");
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        QByteArray chunk(1024 * 1024, Qt::Uninitialized);
        for (qint64 written = 0; written < kFileSize; written += chunk.size()) {
            for (qsizetype i = 0; i < chunk.size(); ++i)
                chunk[i] = char((written + i) * 31 % 251);
            file.write(chunk);
        }
    }

    const ChatService chat(backend.apiBase(), *device.preferences);
    // A small send first, so the network stack's own set-up is not counted.
    awaitTask(chat.sendGroupMessage("warm-up", "g1"));

    const bool reset = resetPeak();
    const qint64 rssBefore = statusKiB("VmRSS");
    const qint64 peakBefore = statusKiB("VmHWM");
    QElapsedTimer timer;
    timer.start();
    int reports = 0;
    QList<double> readings;
    TransferMeter meter;
    meter.start();
    const RestResult<MessageSendResponse> sent
        = awaitTask(chat.sendGroupFile(path, "big.bin", "other", "g1", [&](qint64 done, qint64 total) {
              ++reports;
              if (const std::optional<TransferSample> reading = meter.update(done, total))
                  readings.append(reading->progress);
          }));
    const double seconds = double(timer.elapsed()) / 1000.0;
    const qint64 peakAfter = statusKiB("VmHWM");

    if (!sent) {
        std::printf("upload failed: %s\n", qPrintable(sent.errorMessage()));
        return 1;
    }
    std::printf("file: %lld KiB, uploaded %lld bytes in %.2f s\n", kFileSize / 1024,
        qint64(sent.value().value("fileSize").toInteger()), seconds);
    std::printf("peak reset: %s\n", reset ? "yes" : "no (peak since start)");
    std::printf(
        "resident before: %lld KiB, peak before: %lld KiB, peak after: %lld KiB\n", rssBefore, peakBefore, peakAfter);
    std::printf("peak growth during the upload: %lld KiB (%.1f%% of the file)\n", peakAfter - rssBefore,
        100.0 * double(peakAfter - rssBefore) / double(kFileSize / 1024));
    QStringList steps;
    for (const double progress : std::as_const(readings))
        steps.append(QString::number(progress * 100, 'f', 1) + u'%');
    std::printf("progress: %d reports from the request, %lld readings at one per 500 ms: %s\n", reports,
        qint64(readings.size()), qPrintable(steps.join(QStringLiteral(", "))));
    return 0;
}
