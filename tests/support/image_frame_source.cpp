/*
 * Plays still pictures into a video sink. The sink given to start() is also the running state:
 * stop(), or the sink's own end, makes show() refuse pictures.
 */
#include "support/image_frame_source.h"

#include <QTimer>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <cstring>

void ImageFrameSource::start(QVideoSink *sink)
{
    ++startCount;
    m_sink = sink;
    // Put off to the event loop, so started() comes after start() has returned; a stop() in
    // between drops the signal.
    QTimer::singleShot(0, this, [this] {
        if (running())
            emit started();
    });
}

void ImageFrameSource::stop()
{
    ++stopCount;
    m_sink.clear();
    m_torchOn = false;
}

void ImageFrameSource::setTorchOn(bool on)
{
    if (!torchSupported())
        return;
    m_torchOn = on;
    emit torchChanged();
}

bool ImageFrameSource::show(const QImage &image)
{
    if (!running())
        return false;
    m_sink->setVideoFrame(frameOf(image));
    return true;
}

void ImageFrameSource::fail(const QString &error)
{
    // Stopped first, so a slot on failed() already finds running() false.
    stop();
    emit failed(error);
}

QVideoFrame ImageFrameSource::frameOf(const QImage &image, bool grayscale)
{
    const QImage converted = image.convertToFormat(grayscale ? QImage::Format_Grayscale8 : QImage::Format_RGBA8888);
    QVideoFrame frame(QVideoFrameFormat(
        converted.size(), grayscale ? QVideoFrameFormat::Format_Y8 : QVideoFrameFormat::Format_RGBA8888));
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    // The two strides can differ by padding (a Y8 row of 5 pixels takes 8 bytes in a QImage), so
    // rows are copied one by one, up to the shorter stride.
    const int rowBytes = std::min<int>(converted.bytesPerLine(), frame.bytesPerLine(0));
    for (int y = 0; y < converted.height(); ++y)
        std::memcpy(frame.bits(0) + y * frame.bytesPerLine(0), converted.constScanLine(y), rowBytes);
    frame.unmap();
    return frame;
}
