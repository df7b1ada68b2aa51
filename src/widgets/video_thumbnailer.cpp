#include "widgets/video_thumbnailer.h"

#include "config/delay_scale.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

#include <QCoroSignal>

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

    bool finished() const { return m_finished; }
    QImage image() const { return m_image; }

signals:
    void done();

private:
    void finish(const QImage &image)
    {
        if (m_finished)
            return;
        m_finished = true;
        m_image = image;
        m_limit.stop();
        m_player.stop();
        emit done();
    }

    QMediaPlayer m_player;
    QVideoSink m_sink;
    QTimer m_limit;
    QImage m_image;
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
    while (m_inFlight.contains(key))
        co_await qCoro(this, &VideoThumbnailer::made);
    if (const QImage *cached = m_cache.object(key))
        co_return *cached;

    m_inFlight.insert(key);
    while (m_running >= m_maxRunning)
        co_await qCoro(this, &VideoThumbnailer::slotFreed);
    ++m_running;
    ++m_decodes;
    m_peakRunning = qMax(m_peakRunning, m_running);
    const QImage image = co_await decode(file.absoluteFilePath());
    --m_running;
    m_cache.insert(key, new QImage(image), qMax<qsizetype>(1, image.sizeInBytes() / 1024));
    m_inFlight.remove(key);
    emit made(key);
    emit slotFreed();
    co_return image;
}

QCoro::Task<QImage> VideoThumbnailer::decode(QString path)
{
    FrameGrab grab(path, m_timeLimit);
    if (!grab.finished())
        co_await qCoro(&grab, &FrameGrab::done);
    const QImage image = grab.image();
    if (image.isNull())
        co_return image;
    co_return image.scaled(kThumbnailSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

#include "video_thumbnailer.moc"
