#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QVideoSink;

// Where the QR scanner's pictures come from: the camera, or in tests and page
// previews a picture of their own. A source writes its frames into the sink it
// is started with; the scanner and the page's video view both read that sink.
class VideoFrameSource : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Frame sources are made by the application")

public:
    using QObject::QObject;

    // Starts writing frames into the sink. The outcome arrives later, never
    // within the call: started() once the first frames can come, or failed().
    virtual void start(QVideoSink *sink) = 0;
    virtual void stop() = 0;

    virtual bool torchSupported() const { return false; }
    virtual bool torchOn() const { return false; }
    // Ignored while the source does not run or has no torch.
    virtual void setTorchOn(bool on) { Q_UNUSED(on) }

signals:
    void started();
    // The camera is missing, busy or stopped with an error; the text says why.
    void failed(const QString &error);
    void torchChanged();
};
