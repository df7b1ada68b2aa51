// The figures of the storage information dialog and the texts it shows.
#include "conversation/conversation_diagnostics.h"

#include "conversation/transfer_error.h"
#include "l10n/l10n.h"
#include "storage/local_storage_service.h"
#include "storage/message_record.h"

// Whole-unit division drops the remainder: 119 seconds reads as one minute and 7199 as one hour.
// Hours are the largest unit, so two days read as 48 hours. A time later than `now` gives a
// negative count, which stays in the seconds branch.
QString formatTimeAgo(const QDateTime &time, const QDateTime &now)
{
    const qint64 seconds = time.secsTo(now);
    const AppLocalizations *texts = L10n::instance().texts();
    if (seconds < 60)
        return texts->secondsAgo(seconds);
    // Compares whole minutes: 3599 seconds make 59 and stay here, 3600 make 60 and go on to hours
    // as 1.
    if (seconds / 60 < 60)
        return texts->minutesAgo(seconds / 60);
    return texts->hoursAgo(seconds / 3600);
}

QCoro::Task<StorageInfo> StorageInfo::read(LocalStorageService &storage)
{
    // The reads are awaited one after another, and the coroutine holds `storage` only by
    // reference, so the service must outlive it.
    StorageInfo info;
    info.permanentStoragePath = storage.getPermanentStoragePath();
    info.usage = co_await storage.getStorageInfo();
    info.cacheStats = co_await storage.getFileCacheInfo();
    co_return info;
}

QStringList StorageInfo::lines(
    const Counters &counters, const QDateTime &now, const std::function<QString(qint64)> &formatBytes) const
{
    const AppLocalizations *texts = L10n::instance().texts();
    QStringList lines { texts->storageUsage(), texts->chatData(formatBytes(usage.chatSize)),
        texts->memoryData(formatBytes(usage.memorySize)), texts->userData(formatBytes(usage.userDataSize)),
        texts->fileCache(formatBytes(usage.fileCacheSize)), texts->totalSize(formatBytes(usage.totalSize)),
        texts->fileCacheStats(), texts->totalFiles(cacheStats.totalFiles), texts->validFiles(cacheStats.validFiles),
        texts->invalidFiles(cacheStats.invalidFiles), texts->deduplicationDiagnostics(),
        texts->processedMessageIds(counters.processedMessageIds), texts->timestampRecords(counters.timestampRecords),
        texts->interfaceMessages(counters.interfaceMessages),
        texts->websocketConnectionStatus(
            counters.connected ? texts->websocketConnected() : texts->websocketDisconnected()) };
    // Whole minutes again: 59 seconds give 0 and 150 give 2.
    if (counters.lastMessageReceived)
        lines.append(texts->lastMessageReceived(counters.lastMessageReceived->secsTo(now) / 60));
    return lines;
}

DownloadErrorDetails DownloadErrorDetails::of(const QJsonObject &message, const QHash<QString, int> &retryCounts,
    const QHash<QString, QDateTime> &failureTimes, const QUrl &serverRoot)
{
    // QJsonValue::toString() is empty for anything but a string, so numbers go through QVariant. A
    // missing or null value ends as an empty string, which selects the fallback texts below.
    const auto textOf = [&message](const char *key) {
        const QJsonValue value = message.value(QLatin1String(key));
        return value.isString() ? value.toString() : value.toVariant().toString();
    };
    DownloadErrorDetails details;
    details.fileName = textOf("fileName");
    if (details.fileName.isEmpty())
        details.fileName = QStringLiteral("unknown_file");
    details.reason = textOf("failureReason");
    if (details.reason.isEmpty())
        details.reason = L10n::instance().texts()->unknownError();
    // ConversationDownloads completes its URLs with the same function; a key built otherwise would
    // miss both tables and show 0 retries.
    const QString key = MessageRecord::completeFileUrl(textOf("fileUrl"), serverRoot);
    details.retries = retryCounts.value(key, 0);
    // Tested first so that an unknown time stays nullopt, not an invalid QDateTime that rows()
    // would print.
    if (failureTimes.contains(key))
        details.lastFailure = failureTimes.value(key);
    return details;
}

QVariantList DownloadErrorDetails::rows(const QDateTime &now) const
{
    const auto row = [](const QString &label, const QString &value) {
        return QVariantMap { { QStringLiteral("label"), label }, { QStringLiteral("value"), value } };
    };
    const AppLocalizations *texts = L10n::instance().texts();
    QVariantList rows { row(texts->fileNameLabel(), fileName),
        row(texts->retryCountLabel(), QStringLiteral("%1/%2").arg(retries).arg(kMaxRetries)) };
    if (lastFailure)
        rows.append(row(texts->lastRetryLabel(), formatTimeAgo(*lastFailure, now)));
    // The reason becomes display text only here, in the texts current when the rows are built.
    rows.append(row(texts->errorReasonLabel(), TransferError::reasonText(reason).shown(*texts)));
    return rows;
}
