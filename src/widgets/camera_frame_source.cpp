/*
 * Runs one camera at a time and feeds its pictures to the sink given to start(). The camera object
 * exists only between start() and stop(), so its presence doubles as the running state that the
 * torch methods test. Failures go through reportFailure(), which releases the camera before it
 * tells the listener.
 */
#include "widgets/camera_frame_source.h"

#include <QCameraDevice>
#include <QMediaDevices>
#include <QTimer>

namespace {
QCameraDevice preferredCamera()
{
    const QList<QCameraDevice> cameras = QMediaDevices::videoInputs();
    for (const QCameraDevice &camera : cameras) {
        if (camera.position() == QCameraDevice::BackFace)
            return camera;
    }
    // With no camera at all this is a null device, which start() reports as a failure.
    return cameras.isEmpty() ? QCameraDevice() : QMediaDevices::defaultVideoInput();
}
} // namespace

CameraFrameSource::~CameraFrameSource()
{
    stop();
}

void CameraFrameSource::start(QVideoSink *sink)
{
    // A second start() replaces the running camera, and the cleared flag lets started() be emitted
    // again.
    stop();
    m_reported = false;
    const QCameraDevice device = preferredCamera();
    if (device.isNull()) {
        // The caller hears of it from the event loop, as of any other failure.
        QTimer::singleShot(0, this, [this] { reportFailure(QStringLiteral("no camera found")); });
        return;
    }
    m_camera = std::make_unique<QCamera>(device);
    connect(m_camera.get(), &QCamera::activeChanged, this, &CameraFrameSource::onActiveChanged);
    connect(m_camera.get(), &QCamera::errorOccurred, this, &CameraFrameSource::onError);
    connect(m_camera.get(), &QCamera::torchModeChanged, this, &VideoFrameSource::torchChanged);
    m_session.setCamera(m_camera.get());
    m_session.setVideoSink(sink);
    m_camera->start();
}

void CameraFrameSource::stop()
{
    if (!m_camera)
        return;
    // Disconnected first, so that stopping does not call back into onActiveChanged(). That also
    // cuts off the torch signal, hence the one emitted by hand below.
    m_camera->disconnect(this);
    m_camera->stop();
    m_session.setCamera(nullptr);
    m_session.setVideoSink(nullptr);
    m_camera.reset();
    emit torchChanged();
}

bool CameraFrameSource::torchSupported() const
{
    return m_camera && m_camera->isActive() && m_camera->isTorchModeSupported(QCamera::TorchOn);
}

bool CameraFrameSource::torchOn() const
{
    return m_camera && m_camera->torchMode() == QCamera::TorchOn;
}

void CameraFrameSource::setTorchOn(bool on)
{
    if (!torchSupported())
        return;
    m_camera->setTorchMode(on ? QCamera::TorchOn : QCamera::TorchOff);
}

void CameraFrameSource::onActiveChanged(bool active)
{
    emit torchChanged();
    // One started() for each start(): if the camera becomes inactive and active again, only
    // torchChanged() is repeated.
    if (active && !m_reported) {
        m_reported = true;
        emit started();
    }
}

void CameraFrameSource::onError(QCamera::Error error, const QString &description)
{
    if (error == QCamera::NoError)
        return;
    reportFailure(description.isEmpty() ? QStringLiteral("camera error") : description);
}

void CameraFrameSource::reportFailure(const QString &error)
{
    // Stopped before the signal, so a receiver finds the camera released and may call start()
    // again.
    stop();
    emit failed(error);
}
