#pragma once

#include "widgets/video_frame_source.h"

#include <QImage>
#include <QPointer>
#include <QVideoFrame>
#include <QVideoSink>

// A frame source that stands in for the camera: it starts from the event
// loop, as a camera does, and writes the pictures it is given into the sink.
// Its torch is there only when torchSupported is set.
class ImageFrameSource final : public VideoFrameSource
{
    Q_OBJECT

public:
    using VideoFrameSource::VideoFrameSource;

    bool hasTorch = false;
    int startCount = 0;
    int stopCount = 0;

    void start(QVideoSink *sink) override;
    void stop() override;
    bool running() const { return !m_sink.isNull(); }

    bool torchSupported() const override { return hasTorch && running(); }
    bool torchOn() const override { return m_torchOn; }
    void setTorchOn(bool on) override;

    // Writes one picture into the sink while the source runs; false otherwise.
    bool show(const QImage &image);
    // Stops with the error, as a camera that goes away.
    void fail(const QString &error);

    // The frame of a picture, in RGBA8888 or as its luminance alone (Y8).
    static QVideoFrame frameOf(const QImage &image, bool grayscale = false);

private:
    QPointer<QVideoSink> m_sink;
    bool m_torchOn = false;
};
