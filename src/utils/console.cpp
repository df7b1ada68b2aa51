/*
 * Hands each line to the installed sink or, without one, writes it to standard output as UTF-8,
 * under one mutex.
 */
#include "utils/console.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex &consoleMutex()
{
    static std::mutex mutex;
    return mutex;
}

Console::Sink &consoleSink()
{
    static Console::Sink sink;
    return sink;
}
} // namespace

void Console::line(const QString &text)
{
    std::lock_guard lock(consoleMutex());
    if (const auto &sink = consoleSink()) {
        // Runs with the non-recursive mutex held, so a sink must not call line() or setSink()
        // itself.
        sink(text);
        return;
    }
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Console::setSink(Sink sink)
{
    std::lock_guard lock(consoleMutex());
    consoleSink() = std::move(sink);
}
