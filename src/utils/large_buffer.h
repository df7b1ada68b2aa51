#pragma once

#include <QByteArray>
#include <QFile>

#include <optional>

// Buffers of many megabytes (a conversation's file as it is read or
// written). A large buffer is asked to be backed by huge pages where the
// system offers them: filling it then costs a few page faults instead of one
// per 4 KiB, which on a virtual machine is most of the time that filling takes.
class LargeBuffer
{
public:
    LargeBuffer() = delete;

    // A buffer of `size` bytes whose contents are not set yet.
    static QByteArray uninitialized(qsizetype size);
    // The contents of an open file, or nullopt when reading failed (the file's error tells why).
    static std::optional<QByteArray> readAll(QFile &file);
};
