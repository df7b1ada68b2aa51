#pragma once

#include <QElapsedTimer>

#include <chrono>
#include <optional>

// One reading of a transfer: the share done (0.0 to 1.0), the speed in
// kibibytes per second since the reading before, and the seconds left at that
// speed (none while the speed is 0).
struct TransferSample
{
    double progress = 0.0;
    double speedKBps = 0.0;
    std::optional<qint64> etaSeconds;
};

// Turns the byte counts that a request reports into readings, at most one per
// interval (500 ms, scaled for tests), so a fast transfer does not rebuild the
// view for every chunk.
class TransferMeter
{
public:
    explicit TransferMeter(std::chrono::milliseconds interval = std::chrono::milliseconds(500));

    // Starts counting from now and from 0 bytes.
    void start();
    // A reading when the interval has passed since the previous one (the first
    // one: since the start); none otherwise, and none without a total.
    std::optional<TransferSample> update(qint64 done, qint64 total);

    // speed := bytes / elapsed ms x 1000 / 1024; eta := remaining / 1024 / speed, rounded.
    static TransferSample sample(qint64 done, qint64 total, qint64 bytesSince, qint64 elapsedMs);

private:
    std::chrono::milliseconds m_interval;
    QElapsedTimer m_sinceLast;
    qint64 m_lastBytes = 0;
};
