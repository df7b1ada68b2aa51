#pragma once

#include <chrono>

// Every timer of the application takes its duration through scaled(), so the
// values in the code stay the real ones while a test can run them faster.
// Production never changes the factor; it is 1.
class DelayScale
{
public:
    static std::chrono::milliseconds scaled(std::chrono::milliseconds delay);
    static int scaledMs(int delayMs);

    // Test-only: factor applied to every delay (0.01 turns 3 s into 30 ms).
    static void setFactorForTesting(double factor);
    static double factor();
};
