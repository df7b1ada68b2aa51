#include "conversation/download_pipeline.h"

#include "conversation/file_url.h"
#include "net/http_client.h"
#include "utils/console.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include <chrono>

#include <fcntl.h>

namespace {
// The one buffer through which the body goes from the reply to the file: as
// large as the unread part Qt keeps (the read bound, which also holds a fast
// sender back when the disk is slow), so each read frees the reply's buffer at
// once (one signal to Qt's network thread), and the file takes it in slices
// the kernel copies fastest.
constexpr qsizetype kCopyBufferBytes = HttpClient::kReadBufferBytes;
constexpr qint64 kWriteBytes = 64 * 1024;
// Every this many bytes the part's new pages are handed to the disk, while
// the body still arrives, instead of piling up for the kernel to write later
// in one go: three 200 MB downloads at once run about a tenth faster so.
constexpr qint64 kWritebackBytes = 8 * 1024 * 1024;
// Room above the message's size: a little, so an endless body stops soon.
constexpr qint64 kMinimumMargin = 64 * 1024;
constexpr qint64 kMarginDivisor = 100;
// As many as Qt follows by default.
constexpr int kMaxRedirects = 50;
} // namespace

// The attempt itself, on the pipeline's thread from its start to its deletion.
class DownloadPipeline::Transfer : public QObject
{
public:
    Transfer(DownloadPipeline &owner, Request request, std::shared_ptr<Counters> counters)
        : m_owner(owner)
        , m_request(std::move(request))
        , m_bound(bodyBound(m_request.fileSize))
        , m_counters(std::move(counters))
    { }

    void start()
    {
        m_meter.start();
        m_file.setFileName(m_request.partPath);
        // The part exists unless the attempt was stopped meanwhile; it is never made anew here.
        if (!m_file.open(
                QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::ExistingOnly | QIODevice::Unbuffered)) {
            end(TransferError::storage());
            return;
        }
        m_buffer.resize(kCopyBufferBytes);
        m_network = new QNetworkAccessManager(this);
        get(m_request.url);
    }

private:
    void get(const QUrl &url)
    {
        QNetworkRequest request(url);
        // Redirects are followed here, each as a request of its own: so each
        // has the read bound before Qt starts it (a redirect Qt follows itself
        // starts without it), and none leaves the origin, so the token stays
        // where it belongs.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        if (!m_request.authorization.isEmpty())
            request.setRawHeader("Authorization", m_request.authorization);
        m_reply = m_network->get(request);
        HttpClient::boundReadBuffer(m_reply);
        connect(m_reply, &QNetworkReply::metaDataChanged, this, &Transfer::onHeaders);
        connect(m_reply, &QNetworkReply::readyRead, this, &Transfer::onReadyRead);
        connect(m_reply, &QNetworkReply::finished, this, &Transfer::onFinished);
    }

    // Leaves a redirect's answer for the place it names, when that is within
    // the origin; false when it is not followed.
    bool followRedirect(int code)
    {
        const bool redirects = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
        const QVariant target = m_reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
        if (!redirects || !target.isValid() || ++m_redirects > kMaxRedirects)
            return false;
        const QUrl next = m_reply->url().resolved(target.toUrl());
        if (!FileUrl::sameOrigin(next, m_request.url))
            return false;
        QNetworkReply *left = m_reply;
        disconnect(left, nullptr, this, nullptr);
        left->abort();
        left->deleteLater();
        get(next);
        return true;
    }

    int status() const { return m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }
    std::optional<qint64> announced() const
    {
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        return length.isValid() ? std::optional<qint64>(length.toLongLong()) : std::nullopt;
    }

    // Decides on the answer as soon as its headers are in, before any of its body is kept.
    void onHeaders()
    {
        const int code = status();
        if (m_ended || code == 0)
            return; // no answer yet
        if (code >= 300 && code < 400) {
            if (!followRedirect(code))
                end(TransferError::httpStatus(code));
            return;
        }
        if (code != 200) {
            end(TransferError::httpStatus(code));
            return;
        }
        const bool htmlForAFile = isHtml(m_reply->header(QNetworkRequest::ContentTypeHeader).toByteArray())
            && !m_request.fileName.isEmpty() && !namesHtml(m_request.fileName);
        const std::optional<qint64> length = announced();
        if (htmlForAFile || (length && m_bound && *length > *m_bound))
            end(TransferError::wrongBody());
        m_total = length.value_or(0);
    }

    void onReadyRead()
    {
        while (!m_ended) {
            const qint64 read = m_reply->read(m_buffer.data(), m_buffer.size());
            if (read <= 0)
                return;
            if (m_bound && m_received + read > *m_bound) {
                end(TransferError::wrongBody());
                return;
            }
            for (qint64 written = 0; written < read; written += kWriteBytes) {
                const qint64 size = qMin(kWriteBytes, read - written);
                if (m_file.write(m_buffer.constData() + written, size) != size) {
                    Console::line(QStringLiteral("写入下载文件失败: ") + m_file.errorString());
                    end(TransferError::storage());
                    return;
                }
            }
            m_received += read;
            if (m_received - m_writtenBack >= kWritebackBytes)
                startWriteback();
            m_counters->received.store(m_received, std::memory_order_relaxed);
            m_counters->lastBytesMs.store(monotonicMs(), std::memory_order_relaxed);
            if (const std::optional<TransferSample> sample = m_meter.update(m_received, m_total))
                report([received = m_received, total = m_total, sample = *sample](
                           DownloadPipeline &owner) { emit owner.progressed(received, total, sample); });
        }
    }

    void onFinished()
    {
        const QNetworkReply *reply = m_reply;
        onHeaders();
        if (m_ended || m_reply != reply)
            return; // decided, or left for a redirect's target
        onReadyRead();
        if (m_ended)
            return;
        const int code = status();
        if (code == 0) {
            end(m_reply->error() == QNetworkReply::TimeoutError ? TransferError::timeout() : TransferError::network());
            return;
        }
        if (code != 200) {
            end(TransferError::httpStatus(code));
            return;
        }
        // A body that broke off before its announced length is a broken connection.
        if (m_reply->error() != QNetworkReply::NoError || m_received != announced().value_or(m_received)) {
            end(TransferError::network());
            return;
        }
        if (m_request.fileSize && m_received < *m_request.fileSize) {
            end(TransferError::wrongBody());
            return;
        }
        // No body is no file, unless the message says the file is empty.
        if (m_received == 0 && m_request.fileSize != 0) {
            end(TransferError::httpStatus(code));
            return;
        }
        end(std::nullopt);
    }

    // Starts writing the pages received since the last call to the disk, without waiting for it.
    void startWriteback()
    {
        // Only a hint, so its failure changes nothing. The body is never synced
        // here: a sync waits for every other program's pending writes too
        // (tens of seconds behind a large copy), and the rename needs none.
        ::sync_file_range(m_file.handle(), m_writtenBack, m_received - m_writtenBack, SYNC_FILE_RANGE_WRITE);
        m_writtenBack = m_received;
    }

    void end(std::optional<TransferError> error)
    {
        m_ended = true;
        // A reply still running stops when it is deleted with the thread, right
        // after this; aborting it here would make Qt report a second error when
        // its status already carried one.
        if (m_reply)
            disconnect(m_reply, nullptr, this, nullptr);
        m_file.close();
        if (!error && m_file.error() != QFileDevice::NoError)
            error = TransferError::storage();
        report([error, received = m_received](DownloadPipeline &owner) { emit owner.finished(error, received); });
        QThread::currentThread()->quit();
    }

    // Runs `deliver` on the owner's thread, unless the owner let the pipeline go by then.
    template<typename Deliver> void report(Deliver deliver)
    {
        DownloadPipeline *owner = &m_owner;
        QMetaObject::invokeMethod(owner, [owner, deliver = std::move(deliver)] {
            if (!owner->m_released)
                deliver(*owner);
        });
    }

    DownloadPipeline &m_owner; // outlives this: its destructor waits for the thread
    const Request m_request;
    const std::optional<qint64> m_bound;
    std::shared_ptr<Counters> m_counters;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    QFile m_file;
    QByteArray m_buffer;
    TransferMeter m_meter;
    qint64 m_received = 0;
    qint64 m_writtenBack = 0; // bytes whose writing to the disk was started
    qint64 m_total = 0; // the announced length; 0 when none
    int m_redirects = 0; // followed so far
    bool m_ended = false;
};

std::optional<qint64> DownloadPipeline::bodyBound(std::optional<qint64> fileSize)
{
    if (!fileSize || *fileSize < 0)
        return std::nullopt;
    return *fileSize + qMax(kMinimumMargin, *fileSize / kMarginDivisor);
}

bool DownloadPipeline::isHtml(const QByteArray &contentType)
{
    const QByteArray mediaType = contentType.split(';').constFirst().trimmed().toLower();
    return mediaType == "text/html" || mediaType == "application/xhtml+xml";
}

bool DownloadPipeline::namesHtml(const QString &fileName)
{
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    return suffix == QLatin1String("html") || suffix == QLatin1String("htm") || suffix == QLatin1String("xhtml");
}

qint64 DownloadPipeline::monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

DownloadPipeline::DownloadPipeline(Request request, QObject *parent)
    : QObject(parent)
{
    m_counters->lastBytesMs.store(monotonicMs());
    m_thread.setObjectName(QStringLiteral("download"));
    m_transfer = new Transfer(*this, std::move(request), m_counters);
    m_transfer->moveToThread(&m_thread);
    connect(&m_thread, &QThread::started, m_transfer, &Transfer::start);
    // The transfer, its reply and its network manager go on the thread they lived on.
    connect(&m_thread, &QThread::finished, m_transfer, &QObject::deleteLater);
    connect(&m_thread, &QThread::finished, this, [this] {
        if (m_released)
            deleteLater();
    });
}

DownloadPipeline::~DownloadPipeline()
{
    m_released = true;
    if (!m_thread.isRunning() && !m_thread.isFinished()) {
        delete m_transfer; // never started
        return;
    }
    m_thread.quit();
    m_thread.wait();
}

void DownloadPipeline::start()
{
    m_counters->lastBytesMs.store(monotonicMs());
    m_thread.start();
}

void DownloadPipeline::release()
{
    m_released = true;
    m_thread.quit();
    if (m_thread.isFinished() || !m_thread.isRunning())
        deleteLater();
}

qint64 DownloadPipeline::idleMs() const
{
    return monotonicMs() - m_counters->lastBytesMs.load(std::memory_order_relaxed);
}
