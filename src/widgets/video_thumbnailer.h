#pragma once

#include <QCache>
#include <QFuture>
#include <QImage>
#include <QObject>
#include <QPromise>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <list>
#include <map>

// Still pictures of video files for the conversation's video tiles: the first
// frame that Qt Multimedia can decode, made on demand, a few at a time and
// each within a time limit, and kept per file path and modification time.
// The path goes to the player as a file URL, never through a shell.
// lifetime: app-wide
class VideoThumbnailer : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxRunning = 2;
    static constexpr std::chrono::milliseconds kTimeLimit { 10'000 };
    static constexpr QSize kThumbnailSize { 400, 300 };

    explicit VideoThumbnailer(
        int maxRunning = kMaxRunning, std::chrono::milliseconds timeLimit = kTimeLimit, QObject *parent = nullptr);

    // The one thumbnailer of the window.
    static VideoThumbnailer &instance();

    // The picture, at most kThumbnailSize; a null image when the path names no
    // non-empty file or no frame could be decoded in time.
    QCoro::Task<QImage> thumbnail(QString path);

    int peakRunning() const { return m_peakRunning; }
    int decodes() const { return m_decodes; }

private:
    QCoro::Task<QImage> decode(QString path);
    // A new waiter at the end of the list; finished when its turn comes.
    static QFuture<void> enqueue(std::list<QPromise<void>> &waiters);

    int m_maxRunning;
    std::chrono::milliseconds m_timeLimit;
    int m_running = 0;
    int m_peakRunning = 0;
    int m_decodes = 0;
    QCache<QString, QImage> m_cache; // cost in KiB; a failure is a null image
    QSet<QString> m_inFlight; // keys being made, so a second tile waits for the first
    std::map<QString, std::list<QPromise<void>>> m_sameFileWaiters;
    std::list<QPromise<void>> m_slotWaiters; // requests waiting for a free decode slot
};
