#pragma once

#include <QByteArray>
#include <QFile>

#include <optional>

// A file's whole contents in one buffer. A large buffer is asked to be backed
// by huge pages where the system offers them: filling it then costs a few
// page faults instead of one per 4 KiB, which on a virtual machine is most of
// the time reading a large file takes.
class WholeFile
{
public:
    WholeFile() = delete;

    // The contents of an open file, or nullopt when reading failed (the file's error tells why).
    static std::optional<QByteArray> read(QFile &file);
};
