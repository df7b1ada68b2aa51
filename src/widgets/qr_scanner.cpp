/*
 * Carries camera frames from a sink to the barcode reader and reports the codes found. onFrame()
 * hands a frame to decode(), which runs the reading on a worker, and the future watcher brings the
 * result back to onDecoded() on the scanner's own thread. Only the reading itself leaves that
 * thread, so the members need no lock. start() and stop() bound a run, and the run number ties
 * each result to the run it came from.
 */
#include "widgets/qr_scanner.h"

#include "widgets/camera_frame_source.h"

#include <QtConcurrent/QtConcurrentRun>

QrScanner::QrScanner(QObject *parent)
    : QrScanner(systemClock(), parent)
{ }

QrScanner::QrScanner(Clock clock, QObject *parent)
    : QObject(parent)
    , m_clock(std::move(clock))
{
    connect(&m_decoding, &QFutureWatcher<QStringList>::finished, this, &QrScanner::onDecoded);
}

QrScanner::~QrScanner()
{
    stop();
}

void QrScanner::setSource(VideoFrameSource *source)
{
    if (m_source == source)
        return;
    // stop() reaches the old source through m_source, so it must come before the assignment. A
    // stopped scan is not restarted here, unlike in setVideoSink().
    if (m_running)
        stop();
    m_source = source;
    emit sourceChanged();
    emit torchStateChanged();
}

QVideoSink *QrScanner::videoSink() const
{
    return m_sink;
}

void QrScanner::setVideoSink(QVideoSink *sink)
{
    // Null passes even when m_sink is already null: a shared sink may have been destroyed during a
    // run, and the restart below then makes a sink of our own.
    if (m_sink == sink && sink)
        return;
    // start() handed the old sink to the source, so a running scan restarts to hand over the new
    // one. Stopping comes before the reset, which may destroy the sink in use.
    const bool wasRunning = m_running;
    if (wasRunning)
        stop();
    m_ownSink.reset();
    connectSink(sink);
    emit videoSinkChanged();
    if (wasRunning)
        start();
}

void QrScanner::connectSink(QVideoSink *sink)
{
    if (m_sink)
        m_sink->disconnect(this);
    m_sink = sink;
    if (m_sink)
        connect(m_sink, &QVideoSink::videoFrameChanged, this, &QrScanner::onFrame);
}

void QrScanner::setFormats(Formats formats)
{
    if (m_formats == formats)
        return;
    m_formats = formats;
    emit formatsChanged();
}

void QrScanner::setDetectionSpeed(DetectionSpeed speed)
{
    if (m_detectionSpeed == speed)
        return;
    m_detectionSpeed = speed;
    emit detectionSpeedChanged();
}

QrScanner::TorchState QrScanner::torchState() const
{
    VideoFrameSource *source = m_source ? m_source.data() : m_ownSource.get();
    if (!m_running || !source || !source->torchSupported())
        return TorchUnavailable;
    return source->torchOn() ? TorchOn : TorchOff;
}

void QrScanner::start()
{
    if (m_running)
        return;
    if (!m_sink) {
        m_ownSink = std::make_unique<QVideoSink>();
        connectSink(m_ownSink.get());
    }
    VideoFrameSource *source = m_source;
    if (!source) {
        if (!m_ownSource)
            m_ownSource = std::make_unique<CameraFrameSource>();
        source = m_ownSource.get();
    }
    ++m_run;
    m_running = true;
    m_ready = false;
    m_errorText.clear();
    // Forgetting the reported codes lets a code from an earlier run be reported again, under
    // NoDuplicates too.
    m_lastReported.clear();
    // Connected before source->start(), so a source that starts or fails within that call is still
    // heard.
    connect(source, &VideoFrameSource::started, this, &QrScanner::onSourceStarted);
    connect(source, &VideoFrameSource::failed, this, &QrScanner::onSourceFailed);
    connect(source, &VideoFrameSource::torchChanged, this, &QrScanner::torchStateChanged);
    emit stateChanged();
    source->start(m_sink);
}

void QrScanner::stop()
{
    if (!m_running)
        return;
    m_running = false;
    m_ready = false;
    m_waitingFrame.reset();
    // Both sources are stopped, whichever one this run used. Disconnecting first keeps signals
    // sent while stopping from re-entering the scanner, and keeps the next start() from connecting
    // twice.
    for (VideoFrameSource *source : { m_source.data(), static_cast<VideoFrameSource *>(m_ownSource.get()) }) {
        if (!source)
            continue;
        source->disconnect(this);
        source->stop();
    }
    emit stateChanged();
    emit torchStateChanged();
}

void QrScanner::toggleTorch()
{
    VideoFrameSource *source = m_source ? m_source.data() : m_ownSource.get();
    // Any other torch state implies a running scan and a non-null source, so the pointer needs no
    // check of its own below.
    if (torchState() == TorchUnavailable)
        return;
    source->setTorchOn(!source->torchOn());
}

void QrScanner::onSourceStarted()
{
    m_ready = true;
    emit stateChanged();
    emit torchStateChanged();
}

void QrScanner::onSourceFailed(const QString &error)
{
    // Stopping comes first so that a handler of failed() may call start() at once; start() also
    // clears the error text.
    stop();
    m_errorText = error;
    emit stateChanged();
    emit failed(error);
}

void QrScanner::onFrame(const QVideoFrame &frame)
{
    if (!m_running || !frame.isValid())
        return;
    if (m_decodeInFlight)
        m_waitingFrame = frame;
    else
        decode(frame);
}

void QrScanner::decode(const QVideoFrame &frame)
{
    m_decodeInFlight = true;
    m_decodeRun = m_run;
    const QrDecoder::Formats formats = m_formats == QrCodeOnly ? QrDecoder::Formats::QrOnly : QrDecoder::Formats::All;
    // The job captures copies and not the scanner, so it may run on after a stop or after the
    // scanner has gone.
    m_decoding.setFuture(QtConcurrent::run([frame, formats] { return QrDecoder::decode(frame, formats); }));
}

void QrScanner::onDecoded()
{
    m_decodeInFlight = false;
    // The result and the run check are taken before the waiting frame is started, because decode()
    // replaces both the watcher's future and m_decodeRun. If run 3 was restarted as run 4 during
    // the decode, its codes are dropped while a frame waiting from run 4 is still read.
    const QStringList codes = m_decoding.future().result();
    const bool current = m_running && m_decodeRun == m_run;
    if (m_waitingFrame) {
        const QVideoFrame next = *std::exchange(m_waitingFrame, std::nullopt);
        decode(next);
    }
    if (!current)
        return;
    const QStringList reported = newCodes(codes);
    if (!reported.isEmpty())
        emit detected(reported);
}

// In Normal mode a code reported at 0 ms is skipped at 200 ms and reported again at 260 ms; the
// skipped sighting does not move the stored time. Under NoDuplicates a stored code stays blocked
// until start() clears the table.
QStringList QrScanner::newCodes(const QStringList &codes)
{
    const QDateTime now = m_clock();
    QStringList reported;
    for (const QString &code : codes) {
        const auto last = m_lastReported.constFind(code);
        const bool due = last == m_lastReported.constEnd()
            || (m_detectionSpeed == Normal && last->msecsTo(now) >= kRepeatInterval.count());
        if (!due || reported.contains(code))
            continue;
        reported.append(code);
        m_lastReported.insert(code, now);
    }
    return reported;
}
