#pragma once

#include "widgets/video_frame_source.h"

#include <QCamera>
#include <QMediaCaptureSession>

#include <memory>

// The camera as a frame source: the back camera when the machine has one, else
// the default camera, captured into the given sink through Qt Multimedia.
class CameraFrameSource final : public VideoFrameSource
{
    Q_OBJECT

public:
    using VideoFrameSource::VideoFrameSource;
    ~CameraFrameSource() override;

    void start(QVideoSink *sink) override;
    void stop() override;

    bool torchSupported() const override;
    bool torchOn() const override;
    void setTorchOn(bool on) override;

private:
    void onActiveChanged(bool active);
    void onError(QCamera::Error error, const QString &description);
    void reportFailure(const QString &error);

    QMediaCaptureSession m_session;
    std::unique_ptr<QCamera> m_camera;
    bool m_reported = false;
};
