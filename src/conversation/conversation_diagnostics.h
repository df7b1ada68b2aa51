#pragma once

#include "storage/file_cache.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>

#include <QCoroTask>

#include <functional>
#include <optional>

class LocalStorageService;

// How long ago a time lies, in whole units: "59秒前", "1分钟前", "25小时前".
QString formatTimeAgo(const QDateTime &time, const QDateTime &now);

// The figures of the storage information dialog: the storage reads as they
// were when it opened and the screen's counters.
struct StorageInfo
{
    QString permanentStoragePath;
    StorageUsageRecord usage;
    FileCacheStats cacheStats;

    // The three storage reads, in order; they measure off the UI thread.
    static QCoro::Task<StorageInfo> read(LocalStorageService &storage);

    struct Counters
    {
        qsizetype processedMessageIds = 0;
        qsizetype timestampRecords = 0;
        qsizetype interfaceMessages = 0;
        bool connected = false;
        std::optional<QDateTime> lastMessageReceived;
    };
    // The dialog's lines below the path, headings included, in order; the
    // last-message line only when a message has arrived.
    QStringList lines(
        const Counters &counters, const QDateTime &now, const std::function<QString(qint64)> &formatBytes) const;
};

// What the download error dialog shows of one failed file.
struct DownloadErrorDetails
{
    static constexpr int kMaxRetries = 3;

    QString fileName; // "unknown_file" when the message has none
    QString reason; // "未知错误" when the message has none
    int retries = 0;
    std::optional<QDateTime> lastFailure;

    // The retry figures are keyed by the complete file URL.
    static DownloadErrorDetails of(const QJsonObject &message, const QHash<QString, int> &retryCounts,
        const QHash<QString, QDateTime> &failureTimes, const QUrl &serverRoot);
    // {label, value} rows: file name, retries "n/3", the last retry when known, the reason.
    QVariantList rows(const QDateTime &now) const;
};
