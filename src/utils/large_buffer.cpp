#include "utils/large_buffer.h"

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

#include <cstdint>

namespace {
constexpr qint64 kHugePage = 2 * 1024 * 1024;
// Below this a buffer holds no whole huge page worth asking for.
constexpr qint64 kLarge = 2 * kHugePage;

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
} // namespace

QByteArray LargeBuffer::uninitialized(qsizetype size)
{
    QByteArray buffer(size, Qt::Uninitialized);
    if (size >= kLarge)
        adviseHugePages(buffer.data(), size);
    return buffer;
}

std::optional<QByteArray> LargeBuffer::readAll(QFile &file)
{
    const qint64 expected = file.size();
    QByteArray text;
    if (expected >= kLarge) {
        text = uninitialized(expected);
        qint64 got = 0;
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
