#include "widgets/video_thumbnailer.h"

#include "config/delay_scale.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

#include <QCoroFuture>

#include <QPromise>

namespace {
constexpr int kCacheKiB = 32 * 1024;

// One decoding attempt: plays the file into a video sink until the first
// frame that converts to an image, an error, the end, or the time limit.
class FrameGrab : public QObject
{
    Q_OBJECT

public:
    FrameGrab(const QString &path, std::chrono::milliseconds limit)
    {
        m_promise.start();
        m_player.setVideoOutput(&m_sink);
        connect(&m_sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame &frame) {
            if (!frame.isValid())
                return;
            const QImage image = frame.toImage();
            if (!image.isNull())
                finish(image);
        });
        connect(&m_player, &QMediaPlayer::errorOccurred, this, [this] { finish({}); });
        connect(&m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::InvalidMedia || status == QMediaPlayer::EndOfMedia)
                finish({});
        });
        m_limit.setSingleShot(true);
        connect(&m_limit, &QTimer::timeout, this, [this] { finish({}); });
        m_limit.start(DelayScale::scaled(limit));
        m_player.setSource(QUrl::fromLocalFile(path));
        m_player.play();
    }

    // Finishes with the picture, or a null image.
    QFuture<QImage> result() { return m_promise.future(); }

private:
    void finish(const QImage &image)
    {
        if (m_finished)
            return;
        m_finished = true;
        m_limit.stop();
        m_player.stop();
        m_promise.addResult(image);
        m_promise.finish();
    }

    // The sink outlives the player that draws into it: the player goes first.
    QVideoSink m_sink;
    QMediaPlayer m_player;
    QTimer m_limit;
    QPromise<QImage> m_promise;
    bool m_finished = false;
};

QString cacheKey(const QFileInfo &file)
{
    return file.absoluteFilePath() + QLatin1Char('\n') + QString::number(file.lastModified().toMSecsSinceEpoch())
        + QLatin1Char('\n') + QString::number(file.size());
}
} // namespace

VideoThumbnailer::VideoThumbnailer(int maxRunning, std::chrono::milliseconds timeLimit, QObject *parent)
    : QObject(parent)
    , m_maxRunning(maxRunning)
    , m_timeLimit(timeLimit)
    , m_cache(kCacheKiB)
{ }

QFuture<void> VideoThumbnailer::enqueue(std::list<QPromise<void>> &waiters)
{
    waiters.emplace_back();
    waiters.back().start();
    return waiters.back().future();
}

VideoThumbnailer &VideoThumbnailer::instance()
{
    static VideoThumbnailer thumbnailer;
    return thumbnailer;
}

QCoro::Task<QImage> VideoThumbnailer::thumbnail(QString path)
{
    const QFileInfo file(path);
    if (path.isEmpty() || !file.isFile() || file.size() <= 0)
        co_return QImage();
    const QString key = cacheKey(file);

    // The same file asked for twice is made once.
    if (m_inFlight.contains(key)) {
        co_await enqueue(m_sameFileWaiters[key]);
        const QImage *made = m_cache.object(key);
        co_return made ? *made : QImage();
    }
    if (const QImage *cached = m_cache.object(key))
        co_return *cached;

    m_inFlight.insert(key);
    if (m_running < m_maxRunning)
        ++m_running;
    else
        co_await enqueue(m_slotWaiters); // resumed with a slot handed over
    ++m_decodes;
    m_peakRunning = qMax(m_peakRunning, m_running);
    const QImage image = co_await decode(file.absoluteFilePath());
    m_cache.insert(key, new QImage(image), qMax<qsizetype>(1, image.sizeInBytes() / 1024));
    m_inFlight.remove(key);
    if (const auto waiting = m_sameFileWaiters.find(key); waiting != m_sameFileWaiters.end()) {
        for (QPromise<void> &waiter : waiting->second)
            waiter.finish();
        m_sameFileWaiters.erase(waiting);
    }
    // The slot passes to the longest waiting request, or is free again.
    if (m_slotWaiters.empty()) {
        --m_running;
    } else {
        m_slotWaiters.front().finish();
        m_slotWaiters.pop_front();
    }
    co_return image;
}

QCoro::Task<QImage> VideoThumbnailer::decode(QString path)
{
    FrameGrab grab(path, m_timeLimit);
    // A future resumes this from an event of its own, never from inside the
    // player's signals, so the grab can go at once.
    const QImage image = co_await grab.result();
    if (image.isNull())
        co_return image;
    co_return image.scaled(kThumbnailSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

#include "video_thumbnailer.moc"
