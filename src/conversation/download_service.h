#pragma once

#include "conversation/transfer_error.h"
#include "conversation/transfer_meter.h"
#include "storage/file_cache.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class DownloadPipeline;

// The downloads of message files for the whole process, keyed by the file's
// absolute URL, so that a download outlives the screen that asked for it.
//
// At most 3 requests run at once; the others wait in order. Each running
// request has a pipeline of its own, on its own thread, which streams the body
// into a part file of the file cache and checks it against the message; the
// part is renamed and indexed under the URL once the whole body has arrived.
// A failure that may pass (time-out, broken connection, 500, 502, 503) is
// retried 5 s later, up to 3 times. Every 30 s a check looks at the time since
// each download last received bytes: 2 to 4 minutes, restarted (up to 3
// times); 5 minutes, or 2 with the restarts used, failed; 10 minutes, dropped.
//
// Each attempt carries a generation: restarting, cancelling or resetting a URL
// aborts its request, and whatever that request still reports is ignored.
// lifetime: app-wide
class DownloadService : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxRunning = 3;
    static constexpr int kMaxRetries = 3;

    enum class State { Idle, Queued, Running, RetryPending };

    struct Progress
    {
        qint64 received = 0;
        qint64 total = 0;
        TransferSample sample;
    };

    using TokenSource = std::function<std::optional<QString>()>;

    DownloadService(std::function<QUrl()> serverRoot, TokenSource token, FileCache &cache, QObject *parent = nullptr);
    ~DownloadService() override;
    // On the app-wide settings, credentials and file cache.
    static DownloadService &instance();

    // Queues the download unless the URL is queued, running or waiting for a
    // retry. `url` is absolute; `fileSize` is the message's, when it tells one.
    void request(const QString &url, const QString &fileName, std::optional<qint64> fileSize = std::nullopt);
    // A retry asked for by the user: the retry count starts again at 0.
    void retryByUser(const QString &url, const QString &fileName, std::optional<qint64> fileSize = std::nullopt);
    // Aborts the running attempt, if any, and queues a new one with the count at 0.
    void restart(const QString &url, const QString &fileName, std::optional<qint64> fileSize = std::nullopt);
    // Aborts the request or takes it from the queue; `cancelled` follows.
    void cancel(const QString &url);
    // Aborts everything and forgets every download and its history.
    void resetAll();

    // Completes when the URL is neither queued, running nor waiting for a
    // retry: the stored file's path, or none.
    QCoro::Task<std::optional<QString>> finished(QString url);

    State state(const QString &url) const;
    bool isActive(const QString &url) const { return state(url) != State::Idle; }
    int retryCount(const QString &url) const;
    std::optional<QDateTime> lastFailureTime(const QString &url) const;
    QString lastError(const QString &url) const;
    std::optional<Progress> progress(const QString &url) const;
    // How long the running attempt of the URL has run; none unless it is running.
    std::optional<std::chrono::milliseconds> attemptAge(const QString &url) const;
    int runningCount() const { return m_running; }
    int queuedCount() const { return int(m_queue.size()); }
    // The URL's place in the queue, from 1; 0 when it does not wait there.
    int queuePosition(const QString &url) const { return int(m_queue.indexOf(url)) + 1; }

    // The retry rule: a time-out, a broken connection or a 500, 502 or 503,
    // while fewer than kMaxRetries retries were made.
    static bool shouldRetry(const TransferError &error, int retryCount);

signals:
    // Any change of a URL's state (queued, started, ended, retry pending).
    void stateChanged(const QString &url);
    // The queue gained, lost or reordered a URL, so places in it may differ.
    void queueChanged();
    // At most every 500 ms per attempt, and only when the total is known.
    void progressed(const QString &url, const DownloadService::Progress &progress);
    void retryScheduled(const QString &url, int retryNumber, const TransferError &error);
    void stored(const QString &url, const QString &path);
    // A final failure; `reason` is the error's text.
    void failed(const QString &url, const TransferError &error, const QString &reason);
    void cancelled(const QString &url);
    // The watchdog dropped a download that received nothing for 10 minutes.
    void timedOut(const QString &url, const QString &fileName);
    // The stuck check failed this many downloads in one run.
    void stuckCleaned(int count);

private:
    struct Entry
    {
        QString url;
        QString fileName;
        std::optional<qint64> fileSize;
        State state = State::Idle;
        int retries = 0;
        quint64 generation = 0;
        QString lastError;
        std::optional<QDateTime> failureTime;
        // The running attempt.
        QPointer<DownloadPipeline> pipeline;
        std::optional<CacheReservation> reservation;
        QElapsedTimer sinceStart;
        // While no pipeline runs (the part being committed): since its end.
        QElapsedTimer sinceBytes;
        std::optional<Progress> progress;
        std::unique_ptr<QTimer> pending; // a retry or a restart waiting to queue
    };

    Entry &entry(const QString &url, const QString &fileName, std::optional<qint64> fileSize);
    void enqueue(Entry &entry, bool first);
    void processQueue();
    void startAttempt(Entry &entry);
    void onFinished(Entry &entry, const std::optional<TransferError> &error, qint64 received);
    QCoro::Task<> commit(QString url, quint64 generation, CacheReservation reservation, qint64 size);
    // Ends the running attempt: aborts its request and drops its part file.
    void stopAttempt(Entry &entry);
    void attemptFailed(Entry &entry, const TransferError &error);
    void failFinally(Entry &entry, const TransferError &error, const QString &reason);
    void scheduleQueue(Entry &entry, std::chrono::milliseconds delay);
    void runChecks();
    Entry *find(const QString &url) const;
    void setState(Entry &entry, State state);

    std::function<QUrl()> m_serverRoot;
    TokenSource m_token;
    FileCache &m_cache;
    QHash<QString, std::shared_ptr<Entry>> m_entries;
    QStringList m_queue;
    int m_running = 0;
    QTimer m_checks;
};

Q_DECLARE_METATYPE(DownloadService::Progress)
