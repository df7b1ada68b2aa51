#include "utils/large_buffer.h"

#include <QThreadPool>
#include <QtConcurrent>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <atomic>

#include <cstdint>

namespace {
constexpr qint64 kHugePage = 2 * 1024 * 1024;
// Below this a buffer holds no whole huge page worth asking for.
constexpr qint64 kLarge = 2 * kHugePage;

// Parts of this size are read at once by the pool's threads.
constexpr qint64 kPart = kHugePage;

// Fills the buffer from the file's first bytes in parts on the pool; false
// when any part came short or failed (the caller then reads it in order).
bool readInParts([[maybe_unused]] QFile &file, [[maybe_unused]] char *data, [[maybe_unused]] qint64 size,
    [[maybe_unused]] QThreadPool *pool)
{
#ifdef Q_OS_LINUX
    const int fd = file.handle();
    if (fd < 0)
        return false;
    QList<qint64> starts;
    for (qint64 start = 0; start < size; start += kPart)
        starts.append(start);
    std::atomic<bool> complete { true };
    QtConcurrent::blockingMap(pool, starts, [&](qint64 start) {
        const qint64 end = std::min(size, start + kPart);
        for (qint64 at = start; at < end && complete.load(std::memory_order_relaxed);) {
            const ssize_t got = pread(fd, data + at, size_t(end - at), off_t(at));
            if (got <= 0) {
                complete = false;
                return;
            }
            at += got;
        }
    });
    return complete && file.seek(size);
#else
    return false;
#endif
}

// Advises the whole huge pages inside the buffer; a hint only.
void adviseHugePages([[maybe_unused]] char *data, [[maybe_unused]] qint64 size)
{
#if defined(Q_OS_LINUX) && defined(MADV_HUGEPAGE)
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + std::uintptr_t(size)) & ~std::uintptr_t(kHugePage - 1);
    if (end > begin)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// Sets up the pages of the whole buffer at once, for writing. Each page
// first touched one by one costs a fault of its own, which on a virtual
// machine is dearer than the copy into it; a hint only (older systems ignore it).
void populate([[maybe_unused]] char *data, [[maybe_unused]] qint64 size)
{
#if defined(Q_OS_LINUX) && defined(MADV_POPULATE_WRITE)
    const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(data) + std::uintptr_t(size);
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}
} // namespace

QByteArray LargeBuffer::uninitialized(qsizetype size)
{
    QByteArray buffer(size, Qt::Uninitialized);
    if (size >= kLarge) {
        adviseHugePages(buffer.data(), size);
        populate(buffer.data(), size);
    }
    return buffer;
}

std::optional<QByteArray> LargeBuffer::readAll(QFile &file, QThreadPool *pool)
{
    const qint64 expected = file.size();
    QByteArray text;
    if (expected >= kLarge) {
        text = uninitialized(expected);
        qint64 got = 0;
        if (pool && file.pos() == 0) {
            if (readInParts(file, text.data(), expected, pool))
                got = expected;
            else if (!file.seek(0))
                return std::nullopt;
        }
        while (got < expected) {
            const qint64 chunk = file.read(text.data() + got, expected - got);
            if (chunk < 0)
                return std::nullopt;
            if (chunk == 0)
                break;
            got += chunk;
        }
        text.truncate(got);
    }
    // A small file, or whatever a growing one gained since its size was taken.
    const QByteArray rest = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    if (text.isEmpty())
        return rest;
    text.append(rest);
    return text;
}
