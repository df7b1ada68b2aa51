#include "platform/claimed_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

namespace {
QMutex &claimsMutex()
{
    static QMutex mutex;
    return mutex;
}

QSet<QString> &claimedPaths()
{
    static QSet<QString> paths;
    return paths;
}

// One spelling per path: the callers build theirs from the same storage root.
QString keyOf(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}
} // namespace

ClaimedFiles::Claim::Claim(Claim &&other) noexcept
    : m_key(std::exchange(other.m_key, QString()))
{ }

ClaimedFiles::Claim &ClaimedFiles::Claim::operator=(Claim &&other) noexcept
{
    if (this != &other) {
        release();
        m_key = std::exchange(other.m_key, QString());
    }
    return *this;
}

void ClaimedFiles::Claim::release()
{
    if (m_key.isEmpty())
        return;
    const QMutexLocker locker(&claimsMutex());
    claimedPaths().remove(std::exchange(m_key, QString()));
}

ClaimedFiles::Claim ClaimedFiles::claim(const QString &path)
{
    QString key = keyOf(path);
    const QMutexLocker locker(&claimsMutex());
    if (claimedPaths().contains(key))
        return Claim();
    claimedPaths().insert(key);
    return Claim(std::move(key));
}

bool ClaimedFiles::removeUnclaimed(const QString &path)
{
    // Removed under the lock: no claim of the path is made in between.
    const QMutexLocker locker(&claimsMutex());
    return !claimedPaths().contains(keyOf(path)) && QFile::remove(path);
}
