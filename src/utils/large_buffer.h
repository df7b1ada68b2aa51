#pragma once

#include <QByteArray>
#include <QFile>

#include <optional>

class QThreadPool;

// Buffers of many megabytes (a conversation's file as it is read or
// written). A large buffer is asked to be backed by huge pages where the
// system offers them, and its pages are set up in one call: filling it then
// costs no page fault per 4 KiB, which on a virtual machine is most of the
// time that filling takes.
class LargeBuffer
{
public:
    LargeBuffer() = delete;

    // A buffer of `size` bytes whose contents are not set yet.
    static QByteArray uninitialized(qsizetype size);
    // The contents of an open file, or nullopt when reading failed (the file's
    // error tells why). With a pool, a large file is read in parts at once on
    // it: the pages of the buffer are filled (and first cleared by the system)
    // on several cores instead of one.
    static std::optional<QByteArray> readAll(QFile &file, QThreadPool *pool = nullptr);
};
