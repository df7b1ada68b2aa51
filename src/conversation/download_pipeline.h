#pragma once

#include "conversation/transfer_error.h"
#include "conversation/transfer_meter.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <memory>
#include <optional>

// One download attempt on a thread of its own: its network manager, request,
// reply and part file live there, and the body goes from the reply into the
// file through one reused buffer. The thread that made the pipeline hears only
// progress (at most once per meter interval) and the end.
//
// The body is checked against the message while it arrives: an answer other
// than 200, an HTML page for a file that is not one, an announced length
// beyond the bound, a body that grows beyond it, one that ends before its
// announced length or short of the message's size are failures, never a file.
class DownloadPipeline : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QUrl url;
        QByteArray authorization; // the header's value; empty: none
        QString partPath; // an existing, empty file that the body goes to
        QString fileName; // the message's name
        std::optional<qint64> fileSize; // the message's size, when known (0: an empty file)
    };

    // What the body may hold at most for a message of this size: the size and
    // a small margin; none when the size is not known.
    static std::optional<qint64> bodyBound(std::optional<qint64> fileSize);
    // Whether a Content-Type names an HTML page.
    static bool isHtml(const QByteArray &contentType);
    // Whether the message's name is one of an HTML page.
    static bool namesHtml(const QString &fileName);

    explicit DownloadPipeline(Request request, QObject *parent = nullptr);
    // Stops the transfer if it still runs and waits for its thread.
    ~DownloadPipeline() override;

    void start();
    // The owner is done with the pipeline: a running transfer stops, nothing
    // more is reported, and the pipeline deletes itself once its thread ended.
    void release();

    // Bytes written to the part file so far.
    qint64 received() const { return m_counters->received.load(std::memory_order_relaxed); }
    // Milliseconds since the last bytes arrived, or since the start when none did.
    qint64 idleMs() const;

signals:
    void progressed(qint64 received, qint64 total, const TransferSample &sample);
    // The transfer ended: the whole body is in the part file when `error` is
    // none, and `received` is its size.
    void finished(const std::optional<TransferError> &error, qint64 received);

private:
    class Transfer;
    struct Counters
    {
        std::atomic<qint64> received { 0 };
        std::atomic<qint64> lastBytesMs { 0 }; // on the monotonic clock
    };
    static qint64 monotonicMs();

    std::shared_ptr<Counters> m_counters = std::make_shared<Counters>();
    QThread m_thread;
    Transfer *m_transfer = nullptr;
    bool m_released = false;
};
