// The downloads of one open conversation: what is asked for, retried and shown.
#include "conversation/conversation_downloads.h"

#include "l10n/l10n.h"
#include "storage/local_storage_service.h"
#include "storage/message_record.h"
#include "utils/json_id.h"
#include "utils/lifetime_guard.h"

#include <QFileInfo>

using MessageRecordKeys::kFileName;
using MessageRecordKeys::kFileUrl;

namespace {
// 50 * 1024 * 1024 bytes; onFailed() words a timeout differently only above this size.
constexpr qint64 kLargeFileBytes = 52'428'800;
constexpr int kRetryNoticeMs = 5000;
constexpr int kTimeoutNoticeMs = 3000;
constexpr int kShortNoticeMs = 2000;
constexpr int kDownloadErrorNoticeMs = 4000;

// The size the message tells, when it tells one.
std::optional<qint64> announcedSize(const QJsonObject &record)
{
    // Only a JSON number counts: a missing size, a size sent as text or a negative one gives
    // nullopt, while 0 is passed on as a size.
    const QJsonValue size = record.value(QLatin1String("fileSize"));
    if (!size.isDouble() || size.toDouble() < 0)
        return std::nullopt;
    return size.toInteger();
}

// The name a download is stored under: a message may come without one.
QString downloadName(const QJsonObject &record)
{
    const QString name = record.value(kFileName).toString();
    return name.isEmpty() ? QStringLiteral("unknown_file") : name;
}

// Either path is enough, and it has to lead to an existing regular file. A record whose file was
// deleted since therefore counts as not on disk and can be fetched again.
bool isFileOnDisk(const QJsonObject &record)
{
    for (const char *key : { "localFilePath", "filePath" }) {
        const QJsonValue path = record.value(QLatin1String(key));
        if (path.isString() && QFileInfo(path.toString()).isFile())
            return true;
    }
    return false;
}
} // namespace

ConversationDownloads::ConversationDownloads(ConversationEngine &engine, DownloadService &service,
    DownloadSettler &settler, LocalStorageService &storage, QUrl serverRoot, QObject *parent)
    : QObject(parent)
    , m_engine(&engine)
    , m_service(service)
    , m_settler(settler)
    , m_storage(storage)
    , m_serverRoot(std::move(serverRoot))
{
    // The service and the settler are shared with other conversations and held by reference, so
    // they must outlive this object; the engine is held by QPointer and may go first. Service
    // signals arrive for every URL, so the slots that take one look it up in m_waiting before they
    // act, while queueChanged is passed on unfiltered.
    connect(&engine, &ConversationEngine::autoDownloadRequested, this,
        [this](const QJsonObject &record) { autoDownloadFile(record); });
    connect(&service, &DownloadService::progressed, this, &ConversationDownloads::onProgressed);
    connect(&service, &DownloadService::retryScheduled, this,
        [this](const QString &url, int retryNumber) { onRetryScheduled(url, retryNumber); });
    connect(&service, &DownloadService::stored, this, &ConversationDownloads::onStored);
    connect(&service, &DownloadService::failed, this, &ConversationDownloads::onFailed);
    connect(&service, &DownloadService::timedOut, this, &ConversationDownloads::onTimedOut);
    connect(&service, &DownloadService::stuckCleaned, this, &ConversationDownloads::onStuckCleaned);
    connect(&service, &DownloadService::queueChanged, this, &ConversationDownloads::queueChanged);
}

QString ConversationDownloads::formatBytes(qint64 bytes)
{
    // The unit is chosen before rounding, so 1'048'575 bytes are still below the MB limit and read
    // "1024.0 KB"; one byte more reads "1.0 MB".
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1'048'576)
        return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    if (bytes >= 1'073'741'824)
        return QString::number(double(bytes) / 1'073'741'824.0, 'f', 1) + QStringLiteral(" GB");
    return QString::number(double(bytes) / 1'048'576.0, 'f', 1) + QStringLiteral(" MB");
}

// An empty result means there is nothing to download, and callers stop on it. The completed URL is
// the common key of m_waiting, the settler and the service, so it has to be built here for all of
// them.
QString ConversationDownloads::absolute(const QJsonObject &record) const
{
    const QJsonValue url = record.value(kFileUrl);
    return url.isString() && !url.toString().isEmpty() ? MessageRecord::completeFileUrl(url.toString(), m_serverRoot)
                                                       : QString();
}

// Hands out a copy taken at this moment. A later updateRecord() does not change it, which lets the
// retry methods read the name and size from it after they have reset the record.
std::optional<QJsonObject> ConversationDownloads::record(const QString &messageId) const
{
    if (!m_engine || !m_engine->document())
        return std::nullopt;
    const ConversationDocument &document = *m_engine->document();
    const qsizetype row = document.rowOf(messageId);
    if (row < 0)
        return std::nullopt;
    return document.at(row);
}

void ConversationDownloads::requestFor(const QJsonObject &record, const QString &url)
{
    const QString id = JsonId::text(record.value(QLatin1String("id")));
    // The record is registered before the request goes out, so a signal sent during request()
    // already finds it waiting. A record without an id is still downloaded, but no progress or
    // notice is tied to it.
    if (!id.isEmpty() && m_engine) {
        m_waiting[url].insert(id);
        m_settler.track(url, m_engine->target().id, id);
    }
    m_service.request(url, record.value(kFileName).toString(), announcedSize(record));
}

// Looks for the file in order of cost: a download under way, the engine's cache, the storage
// cache, and only then a new request. The record is taken by value because the coroutine can
// outlive the signal argument it was started with.
QCoro::Task<> ConversationDownloads::autoDownloadFile(QJsonObject record)
{
    const QString url = absolute(record);
    const QString name = record.value(kFileName).toString();
    if (url.isEmpty() || name.isEmpty() || !alive())
        co_return;
    const QString id = JsonId::text(record.value(QLatin1String("id")));
    if (m_service.isActive(url)) {
        // Already under way: this record follows it too.
        requestFor(record, url);
        co_return;
    }
    // A remembered path counts only while its file exists; a stale one falls through to the
    // storage lookup.
    if (const std::optional<QString> path = m_engine->getFromCache(url); path && QFileInfo(*path).isFile()) {
        m_engine->updateMessageFilePath(id, *path);
        co_return;
    }
    // This object may be destroyed while the lookup is suspended. `self` must be tested before
    // alive(), which reads a member.
    const LifetimeGuard self(this);
    const std::optional<QString> cached = co_await m_storage.getFileFromCache(url);
    if (!self || !alive())
        co_return;
    if (cached) {
        // Remembered in the engine, so the next record with this URL is served without waiting for
        // storage.
        m_engine->addToCache(url, *cached);
        m_engine->updateMessageFilePath(id, *cached);
        co_return;
    }
    requestFor(record, url);
}

// Works in two passes: it collects the records that lack a file, then hands them to
// autoDownloadFile() one at a time. Each step ends when the file is found or requested, not when
// its download has finished.
QCoro::Task<> ConversationDownloads::resumeMissingDownloads()
{
    if (!m_engine)
        co_return;
    const LifetimeGuard self(this);
    const std::shared_ptr<ConversationDocument> document = co_await m_storage.openConversation(m_engine->target().id);
    if (!self || !alive() || !document)
        co_return;
    // Copies are collected first because autoDownloadFile() suspends and updates records, so the
    // document's list could change under a loop that walks it directly.
    QList<QJsonObject> missing;
    for (const QJsonObject &record : document->records()) {
        // Comparing with `true` lets a record without "isMe" count as received and one without
        // "downloadFailed" as not failed. Records marked as failed are left out until a retry or a
        // reset clears the mark.
        if (record.value(kFileUrl).isString() && record.value(QLatin1String("isMe")) != QJsonValue(true)
            && record.value(QLatin1String("downloadFailed")) != QJsonValue(true) && !isFileOnDisk(record))
            missing.append(record);
    }
    for (const QJsonObject &record : std::as_const(missing)) {
        // The previous round may have resumed after this object was destroyed, so the guard is
        // asked again before each call.
        if (!self)
            co_return;
        co_await self->autoDownloadFile(record);
    }
}

void ConversationDownloads::manualRetryDownload(const QString &messageId)
{
    const std::optional<QJsonObject> found = record(messageId);
    const QString url = found ? absolute(*found) : QString();
    if (url.isEmpty() || !alive())
        return;
    // Clears the failure mark first, so the record no longer reads as failed while the new attempt
    // runs.
    m_engine->updateRecord(messageId,
        QJsonObject { { QStringLiteral("downloadFailed"), false }, { QStringLiteral("failureReason"), QJsonValue() } });
    // onFailed() and onTimedOut() took the URL out of m_waiting. Without this entry the slots
    // would ignore the signals of the new attempt, so it is set before the service is called.
    m_waiting[url].insert(messageId);
    m_settler.track(url, m_engine->target().id, messageId);
    m_service.retryByUser(url, downloadName(*found), announcedSize(*found));
}

// Goes further than manualRetryDownload(): it also clears the shown progress, tells the user, and
// calls restart() in place of retryByUser().
void ConversationDownloads::forceRetryDownload(const QString &messageId)
{
    const std::optional<QJsonObject> found = record(messageId);
    const QString url = found ? absolute(*found) : QString();
    if (url.isEmpty() || !alive())
        return;
    const QString name = downloadName(*found);
    m_engine->updateRecord(messageId,
        QJsonObject { { QStringLiteral("downloadFailed"), false }, { QStringLiteral("failureReason"), QJsonValue() },
            { QStringLiteral("downloadProgress"), QJsonValue() } });
    emit noticeRequested(NoticeKind::Info, L10n::instance().texts()->redownloadingFile(name), kShortNoticeMs);
    m_waiting[url].insert(messageId);
    m_settler.track(url, m_engine->target().id, messageId);
    m_service.restart(url, name, announcedSize(*found));
}

void ConversationDownloads::triggerFileDownload(const QString &messageId)
{
    const std::optional<QJsonObject> found = record(messageId);
    const QString url = found ? absolute(*found) : QString();
    // An unknown message and a record without a URL end in the same notice; once the conversation
    // has closed nothing is shown.
    if (url.isEmpty()) {
        if (alive())
            emit noticeRequested(NoticeKind::Error, L10n::instance().texts()->fileNotExists(), kDownloadErrorNoticeMs);
        return;
    }
    // Asked for by hand, a file that came without a name is fetched all the same.
    QJsonObject wanted = *found;
    // autoDownloadFile() stops on an empty name, so the placeholder goes into this copy; the
    // record in the document keeps its own.
    wanted.insert(kFileName, downloadName(*found));
    autoDownloadFile(wanted);
}

QCoro::Task<std::optional<QString>> ConversationDownloads::downloadFileForSaving(QString url, QString fileName)
{
    // Taken before the first suspension because the conversation may close while the cache is
    // read. After that point the coroutine uses only this reference and its own by-value
    // arguments, never `this`. The URL is not entered in m_waiting, so this request alone shows no
    // progress in a record and raises no failure notice.
    DownloadService &service = m_service;
    if (const std::optional<QString> cached = co_await m_storage.getFileFromCache(url))
        co_return cached;
    service.request(url, fileName);
    co_return co_await service.finished(url);
}

// An upload's record is marked here and the request itself is left to the receiver of
// uploadCancelRequested; a download is stopped directly through the service.
void ConversationDownloads::performCancelTransfer(const QString &messageId, bool isUpload)
{
    const std::optional<QJsonObject> found = record(messageId);
    if (!found || !alive())
        return;
    if (isUpload) {
        m_engine->updateRecord(messageId,
            QJsonObject { { MessageRecordKeys::kStatus, MessageRecord::statusText(DeliveryState::Cancelled) },
                { QStringLiteral("uploadProgress"), 0.0 } });
    } else {
        // The request stops; the file is asked for again when it is wanted.
        if (const QString url = absolute(*found); !url.isEmpty()) {
            // Dropped before cancel(), so whatever the service signals for this URL while stopping
            // finds no waiting record and raises no notice.
            m_waiting.remove(url);
            m_service.cancel(url);
        }
        m_engine->updateRecord(messageId, QJsonObject { { QStringLiteral("downloadProgress"), QJsonValue() } });
    }
    m_engine->saveMessages();
    emit noticeRequested(NoticeKind::Plain,
        isUpload ? L10n::instance().texts()->uploadCancelled() : L10n::instance().texts()->downloadCancelled(),
        kShortNoticeMs);
    if (isUpload)
        emit uploadCancelRequested(messageId);
}

void ConversationDownloads::resetAllDownloadStates()
{
    if (!alive())
        return;
    m_service.resetAll();
    m_waiting.clear();
    const std::shared_ptr<ConversationDocument> &document = m_engine->document();
    if (document) {
        // The ids are gathered before any update, because updateRecord() changes the records this
        // loop walks.
        QStringList ids;
        for (const QJsonObject &each : document->records()) {
            if (each.contains(kFileUrl) || each.contains(QLatin1String("downloadProgress")))
                ids.append(JsonId::text(each.value(QLatin1String("id"))));
        }
        for (const QString &id : std::as_const(ids)) {
            // Clearing "downloadFailed" matters for the last step: resumeMissingDownloads() skips
            // records that carry it, so failed files would otherwise not be asked for again.
            m_engine->updateRecord(id,
                QJsonObject { { QStringLiteral("downloadProgress"), QJsonValue() },
                    { QStringLiteral("transferSpeed"), 0.0 }, { QStringLiteral("eta"), QJsonValue() },
                    { QStringLiteral("downloadFailed"), false }, { QStringLiteral("failureReason"), QJsonValue() } });
        }
    }
    emit noticeRequested(NoticeKind::Success, L10n::instance().texts()->allDownloadStatesReset(), kShortNoticeMs);
    // Every file not on disk is asked for again, as its preview would.
    resumeMissingDownloads();
}

ConversationDownloads::DownloadState ConversationDownloads::downloadState(const QString &fileUrl) const
{
    // The service knows files by their complete URL, so this lookup and those below complete the
    // given one first. The switch has no default, which lets the compiler warn when the service
    // gains a state.
    switch (m_service.state(MessageRecord::completeFileUrl(fileUrl, m_serverRoot))) {
    case DownloadService::State::Idle:
        return DownloadState::Idle;
    case DownloadService::State::Queued:
        return DownloadState::Queued;
    case DownloadService::State::Running:
        return DownloadState::Running;
    case DownloadService::State::RetryPending:
        return DownloadState::RetryPending;
    }
    // Reached only for a value outside the enumeration.
    return DownloadState::Idle;
}

int ConversationDownloads::queuePosition(const QString &fileUrl) const
{
    return m_service.queuePosition(MessageRecord::completeFileUrl(fileUrl, m_serverRoot));
}

int ConversationDownloads::retryCount(const QString &fileUrl) const
{
    return m_service.retryCount(MessageRecord::completeFileUrl(fileUrl, m_serverRoot));
}

std::optional<QDateTime> ConversationDownloads::lastFailureTime(const QString &fileUrl) const
{
    return m_service.lastFailureTime(MessageRecord::completeFileUrl(fileUrl, m_serverRoot));
}

std::optional<std::chrono::milliseconds> ConversationDownloads::attemptAge(const QString &fileUrl) const
{
    return m_service.attemptAge(MessageRecord::completeFileUrl(fileUrl, m_serverRoot));
}

void ConversationDownloads::updateRecords(const QString &url, const QJsonObject &changes)
{
    if (!alive())
        return;
    // value() returns a copy of the set, so the loop holds even if an update leads to a change of
    // m_waiting. An unknown URL gives an empty set and nothing happens.
    for (const QString &id : m_waiting.value(url))
        m_engine->updateRecord(id, changes);
}

void ConversationDownloads::onProgressed(const QString &url, const DownloadService::Progress &progress)
{
    if (!m_waiting.contains(url))
        return;
    const TransferSample &sample = progress.sample;
    // An unknown remaining time is written as null, so it replaces an earlier figure and no old
    // estimate stays on show.
    updateRecords(url,
        QJsonObject { { QStringLiteral("downloadProgress"), sample.progress },
            { QStringLiteral("transferSpeed"), sample.speedKBps },
            { QStringLiteral("eta"), sample.etaSeconds ? QJsonValue(*sample.etaSeconds) : QJsonValue() } });
}

void ConversationDownloads::onRetryScheduled(const QString &url, int retryNumber)
{
    if (!m_waiting.contains(url) || !alive())
        return;
    emit noticeRequested(NoticeKind::Warning,
        L10n::instance().texts()->downloadRetryScheduled(retryNumber, DownloadService::kMaxRetries), kRetryNoticeMs);
}

void ConversationDownloads::onStored(const QString &url, const QString &path)
{
    if (!m_waiting.contains(url) || !alive())
        return;
    // Only the engine's cache is filled here; writing the path into the records is the settler's
    // work. Later records with this URL then find the file without a request.
    m_engine->addToCache(url, path);
    m_waiting.remove(url);
}

void ConversationDownloads::onFailed(const QString &url, const TransferError &error)
{
    if (!m_waiting.contains(url) || !alive())
        return;
    // Taken out whole, since a final failure ends the wait of all records with this URL; a retry
    // enters its record again.
    const QSet<QString> ids = m_waiting.take(url);
    std::optional<QJsonObject> found;
    // One notice stands for all waiting records. The first one still in the document supplies
    // name, size and id; a QSet has no fixed order, so with several it may be any of them.
    for (const QString &id : ids) {
        if ((found = record(id)))
            break;
    }
    if (!found)
        return;
    const QString id = JsonId::text(found->value(QLatin1String("id")));
    // A missing size reads as 0 and so takes the general timeout text.
    const qint64 size = found->value(QLatin1String("fileSize")).toInteger();
    const QString name = found->value(kFileName).toString();
    AppLocalizations *texts = L10n::instance().texts();
    QString text;
    switch (error.kind()) {
    case TransferError::Kind::Timeout:
        // Strictly greater: 52'428'800 bytes still get the general text, 52'428'801 the one for
        // large files.
        text = size > kLargeFileBytes ? texts->largeFileDownloadTimeout(formatBytes(size))
                                      : texts->fileDownloadTimeoutCheckNetwork();
        break;
    case TransferError::Kind::HttpStatus:
        // Other statuses, such as 500, leave the text empty and reach the fallback below the
        // switch.
        if (error.httpStatus() == 404)
            text = texts->fileNotExistsOrExpired();
        else if (error.httpStatus() == 403)
            text = texts->noPermissionToDownload();
        break;
    case TransferError::Kind::Network:
    case TransferError::Kind::WrongBody:
        text = texts->networkErrorCheckSettings();
        break;
    case TransferError::Kind::Storage:
        text = texts->storageSpaceLow();
        break;
    case TransferError::Kind::Stuck:
        // Counted for the summary that onStuckCleaned() shows; the failure itself still gets the
        // fallback text.
        ++m_stuckFailures;
        break;
    case TransferError::Kind::Cancelled:
    case TransferError::Kind::UnsupportedAddress:
        break;
    }
    // Catches every case that set no text of its own: other HTTP statuses, stuck, cancelled and
    // unsupported addresses.
    if (text.isEmpty())
        text = texts->fileDownloadFailedFor(name.isEmpty() ? QStringLiteral("unknown_file") : name);
    emit downloadFailedFinally(text, id);
}

void ConversationDownloads::onTimedOut(const QString &url, const QString &fileName)
{
    if (!m_waiting.contains(url) || !alive())
        return;
    // With the entry gone, a later failed signal for the same URL raises no second notice.
    m_waiting.remove(url);
    emit noticeRequested(NoticeKind::Warning,
        L10n::instance().texts()->fileDownloadTimedOut(fileName.isEmpty() ? QStringLiteral("unknown") : fileName),
        kTimeoutNoticeMs);
}

// Shows the number counted in onFailed(), not the one the signal carries, so a conversation
// without stuck downloads of its own stays silent. This relies on the failed signals coming before
// this one.
void ConversationDownloads::onStuckCleaned(int)
{
    if (m_stuckFailures == 0 || !alive())
        return;
    emit noticeRequested(
        NoticeKind::Warning, L10n::instance().texts()->stuckDownloadsCleared(m_stuckFailures), kTimeoutNoticeMs);
    // Back to 0 so the next check does not count these downloads again.
    m_stuckFailures = 0;
}
