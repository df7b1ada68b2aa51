#include "storage/file_cache.h"

#include "config/debug_config.h"
#include "platform/claimed_files.h"
#include "platform/whole_file_writer.h"
#include "storage/conversation_store.h"
#include "storage/storage_directory.h"
#include "utils/console.h"
#include "utils/iso_time.h"
#include "utils/safe_file_name.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QThreadPool>
#include <QtConcurrent>

#include <filesystem>

#include <QCoroFuture>

namespace {
const QString kCacheDirectory = QStringLiteral("files_cache");
const QString kConversationDirectory = QStringLiteral("chat_data");
const QString kIndexFile = QStringLiteral("file_mapping.json");
// Downloads in progress, in a folder of their own below the cache directory:
// every received file lies directly in the cache directory, so nothing there
// is ever taken for a part.
const QString kPartialDirectory = QStringLiteral(".partial");
// How parts were named before they had their folder: beside the files.
const QString kOldPartPattern = QStringLiteral("*.part");
constexpr qint64 kMaxAgeSeconds = 30LL * 24 * 3600;
constexpr qint64 kOversizedBytes = 104'857'600;
// No download runs this long without a byte: the stuck check ends it first.
constexpr qint64 kStalePartSeconds = 24 * 3600;
// A file system's 255 bytes, less room for the suffix of the temporary file
// through which every file is written.
constexpr qsizetype kMaxFileNameBytes = 240;
constexpr qsizetype kMaxExtensionBytes = 64;

// The last index read or written per index file, with the file's time and
// size then. Any change of the file on disk, by another writer as well, makes
// the next read parse it again.
class IndexMemo
{
public:
    static std::optional<QJsonObject> lookup(const QFileInfo &file)
    {
        const QMutexLocker locker(&mutex());
        const auto found = entries().constFind(file.absoluteFilePath());
        if (found == entries().cend() || found->modifiedMs != file.lastModified().toMSecsSinceEpoch()
            || found->size != file.size())
            return std::nullopt;
        return found->index;
    }
    static void store(const QFileInfo &file, const QJsonObject &index)
    {
        const QMutexLocker locker(&mutex());
        entries().insert(
            file.absoluteFilePath(), Entry { file.lastModified().toMSecsSinceEpoch(), file.size(), index });
    }

private:
    struct Entry
    {
        qint64 modifiedMs = 0;
        qint64 size = 0;
        QJsonObject index;
    };
    static QMutex &mutex()
    {
        static QMutex instance;
        return instance;
    }
    static QHash<QString, Entry> &entries()
    {
        static QHash<QString, Entry> instance;
        return instance;
    }
};

// The cache directory and the index inside it; an empty directory when there is no storage root.
struct CacheLocation
{
    QString directory;
    QString canonicalDirectory;

    explicit CacheLocation(const QString &root)
    {
        if (const std::optional<QString> ensured = StorageDirectory::ensure(root, kCacheDirectory)) {
            directory = *ensured;
            canonicalDirectory = QFileInfo(directory).canonicalFilePath();
        }
    }
    bool usable() const { return !canonicalDirectory.isEmpty(); }
    QString indexPath() const { return directory + QLatin1Char('/') + kIndexFile; }
    QString partialDirectory() const { return directory + QLatin1Char('/') + kPartialDirectory; }

    // Whether a path names a file inside the cache directory (resolving links
    // and ".."), other than the index itself. Only such files are deleted.
    bool contains(const QString &path) const
    {
        return usable() && SafeFileName::isInside(canonicalDirectory, path) && QFileInfo(path).fileName() != kIndexFile;
    }

    // The index; an index that cannot be read is moved aside and a new one begins.
    // The parsed index stays in memory while the file keeps its time and size,
    // so a lookup does not read and parse the whole file again.
    QJsonObject loadIndex() const
    {
        QFile file(indexPath());
        if (!file.exists())
            return {};
        const QFileInfo info(indexPath());
        if (const std::optional<QJsonObject> memo = IndexMemo::lookup(info))
            return *memo;
        QString error;
        if (file.open(QIODevice::ReadOnly)) {
            QJsonParseError parseError {};
            const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
            if (document.isObject()) {
                IndexMemo::store(info, document.object());
                return document.object();
            }
            error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                 : QStringLiteral("内容不是JSON对象");
        } else {
            error = file.errorString();
        }
        file.close();
        Console::line(QStringLiteral("加载文件映射表失败: ") + error);
        const QString aside
            = indexPath() + QStringLiteral(".unreadable-") + QString::number(QDateTime::currentMSecsSinceEpoch());
        if (QFile::rename(indexPath(), aside))
            Console::line(QStringLiteral("文件映射表无法读取，已移至: ") + aside);
        return {};
    }

    // Written whole beside the index and renamed over it, but not forced to
    // the disk: on a journalling file system that sync waits for every byte
    // of the downloads just stored (a third of a second after three of
    // 200 MB, and for any file saved meanwhile). A crash can then lose the
    // latest entries, whose files are fetched again, never the whole index.
    bool writeIndex(const QJsonObject &index, QString *error) const
    {
        const QByteArray text = QJsonDocument(index).toJson(QJsonDocument::Compact);
        if (!WholeFileWriter::writeFile(indexPath(), text, WholeFileWriter::Sync::Skip, error))
            return false;
        IndexMemo::store(QFileInfo(indexPath()), index);
        return true;
    }

    // Deletes a cached file; a path outside the cache is left alone.
    void deleteCachedFile(const QString &path) const
    {
        if (!contains(path)) {
            Console::line(QStringLiteral("不删除缓存目录之外的文件: ") + path);
            return;
        }
        QFile file(path);
        if (file.remove())
            Console::line(QStringLiteral("删除文件: ") + path);
        else
            Console::line(QStringLiteral("删除文件失败: ") + path + QStringLiteral(", ") + file.errorString());
    }
};

// Parts as they were named before their folder ("name_stamp.ext.part" beside
// the files). A received file can have that name too ("notes.part" is cached
// as "notes_<stamp>.part"), and received files are indexed: only one that no
// entry names and that has not changed for a day is taken for a left-over.
void deleteOldStyleParts(const CacheLocation &cache, const QJsonObject &index, const QDateTime &cutoff)
{
    QSet<QString> indexed;
    for (const QJsonValue &entry : index) {
        const QString path = entry.toObject().value(QLatin1String("path")).toString();
        if (!path.isEmpty())
            indexed.insert(QFileInfo(path).fileName());
    }
    const QFileInfoList parts = QDir(cache.directory).entryInfoList({ kOldPartPattern }, QDir::Files | QDir::Hidden);
    for (const QFileInfo &part : parts) {
        if (part.lastModified() < cutoff && !indexed.contains(part.fileName()))
            cache.deleteCachedFile(part.filePath());
    }
}

// A name reserved in the cache: no file had it, and the claim keeps every
// other operation of this process off it until the file written there is
// indexed. Nothing is made on disk for it, so a crash leaves no trace of it.
struct ReservedPath
{
    QString path;
    std::shared_ptr<ClaimedFiles::Claim> claim;
};

// Reserves a new file name in the cache, so that two files of the same name
// cached in the same millisecond never share a path.
std::optional<ReservedPath> reserveCachedPath(const QString &directory, const QString &fileName, qint64 epochMs)
{
    for (qint64 stamp = epochMs; stamp < epochMs + 1000; ++stamp) {
        const QString path = directory + QLatin1Char('/') + FileCache::cachedFileName(fileName, stamp);
        ClaimedFiles::Claim claim = ClaimedFiles::claim(path);
        // Taken by an operation under way, or by a file: the next millisecond.
        if (claim.isHeld() && !QFileInfo::exists(path))
            return ReservedPath { path, std::make_shared<ClaimedFiles::Claim>(std::move(claim)) };
    }
    return std::nullopt;
}

struct Written
{
    QString path;
    qint64 size = 0;
    QString error;
    // On the path until the written file is indexed.
    std::shared_ptr<ClaimedFiles::Claim> claim;
};

// Writes the bytes, or the source file's bytes, whole to a new cache file.
Written writeCachedFile(
    const QString &root, const QString &fileName, qint64 epochMs, const QByteArray *bytes, const QString &sourcePath)
{
    const CacheLocation cache(root);
    if (!cache.usable())
        return { {}, 0, QStringLiteral("无法创建缓存目录"), {} };
    const std::optional<ReservedPath> reserved = reserveCachedPath(cache.directory, fileName, epochMs);
    if (!reserved)
        return { {}, 0, QStringLiteral("无法创建缓存文件: ") + fileName, {} };

    WholeFileWriter target(reserved->path, WholeFileWriter::Sync::ToDisk);
    QFile source(sourcePath);
    qint64 size = 0;
    bool written = target.open();
    if (written && bytes) {
        written = target.write(*bytes);
        size = bytes->size();
    } else if (written) {
        written
            = source.open(QIODevice::ReadOnly) && target.writeFrom(source) && source.error() == QFileDevice::NoError;
        size = source.pos();
    }
    if (written && target.commit())
        return { reserved->path, size, {}, reserved->claim };
    const QString error = source.error() != QFileDevice::NoError ? source.errorString() : target.errorString();
    target.cancel();
    return { {}, 0, error, {} };
}

bool isEmptyFile(const QString &path)
{
    const QFileInfo file(path);
    return file.isFile() && file.size() == 0;
}

// The target of a new file as earlier versions named it (the target's name, a
// "." and six letters or digits), when that target is the empty file with
// which they reserved a cached file's name. Such a pair is all that is still
// taken for their litter: "notes.txt.backup" beside an empty "notes.txt", or
// "file_mapping.json.backup", is a person's.
QString earlierWritersTarget(const QString &directory, const QString &name)
{
    static const QRegularExpression newFile(QStringLiteral("^(.+_[0-9]{13}(\\.[^.]*)?)\\.[A-Za-z0-9]{6}$"));
    const QRegularExpressionMatch match = newFile.match(name);
    const QString target = match.hasMatch() ? match.captured(1) : QString();
    return !target.isEmpty() && isEmptyFile(directory + QLatin1Char('/') + target) ? target : QString();
}

// A writer's new file in the cache directory, being written or left by a crash.
bool isCacheWriterFile(const QString &directory, const QString &name)
{
    return WholeFileWriter::isNewFile(name) || !earlierWritersTarget(directory, name).isEmpty();
}

// A writer's new file in the conversations' directory.
bool isConversationWriterFile(const QString &name)
{
    return ConversationStore::isConversationFileName(WholeFileWriter::targetOfNewFile(name));
}

// Deletes the files of a directory that a crash left and no operation of
// this process has claimed since.
void deleteLeftovers(const QString &directory, const std::function<bool(const QString &)> &isLeftover)
{
    const QStringList names = QDir(directory).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString &name : names) {
        const QString path = directory + QLatin1Char('/') + name;
        if (isLeftover(name) && ClaimedFiles::removeUnclaimed(path))
            Console::line(QStringLiteral("删除崩溃遗留的文件: ") + path);
    }
}

// What a crash left in the cache: writers' new files, and of earlier versions
// also the empty file that reserved the name of the file being written, when
// no entry names it. An empty file alone, indexed or not, is a file kept.
void deleteCacheLeftovers(const CacheLocation &cache, const QJsonObject &index, bool indexTrusted)
{
    deleteLeftovers(cache.directory, [](const QString &name) { return WholeFileWriter::isNewFile(name); });
    // An unreadable index was moved aside: it may have named any file.
    if (!indexTrusted)
        return;
    QSet<QString> indexed;
    for (const QJsonValue &entry : index)
        indexed.insert(QFileInfo(entry.toObject().value(QLatin1String("path")).toString()).fileName());
    const QStringList names = QDir(cache.directory).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString &name : names) {
        const QString target = earlierWritersTarget(cache.directory, name);
        if (target.isEmpty() || indexed.contains(target))
            continue;
        for (const QString &path :
            { cache.directory + QLatin1Char('/') + name, cache.directory + QLatin1Char('/') + target }) {
            if (!ClaimedFiles::removeUnclaimed(path))
                break;
            Console::line(QStringLiteral("删除崩溃遗留的文件: ") + path);
        }
    }
}

void updateMapping(const QString &root, const QString &fileUrl, const FileCacheEntry &entry)
{
    const CacheLocation cache(root);
    QString error = QStringLiteral("无法创建缓存目录");
    if (cache.usable()) {
        QJsonObject index = cache.loadIndex();
        index.insert(fileUrl, entry.toJson());
        if (cache.writeIndex(index, &error)) {
            Console::line(QStringLiteral("文件映射表已更新: ") + fileUrl);
            return;
        }
    }
    Console::line(QStringLiteral("更新文件映射表失败: ") + error);
}

// The bytes of the files directly in a directory, less those of writers' new
// files (`isNewFile`), which are either about to replace their target or left
// by a crash: neither is a file kept.
qint64 sizeOfFilesIn(const QString &directory, const std::function<bool(const QString &)> &isNewFile = {})
{
    qint64 total = 0;
    const QFileInfoList files
        = QDir(directory).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDir::NoSort);
    for (const QFileInfo &file : files) {
        if (!isNewFile || !isNewFile(file.fileName()))
            total += file.size();
    }
    return total;
}

// Logs the files directly in a directory that are larger than the limit and
// deletes them unless `keep`. False when one could not be deleted.
bool sweepOversized(const QString &directory, const QString &logText, bool keep, QString *error)
{
    const QFileInfoList files
        = QDir(directory).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDir::NoSort);
    for (const QFileInfo &info : files) {
        if (info.size() <= kOversizedBytes)
            continue;
        Console::line(logText + info.filePath() + QStringLiteral(" (")
            + QString::number(double(info.size()) / 1024 / 1024, 'f', 1) + QStringLiteral("MB)"));
        if (keep)
            continue;
        QFile file(info.filePath());
        if (!file.remove()) {
            *error = file.errorString() + QStringLiteral(": ") + info.filePath();
            return false;
        }
    }
    return true;
}

// Maps fileUrl to a file just written into the cache, on the index's own
// thread, and says so; the written file's path is the result.
QCoro::Task<QString> indexWritten(
    QThreadPool &index, QString root, QString fileUrl, QString fileName, Written written, QDateTime now)
{
    const FileCacheEntry entry { written.path, fileName, written.size, IsoTime::toLocalString(now) };
    QFuture<void> indexing = QtConcurrent::run(&index, [root, fileUrl, entry] { updateMapping(root, fileUrl, entry); });
    co_await indexing;
    Console::line(QStringLiteral("文件已保存到永久缓存: ") + fileName + QStringLiteral(" -> ") + written.path);
    co_return written.path;
}

// The cache's upkeep as of `now`, on the index's worker.
QFuture<void> startCleaning(QThreadPool &indexWorker, const QString &root, const QDateTime &now)
{
    return QtConcurrent::run(
        &indexWorker, [root, cutoff = now.addSecs(-kMaxAgeSeconds), partCutoff = now.addSecs(-kStalePartSeconds)] {
            const CacheLocation cache(root);
            if (!cache.usable()) {
                Console::line(QStringLiteral("清理文件缓存失败: 无法创建缓存目录"));
                return;
            }
            // Parts of downloads that a closed or crashed application left behind.
            const QFileInfoList parts = QDir(cache.partialDirectory()).entryInfoList(QDir::Files | QDir::Hidden);
            for (const QFileInfo &part : parts) {
                if (part.lastModified() < partCutoff)
                    cache.deleteCachedFile(part.filePath());
            }
            const bool hadIndex = QFileInfo::exists(cache.indexPath());
            QJsonObject index = cache.loadIndex();
            // An unreadable index was moved aside: it may have named any file.
            const bool indexTrusted = !hadIndex || QFileInfo::exists(cache.indexPath());
            if (indexTrusted)
                deleteOldStyleParts(cache, index, partCutoff);
            deleteCacheLeftovers(cache, index, indexTrusted);
            QStringList removed;
            for (auto it = index.constBegin(); it != index.constEnd(); ++it) {
                const QJsonObject entry = it.value().toObject();
                const QJsonValue cachedAt = entry.value(QLatin1String("cachedAt"));
                const QJsonValue path = entry.value(QLatin1String("path"));
                const std::optional<QDateTime> time
                    = cachedAt.isString() ? IsoTime::parse(cachedAt.toString()) : std::nullopt;
                if (!time || !path.isString()) {
                    Console::line(QStringLiteral("处理文件缓存项失败: ") + it.key()
                        + QStringLiteral(", 缺少有效的cachedAt或path"));
                    removed.append(it.key());
                    continue;
                }
                if (!cache.contains(path.toString())) {
                    Console::line(QStringLiteral("缓存映射指向缓存目录之外，已移除映射并保留文件: ") + path.toString());
                    removed.append(it.key());
                    continue;
                }
                if (*time >= cutoff && QFileInfo(path.toString()).isFile())
                    continue;
                cache.deleteCachedFile(path.toString());
                removed.append(it.key());
            }
            if (removed.isEmpty())
                return;
            for (const QString &url : std::as_const(removed))
                index.remove(url);
            QString error;
            if (cache.writeIndex(index, &error))
                Console::line(QStringLiteral("清理了%1个过期文件缓存").arg(removed.size()));
            else
                Console::line(QStringLiteral("清理文件缓存失败: ") + error);
        });
}

} // namespace

QJsonObject FileCacheEntry::toJson() const
{
    return QJsonObject { { QStringLiteral("path"), path }, { QStringLiteral("fileName"), fileName },
        { QStringLiteral("fileSize"), fileSize }, { QStringLiteral("cachedAt"), cachedAt } };
}

QVariantMap StorageUsageRecord::toVariantMap() const
{
    return { { QStringLiteral("chatSize"), chatSize }, { QStringLiteral("memorySize"), memorySize },
        { QStringLiteral("userDataSize"), userDataSize }, { QStringLiteral("fileCacheSize"), fileCacheSize },
        { QStringLiteral("totalSize"), totalSize } };
}

QVariantMap FileCacheStats::toVariantMap() const
{
    return { { QStringLiteral("totalFiles"), totalFiles }, { QStringLiteral("validFiles"), validFiles },
        { QStringLiteral("totalSize"), totalSize }, { QStringLiteral("invalidFiles"), invalidFiles } };
}

struct FileCache::Workers
{
    Workers() { index.setMaxThreadCount(1); }

    QThreadPool index; // one thread: the index's changes in order
    QThreadPool files;
};

FileCache::FileCache(std::function<QString()> storageRoot, Clock clock)
    : m_storageRoot(std::move(storageRoot))
    , m_clock(std::move(clock))
    , m_workers(std::make_shared<Workers>())
{ }

FileCache::~FileCache()
{
    m_workers->files.waitForDone();
    m_workers->index.waitForDone();
}

QString FileCache::cachedFileName(const QString &fileName, qint64 epochMs)
{
    // A name from another device is a name, never a path.
    const QString name = SafeFileName::component(fileName).value_or(QString());
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    QString base = dot > 0 ? name.left(dot) : name;
    QString extension = dot > 0 ? name.mid(dot) : QString();
    if (base.isEmpty() && extension.isEmpty())
        base = QStringLiteral("file");

    const QString stamp = QLatin1Char('_') + QString::number(epochMs);
    extension = SafeFileName::truncatedUtf8(extension, kMaxExtensionBytes);
    base = SafeFileName::truncatedUtf8(base, kMaxFileNameBytes - stamp.size() - extension.toUtf8().size());
    return base + stamp + extension;
}

QCoro::Task<std::optional<QString>> FileCache::saveFileToCache(QString fileUrl, QByteArray bytes, QString fileName)
{
    const QString root = m_storageRoot();
    const QDateTime now = m_clock();
    const std::shared_ptr<Workers> workers = m_workers;
    QFuture<Written> writing = QtConcurrent::run(&workers->files,
        [root, fileName, now, bytes] { return writeCachedFile(root, fileName, now.toMSecsSinceEpoch(), &bytes, {}); });
    const Written written = co_await writing;
    if (!written.error.isEmpty()) {
        Console::line(QStringLiteral("保存文件到缓存失败: ") + written.error);
        co_return std::nullopt;
    }
    co_return co_await indexWritten(workers->index, root, fileUrl, fileName, written, now);
}

QCoro::Task<std::optional<QString>> FileCache::copyFileToPermanentStorage(
    QString sourcePath, QString fileName, std::optional<QString> fileUrl)
{
    if (!QFileInfo(sourcePath).isFile()) {
        Console::line(QStringLiteral("源文件不存在: ") + sourcePath);
        co_return std::nullopt;
    }
    const QString root = m_storageRoot();
    const QDateTime now = m_clock();
    const std::shared_ptr<Workers> workers = m_workers;
    QFuture<Written> copying = QtConcurrent::run(&workers->files, [root, fileName, now, sourcePath] {
        return writeCachedFile(root, fileName, now.toMSecsSinceEpoch(), nullptr, sourcePath);
    });
    const Written written = co_await copying;
    if (!written.error.isEmpty()) {
        DebugConfig::errorPrint(QStringLiteral("复制文件到永久存储失败: ") + written.error);
        co_return std::nullopt;
    }
    if (fileUrl) {
        const FileCacheEntry entry { written.path, fileName, written.size, IsoTime::toLocalString(now) };
        QFuture<void> indexing
            = QtConcurrent::run(&workers->index, [root, url = *fileUrl, entry] { updateMapping(root, url, entry); });
        co_await indexing;
    }
    co_return written.path;
}

std::optional<CacheReservation> FileCache::reserveDownload(const QString &fileName)
{
    const CacheLocation cache(m_storageRoot());
    if (!cache.usable() || !QDir().mkpath(cache.partialDirectory()))
        return std::nullopt;
    const qint64 epochMs = m_clock().toMSecsSinceEpoch();
    for (qint64 stamp = epochMs; stamp < epochMs + 1000; ++stamp) {
        const QString name = cachedFileName(fileName, stamp);
        const QString path = cache.directory + QLatin1Char('/') + name;
        CacheReservation reservation { path, cache.partialDirectory() + QLatin1Char('/') + name };
        if (!cache.contains(path) || !cache.contains(reservation.partPath))
            return std::nullopt;
        if (QFileInfo::exists(path))
            continue;
        if (QFile part(reservation.partPath); part.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return reservation;
    }
    return std::nullopt;
}

void FileCache::abandonDownload(const CacheReservation &reservation)
{
    QFile::remove(reservation.partPath);
}

QCoro::Task<std::optional<QString>> FileCache::commitDownload(
    QString fileUrl, CacheReservation reservation, QString fileName, qint64 expectedSize)
{
    const QString root = m_storageRoot();
    const QDateTime now = m_clock();
    const std::shared_ptr<Workers> workers = m_workers;
    QFuture<Written> committing
        = QtConcurrent::run(&workers->files, [root, reservation, fileName, now, expectedSize]() -> Written {
              const CacheLocation cache(root);
              const qint64 size = QFileInfo(reservation.partPath).size();
              if (!cache.contains(reservation.path) || !cache.contains(reservation.partPath))
                  return { {}, 0, QStringLiteral("缓存路径无效"), {} };
              if (size != expectedSize)
                  return { {}, 0, QStringLiteral("文件大小不符: %1 / %2").arg(size).arg(expectedSize), {} };
              // The name stays free unless another file took it meanwhile; then
              // the part takes a newly reserved name of its own.
              if (auto claim = std::make_shared<ClaimedFiles::Claim>(ClaimedFiles::claim(reservation.path));
                  claim->isHeld() && QFile::rename(reservation.partPath, reservation.path))
                  return { reservation.path, size, {}, claim };
              const std::optional<ReservedPath> reserved
                  = reserveCachedPath(cache.directory, fileName, now.toMSecsSinceEpoch());
              if (!reserved)
                  return { {}, 0, QStringLiteral("无法创建缓存文件: ") + fileName, {} };
              std::error_code error;
              std::filesystem::rename(QFile::encodeName(reservation.partPath).toStdString(),
                  QFile::encodeName(reserved->path).toStdString(), error);
              if (error)
                  return { {}, 0, QString::fromStdString(error.message()), {} };
              return { reserved->path, size, {}, reserved->claim };
          });
    const Written written = co_await committing;
    if (!written.error.isEmpty()) {
        Console::line(QStringLiteral("保存文件到缓存失败: ") + written.error);
        abandonDownload(reservation);
        co_return std::nullopt;
    }
    co_return co_await indexWritten(workers->index, root, fileUrl, fileName, written, now);
}

QCoro::Task<bool> FileCache::indexFile(QString fileUrl, QString path, QString fileName)
{
    const QString root = m_storageRoot();
    const QDateTime now = m_clock();
    QFuture<bool> indexing = QtConcurrent::run(&m_workers->index, [root, fileUrl, path, fileName, now] {
        const CacheLocation cache(root);
        const QFileInfo info(path);
        if (!cache.contains(path) || !info.isFile())
            return false;
        updateMapping(root, fileUrl, FileCacheEntry { path, fileName, info.size(), IsoTime::toLocalString(now) });
        return true;
    });
    co_return co_await indexing;
}

QCoro::Task<std::optional<QString>> FileCache::getFileFromCache(QString fileUrl)
{
    const QString root = m_storageRoot();
    QFuture<std::optional<QString>> lookup
        = QtConcurrent::run(&m_workers->index, [root, fileUrl]() -> std::optional<QString> {
              const CacheLocation cache(root);
              if (!cache.usable()) {
                  Console::line(QStringLiteral("从缓存获取文件失败: 无法创建缓存目录"));
                  return std::nullopt;
              }
              QJsonObject index = cache.loadIndex();
              if (!index.contains(fileUrl))
                  return std::nullopt;
              const QString path = index.value(fileUrl).toObject().value(QLatin1String("path")).toString();
              if (cache.contains(path) && QFileInfo(path).isFile()) {
                  Console::line(QStringLiteral("从永久缓存找到文件: ") + fileUrl + QStringLiteral(" -> ") + path);
                  return path;
              }
              if (cache.contains(path) || path.isEmpty())
                  Console::line(QStringLiteral("缓存文件不存在，清理映射: ") + path);
              else
                  Console::line(QStringLiteral("缓存映射指向缓存目录之外，已移除映射并保留文件: ") + path);
              if (cache.contains(path))
                  cache.deleteCachedFile(path);
              index.remove(fileUrl);
              QString error;
              if (cache.writeIndex(index, &error))
                  Console::line(QStringLiteral("从映射表移除文件: ") + fileUrl);
              else
                  Console::line(QStringLiteral("移除文件映射失败: ") + error);
              return std::nullopt;
          });
    co_return co_await lookup;
}

QCoro::Task<> FileCache::cleanupOldData()
{
    const QString root = m_storageRoot();
    const QDateTime now = m_clock();
    const std::shared_ptr<Workers> workers = m_workers;
    QFuture<QString> sweeping = QtConcurrent::run(&workers->files, [root]() -> QString {
        if (root.isEmpty())
            return QStringLiteral("无法获取存储目录");
        QString failure;
        // A conversation file is the only copy of its history, and one the app
        // wrote itself would come back from its backup only to go again: large
        // ones are logged and kept.
        const struct
        {
            QString name;
            QString logText;
            bool keep;
        } sweeps[] = { { kConversationDirectory, QStringLiteral("聊天文件较大，予以保留: "), true },
            { QStringLiteral("memory_data"), QStringLiteral("删除过大的记忆文件: "), false } };
        // A save that a crash cut short leaves a whole copy of its conversation.
        if (const QString chats = StorageDirectory::path(root, kConversationDirectory); QFileInfo(chats).isDir())
            deleteLeftovers(chats, isConversationWriterFile);
        for (const auto &[name, logText, keep] : sweeps) {
            const QString directory = StorageDirectory::path(root, name);
            if (QFileInfo(directory).isDir() && !sweepOversized(directory, logText, keep, &failure))
                return failure;
        }
        return {};
    });
    const QString error = co_await sweeping;
    if (!error.isEmpty()) {
        Console::line(QStringLiteral("清理数据失败: ") + error);
        co_return;
    }
    co_await startCleaning(workers->index, root, now);
}

QCoro::Task<> FileCache::cleanupFileCache()
{
    co_await startCleaning(m_workers->index, m_storageRoot(), m_clock());
}

QCoro::Task<StorageUsageRecord> FileCache::getStorageInfo()
{
    const QString root = m_storageRoot();
    QFuture<StorageUsageRecord> measuring = QtConcurrent::run(&m_workers->files, [root] {
        StorageUsageRecord usage;
        if (root.isEmpty()) {
            Console::line(QStringLiteral("获取存储信息失败: 无法获取存储目录"));
            return usage;
        }
        const QString cacheDirectory = StorageDirectory::path(root, kCacheDirectory);
        usage.chatSize = sizeOfFilesIn(StorageDirectory::path(root, kConversationDirectory), isConversationWriterFile);
        usage.memorySize = sizeOfFilesIn(StorageDirectory::path(root, QStringLiteral("memory_data")));
        usage.userDataSize = sizeOfFilesIn(StorageDirectory::path(root, QStringLiteral("user_data")));
        usage.fileCacheSize = sizeOfFilesIn(
            cacheDirectory, [&cacheDirectory](const QString &name) { return isCacheWriterFile(cacheDirectory, name); });
        usage.totalSize = usage.chatSize + usage.memorySize + usage.userDataSize + usage.fileCacheSize;
        return usage;
    });
    co_return co_await measuring;
}

QCoro::Task<FileCacheStats> FileCache::getFileCacheInfo()
{
    const QString root = m_storageRoot();
    QFuture<FileCacheStats> counting = QtConcurrent::run(&m_workers->index, [root] {
        FileCacheStats stats;
        const CacheLocation cache(root);
        if (!cache.usable()) {
            Console::line(QStringLiteral("获取文件缓存信息失败: 无法创建缓存目录"));
            return stats;
        }
        const QJsonObject index = cache.loadIndex();
        for (const QJsonValue &value : index) {
            const QJsonObject entry = value.toObject();
            const QString path = entry.value(QLatin1String("path")).toString();
            ++stats.totalFiles;
            if (cache.contains(path) && QFileInfo(path).isFile()) {
                ++stats.validFiles;
                stats.totalSize += entry.value(QLatin1String("fileSize")).toInteger();
            }
        }
        stats.invalidFiles = stats.totalFiles - stats.validFiles;
        return stats;
    });
    co_return co_await counting;
}
