/*
 * Turns a file path into a still picture and a status. A new path, or the end of the item's
 * construction, leads to restart(), which launches the coroutine make(); paint() then draws what
 * that stored. Each restart raises m_generation, so a slower, older request cannot overwrite a
 * newer one.
 */
#include "widgets/video_thumbnail_item.h"

#include "utils/lifetime_guard.h"
#include "widgets/video_thumbnailer.h"

#include <QPainter>

namespace {
VideoThumbnailer *windowThumbnailer = nullptr;

VideoThumbnailer &thumbnailer()
{
    return windowThumbnailer ? *windowThumbnailer : VideoThumbnailer::instance();
}
} // namespace

VideoThumbnail::VideoThumbnail(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{ }

void VideoThumbnail::setWindowThumbnailer(VideoThumbnailer *thumbnailer)
{
    windowThumbnailer = thumbnailer;
}

void VideoThumbnail::setFilePath(const QString &path)
{
    if (path == m_filePath)
        return;
    m_filePath = path;
    emit filePathChanged();
    // Before completion the path is only stored; componentComplete() then makes the first request.
    if (isComponentComplete())
        restart();
}

void VideoThumbnail::setFileUrl(const QString &url)
{
    if (url == m_fileUrl)
        return;
    m_fileUrl = url;
    emit fileUrlChanged();
}

void VideoThumbnail::componentComplete()
{
    QQuickPaintedItem::componentComplete();
    restart();
}

void VideoThumbnail::restart()
{
    const quint64 generation = ++m_generation;
    // Cleared first, so the previous file's picture does not stay visible while the next one
    // loads.
    m_image = QImage();
    update();
    // Without a file on this device there is nothing to decode: only a URL
    // gives the error look at once, as does no file at all.
    if (m_filePath.isEmpty()) {
        setStatus(Status::Error);
        return;
    }
    setStatus(Status::Loading);
    make(m_filePath, generation);
}

QCoro::Task<> VideoThumbnail::make(QString path, quint64 generation)
{
    const LifetimeGuard self(this);
    const QImage image = co_await thumbnailer().thumbnail(path);
    // The guard is tested first, because m_generation must not be read once the item is destroyed.
    if (!self || generation != m_generation)
        co_return; // the tile went, or shows another file by now
    m_image = image;
    setStatus(image.isNull() ? Status::Error : Status::Ready);
    update();
}

void VideoThumbnail::setStatus(Status status)
{
    if (status == m_status)
        return;
    m_status = status;
    emit statusChanged();
}

void VideoThumbnail::paint(QPainter *painter)
{
    if (m_image.isNull())
        return;
    // A 400x300 image in a 200x200 item becomes 200x150, drawn 25 below the top.
    const QSizeF fitted = QSizeF(m_image.size()).scaled(size(), Qt::KeepAspectRatio);
    const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(target, m_image);
}
