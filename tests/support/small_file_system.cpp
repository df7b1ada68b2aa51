#include "support/small_file_system.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

SmallFileSystem::SmallFileSystem(qint64 bytes)
{
    if (!m_mountPoint.isValid()) {
        m_error = QStringLiteral("no directory to mount on: ") + m_mountPoint.errorString();
        return;
    }
    const QByteArray options = "size=" + QByteArray::number(bytes);
    m_mounted
        = ::mount("tmpfs", QFile::encodeName(path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData())
        == 0;
    if (!m_mounted)
        m_error = QStringLiteral("mounting a tmpfs on %1 failed (the test needs root): %2")
                      .arg(path(), QString::fromLocal8Bit(std::strerror(errno)));
}

SmallFileSystem::~SmallFileSystem()
{
    // Lazily: a file a test still holds open must not keep the mount.
    if (m_mounted)
        ::umount2(QFile::encodeName(path()).constData(), MNT_DETACH);
}

bool SmallFileSystem::fill()
{
    QFile filler(fillerPath());
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return false;
    const QByteArray block(4096, 'f');
    // Bounded by the size of the file system: every block written takes one of its pages.
    while (filler.write(block) == block.size()) { }
    QFile probe(path() + QStringLiteral("/.probe"));
    const bool full = probe.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && probe.write("x", 1) != 1;
    probe.remove();
    return full;
}

void SmallFileSystem::makeRoom()
{
    QFile::remove(fillerPath());
}
