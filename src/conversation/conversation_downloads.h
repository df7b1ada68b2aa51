#pragma once

#include "conversation/conversation_engine.h"
#include "conversation/download_service.h"
#include "conversation/download_settler.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <optional>

class LocalStorageService;

// The downloads of one open conversation: the received files its engine asks
// for (after a merge, and once for every file not on disk when it opens, which
// resumes what a restart interrupted), the retries and downloads the view asks
// for, the progress shown in the records and the notices. The downloads
// themselves run in the process-wide service; what they bring is written into
// the records by the settler, also after this conversation has closed.
class ConversationDownloads : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The downloads belong to a conversation")

public:
    // How the view shows a file's download.
    enum class DownloadState { Idle, Queued, Running, RetryPending };
    Q_ENUM(DownloadState)

    ConversationDownloads(ConversationEngine &engine, DownloadService &service, DownloadSettler &settler,
        LocalStorageService &storage, QUrl serverRoot, QObject *parent = nullptr);

    // Makes the record's file local from a cache, or asks the service for it.
    QCoro::Task<> autoDownloadFile(QJsonObject record);
    // Asks for every received file of the conversation that is not on disk.
    QCoro::Task<> resumeMissingDownloads();

    // Retries the user starts: from the failure notice, a failed preview, a
    // download that runs long; both start again with the retry count at 0.
    Q_INVOKABLE void manualRetryDownload(const QString &messageId);
    Q_INVOKABLE void forceRetryDownload(const QString &messageId);
    // A preview's download control.
    Q_INVOKABLE void triggerFileDownload(const QString &messageId);
    // The file of `url` on disk, downloaded first when needed; none when it failed.
    QCoro::Task<std::optional<QString>> downloadFileForSaving(QString url, QString fileName);
    // The transfer card's cancel: an upload's record becomes "cancelled" and
    // its request is stopped (uploadCancelRequested); a download is stopped
    // and its progress cleared.
    Q_INVOKABLE void performCancelTransfer(const QString &messageId, bool isUpload);
    // Forgets every download and the progress shown in the records.
    Q_INVOKABLE void resetAllDownloadStates();

    Q_INVOKABLE DownloadState downloadState(const QString &fileUrl) const;
    // The file's place in the download queue, from 1; 0 when it does not wait there.
    Q_INVOKABLE int queuePosition(const QString &fileUrl) const;
    Q_INVOKABLE int retryCount(const QString &fileUrl) const;
    std::optional<QDateTime> lastFailureTime(const QString &fileUrl) const;
    // How long the running attempt for the file has run; none unless one runs.
    std::optional<std::chrono::milliseconds> attemptAge(const QString &fileUrl) const;
    QUrl serverRoot() const { return m_serverRoot; }

    // "1023 B", "1.0 KB", "1024.0 KB", "1.0 MB", "1.0 GB".
    Q_INVOKABLE static QString formatBytes(qint64 bytes);

signals:
    void noticeRequested(NoticeKind::Value kind, const QString &text, int durationMs);
    // A final failure: a red notice for 5 s with the action "手动重试"
    // (manualRetryDownload of the message).
    void downloadFailedFinally(const QString &text, const QString &messageId);
    // Downloads joined, left or moved in the queue: queued files may have a new place.
    void queueChanged();
    // The transfer card's cancel of an upload, after its record became "cancelled".
    void uploadCancelRequested(const QString &messageId);

private:
    bool alive() const { return m_engine && !m_engine->isDisposed(); }
    QString absolute(const QJsonObject &record) const;
    // The record with this id in the conversation, if it is there.
    std::optional<QJsonObject> record(const QString &messageId) const;
    // Asks the service for the record's file and remembers whom it is for.
    void requestFor(const QJsonObject &record, const QString &url);
    void updateRecords(const QString &url, const QJsonObject &changes);

    void onProgressed(const QString &url, const DownloadService::Progress &progress);
    void onRetryScheduled(const QString &url, int retryNumber);
    void onStored(const QString &url, const QString &path);
    void onFailed(const QString &url, const TransferError &error);
    void onTimedOut(const QString &url, const QString &fileName);
    void onStuckCleaned(int count);

    QPointer<ConversationEngine> m_engine;
    DownloadService &m_service;
    DownloadSettler &m_settler;
    LocalStorageService &m_storage;
    QUrl m_serverRoot;
    // Absolute URL -> ids of this conversation's records that wait for it.
    QHash<QString, QSet<QString>> m_waiting;
    // This conversation's downloads that the current stuck check failed.
    int m_stuckFailures = 0;
};
