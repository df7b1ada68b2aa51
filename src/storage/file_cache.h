#pragma once

#include "utils/clock.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

// A new cache file that a download streams into: the bytes go to `partPath`
// (in the cache's folder of parts) until the download is committed under `path`.
struct CacheReservation
{
    QString path;
    QString partPath;
};

// One entry of the cache's index, keyed by the file's URL.
struct FileCacheEntry
{
    QString path;
    QString fileName;
    qint64 fileSize = 0;
    QString cachedAt; // local time, ISO-8601 without a zone

    QJsonObject toJson() const;
};

// Bytes used below the storage root.
struct StorageUsageRecord
{
    qint64 chatSize = 0;
    qint64 memorySize = 0;
    qint64 userDataSize = 0;
    qint64 fileCacheSize = 0;
    qint64 totalSize = 0;

    QVariantMap toVariantMap() const;
};

// The state of the cache's index.
struct FileCacheStats
{
    qint64 totalFiles = 0;
    qint64 validFiles = 0;
    qint64 totalSize = 0;
    qint64 invalidFiles = 0;

    QVariantMap toVariantMap() const;
};

// The files of the conversations on disk ("files_cache" below the storage
// root), found again by their URL through the index "file_mapping.json", and
// the upkeep run once at start.
//
// File bytes are written on workers. Every read or change of the index runs on
// one worker in the order it was started, so downloads that finish together
// lose no entries. Only files inside the cache directory are ever deleted.
class FileCache
{
public:
    FileCache(std::function<QString()> storageRoot, Clock clock);
    ~FileCache();

    // The cached file's path; none when the file could not be written.
    QCoro::Task<std::optional<QString>> saveFileToCache(QString fileUrl, QByteArray bytes, QString fileName);
    // A copy of the file in the cache, indexed under `fileUrl` when one is given.
    QCoro::Task<std::optional<QString>> copyFileToPermanentStorage(
        QString sourcePath, QString fileName, std::optional<QString> fileUrl = {});
    // A part file for a download of `fileName`, under a name no cache file
    // has; none when the cache directory cannot be used. Quick: it only
    // creates an empty file.
    std::optional<CacheReservation> reserveDownload(const QString &fileName);
    // Renames the part to its name when it holds exactly `expectedSize` bytes
    // and indexes it under `fileUrl`; the stored path, or none (the part is
    // then removed).
    QCoro::Task<std::optional<QString>> commitDownload(
        QString fileUrl, CacheReservation reservation, QString fileName, qint64 expectedSize);
    // Removes the part of a download that will not be committed.
    static void abandonDownload(const CacheReservation &reservation);
    // Indexes a file that already lies in the cache under `fileUrl`, without
    // copying it; false when the path is not a cache file.
    QCoro::Task<bool> indexFile(QString fileUrl, QString path, QString fileName);
    // The cached file of the URL when its entry and file exist; a stale entry is removed.
    QCoro::Task<std::optional<QString>> getFileFromCache(QString fileUrl);
    // Deletes oversized conversation and memory files, then cleans the cache.
    QCoro::Task<> cleanupOldData();
    // Drops entries older than 30 days or without their file, and parts of
    // downloads left a day ago or longer.
    QCoro::Task<> cleanupFileCache();
    QCoro::Task<StorageUsageRecord> getStorageInfo();
    QCoro::Task<FileCacheStats> getFileCacheInfo();

    // base + "_" + epoch milliseconds + extension, from the last component of
    // a name that may use "/" or "\"; shortened to fit a file system's limit
    // of 255 bytes, keeping the extension.
    static QString cachedFileName(const QString &fileName, qint64 epochMs);

private:
    struct Workers;

    std::function<QString()> m_storageRoot;
    Clock m_clock;
    // Shared with every operation running: one resumed through the event loop
    // after the cache has gone still has the workers it goes on with.
    std::shared_ptr<Workers> m_workers;
};
