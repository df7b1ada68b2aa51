/*
 * Multiplies durations by one process-wide atomic factor, which can be read from any thread
 * without a lock.
 */
#include "config/delay_scale.h"

#include <atomic>
#include <cmath>

namespace {
std::atomic<double> g_factor { 1.0 };
}

std::chrono::milliseconds DelayScale::scaled(std::chrono::milliseconds delay)
{
    // At factor 0.01 a 20 ms delay gives 0.2, rounds to 0 and is raised to 1 ms.
    const double factor = g_factor.load(std::memory_order_relaxed);
    if (factor == 1.0 || delay.count() <= 0)
        return delay;
    // Keep at least 1 ms so a scaled timer still fires after the current turn.
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(double(delay.count()) * factor)));
}

int DelayScale::scaledMs(int delayMs)
{
    return int(scaled(std::chrono::milliseconds(delayMs)).count());
}

void DelayScale::setFactorForTesting(double factor)
{
    // Zero, negative and NaN factors fall back to 1.0.
    g_factor.store(factor > 0 ? factor : 1.0, std::memory_order_relaxed);
}

double DelayScale::factor()
{
    return g_factor.load(std::memory_order_relaxed);
}
