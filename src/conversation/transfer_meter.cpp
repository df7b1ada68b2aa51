/*
 * Measures speed between readings: the timer and byte count restart at each reading given out, and
 * start() must run before the first update().
 */
#include "conversation/transfer_meter.h"

#include "config/delay_scale.h"

#include <cmath>

TransferMeter::TransferMeter(std::chrono::milliseconds interval)
    : m_interval(interval)
{ }

void TransferMeter::start()
{
    m_sinceLast.start();
    m_lastBytes = 0;
}

std::optional<TransferSample> TransferMeter::update(qint64 done, qint64 total)
{
    if (total <= 0)
        return std::nullopt;
    const qint64 elapsed = m_sinceLast.elapsed();
    // Returning here leaves the byte count alone, so skipped bytes count in the next reading.
    if (elapsed < DelayScale::scaled(m_interval).count() || elapsed <= 0)
        return std::nullopt;
    const TransferSample reading = sample(done, total, done - m_lastBytes, elapsed);
    m_lastBytes = done;
    m_sinceLast.start();
    return reading;
}

TransferSample TransferMeter::sample(qint64 done, qint64 total, qint64 bytesSince, qint64 elapsedMs)
{
    TransferSample reading;
    reading.progress = total > 0 ? double(done) / double(total) : 0.0;
    // 512000 bytes in 500 ms give 1000 KiB/s; with 2048000 bytes remaining, the time left is 2 s.
    reading.speedKBps = elapsedMs > 0 ? double(bytesSince) / double(elapsedMs) * 1000.0 / 1024.0 : 0.0;
    if (reading.speedKBps > 0)
        reading.etaSeconds = qint64(std::round(double(total - done) / 1024.0 / reading.speedKBps));
    return reading;
}
