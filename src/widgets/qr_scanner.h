#pragma once

#include "utils/clock.h"
#include "widgets/qr_decoder.h"
#include "widgets/video_frame_source.h"

#include <QDateTime>
#include <QFutureWatcher>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVideoFrame>
#include <QVideoSink>
#include <QtQml/qqml.h>

#include <memory>
#include <optional>

// QtMultimedia declares no QML type for QVideoSink, although VideoOutput's
// videoSink is one: declared here, the scanner's sink property and the view's
// have a type the QML tools can check.
struct VideoSinkForeign
{
    Q_GADGET
    QML_FOREIGN(QVideoSink)
    QML_ANONYMOUS
};

// The camera code scanner: frames from a source (the camera unless one is
// given) go into a video sink, which the page's video view may share, and are
// read for codes on a worker thread, one frame at a time; while one is read
// only the newest frame that arrives waits. Found codes are reported as one
// capture per frame, each code once for the scanner's life (NoDuplicates) or
// again at most every 250 ms (Normal).
class QrScanner : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(VideoFrameSource *source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(QVideoSink *videoSink READ videoSink WRITE setVideoSink NOTIFY videoSinkChanged)
    Q_PROPERTY(Formats formats READ formats WRITE setFormats NOTIFY formatsChanged)
    Q_PROPERTY(DetectionSpeed detectionSpeed READ detectionSpeed WRITE setDetectionSpeed NOTIFY detectionSpeedChanged)
    Q_PROPERTY(bool running READ running NOTIFY stateChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY stateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    Q_PROPERTY(TorchState torchState READ torchState NOTIFY torchStateChanged)

public:
    enum Formats { AllFormats, QrCodeOnly };
    Q_ENUM(Formats)
    enum DetectionSpeed { Normal, NoDuplicates };
    Q_ENUM(DetectionSpeed)
    enum TorchState { TorchUnavailable, TorchOff, TorchOn };
    Q_ENUM(TorchState)

    static constexpr std::chrono::milliseconds kRepeatInterval { 250 };

    explicit QrScanner(QObject *parent = nullptr);
    explicit QrScanner(Clock clock, QObject *parent = nullptr);
    ~QrScanner() override;

    VideoFrameSource *source() const { return m_source; }
    // Takes effect at the next start().
    void setSource(VideoFrameSource *source);
    QVideoSink *videoSink() const;
    void setVideoSink(QVideoSink *sink);
    Formats formats() const { return m_formats; }
    void setFormats(Formats formats);
    DetectionSpeed detectionSpeed() const { return m_detectionSpeed; }
    void setDetectionSpeed(DetectionSpeed speed);

    bool running() const { return m_running; }
    // The source has started: frames can come.
    bool ready() const { return m_ready; }
    QString errorText() const { return m_errorText; }
    TorchState torchState() const;

    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void toggleTorch();

signals:
    void sourceChanged();
    void videoSinkChanged();
    void formatsChanged();
    void detectionSpeedChanged();
    void stateChanged();
    void torchStateChanged();
    // The codes of one frame, in the order they were found.
    void detected(const QStringList &codes);
    // Starting failed or the source stopped with an error; the scanner has stopped.
    void failed(const QString &error);

private:
    void onFrame(const QVideoFrame &frame);
    void decode(const QVideoFrame &frame);
    void onDecoded();
    QStringList newCodes(const QStringList &codes);
    void onSourceStarted();
    void onSourceFailed(const QString &error);
    void connectSink(QVideoSink *sink);

    Clock m_clock;
    QPointer<VideoFrameSource> m_source;
    std::unique_ptr<VideoFrameSource> m_ownSource; // the camera, when no source was given
    QPointer<QVideoSink> m_sink;
    std::unique_ptr<QVideoSink> m_ownSink; // when no view shares its sink
    Formats m_formats = AllFormats;
    DetectionSpeed m_detectionSpeed = Normal;

    bool m_running = false;
    bool m_ready = false;
    QString m_errorText;

    QFutureWatcher<QStringList> m_decoding;
    bool m_decodeInFlight = false;
    std::optional<QVideoFrame> m_waitingFrame;
    // Each start begins a new run; a decode of an earlier run reports nothing.
    quint64 m_run = 0;
    quint64 m_decodeRun = 0;
    QHash<QString, QDateTime> m_lastReported;
};
