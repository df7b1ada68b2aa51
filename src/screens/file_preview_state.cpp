#include "screens/file_preview_state.h"

#include "conversation/conversation_downloads.h"
#include "conversation/conversation_engine.h"
#include "l10n/l10n.h"
#include "services/local_storage_service.h"

#include <QCache>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonObject>
#include <QTimer>

namespace {
bool isTrue(const QVariantMap &record, const char *key)
{
    const QVariant value = record.value(QLatin1String(key));
    return value.typeId() == QMetaType::Bool && value.toBool();
}

bool fileExists(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// A picture's size from its header, without decoding it; kept per path.
QSizeF pictureSize(const QString &path)
{
    static QCache<QString, QSizeF> sizes(200);
    if (const QSizeF *known = sizes.object(path))
        return *known;
    const QSize size = QImageReader(path).size();
    if (size.isValid())
        sizes.insert(path, new QSizeF(size));
    return size.isValid() ? QSizeF(size) : QSizeF();
}
} // namespace

FilePreviewState::FilePreviewState(QObject *parent)
    : FilePreviewState(LocalStorageService::instance(), parent)
{ }

FilePreviewState::FilePreviewState(LocalStorageService &storage, QObject *parent)
    : QObject(parent)
    , m_storage(storage)
{ }

void FilePreviewState::setRecord(const QVariantMap &record)
{
    if (record == m_record)
        return;
    m_record = record;
    emit recordChanged();
    refresh();
}

void FilePreviewState::setFileUrl(const QString &url)
{
    if (url == m_fileUrl)
        return;
    m_fileUrl = url;
    emit recordChanged();
    refresh();
}

void FilePreviewState::setEngine(ConversationEngine *engine)
{
    if (engine == m_engine)
        return;
    m_engine = engine;
    emit recordChanged();
    refresh();
}

void FilePreviewState::setDownloads(ConversationDownloads *downloads)
{
    if (downloads == m_downloads)
        return;
    m_downloads = downloads;
    emit recordChanged();
    refresh();
}

void FilePreviewState::triggerDownload()
{
    if (m_downloads)
        m_downloads->triggerFileDownload(m_record.value(QStringLiteral("id")).toString());
}

void FilePreviewState::retryDownload()
{
    if (m_downloads)
        m_downloads->manualRetryDownload(m_record.value(QStringLiteral("id")).toString());
}

QString FilePreviewState::fileType() const
{
    return m_record.value(QStringLiteral("fileType")).toString();
}

QString FilePreviewState::fileName() const
{
    const auto lastComponent = [](const QString &text) {
        return text.mid(qMax(text.lastIndexOf(QLatin1Char('/')), text.lastIndexOf(QLatin1Char('\\'))) + 1);
    };
    if (!m_choice.path.isEmpty())
        return lastComponent(m_choice.path);
    const QString url = m_record.value(QStringLiteral("fileUrl")).toString();
    if (!url.isEmpty())
        return lastComponent(url.section(QLatin1Char('?'), 0, 0));
    return L10n::instance().texts()->file();
}

QString FilePreviewState::queuedText() const
{
    return L10n::instance().texts()->queuing() + QStringLiteral(" (") + QString::number(m_choice.queuePosition)
        + QLatin1Char(')');
}

FilePreviewInputs FilePreviewState::inputs() const
{
    FilePreviewInputs in;
    in.localFilePath = m_record.value(QStringLiteral("localFilePath")).toString();
    in.filePath = m_record.value(QStringLiteral("filePath")).toString();
    in.fileUrl = m_fileUrl;
    in.downloadCompleted = isTrue(m_record, "downloadCompleted");
    in.downloadFailed = isTrue(m_record, "downloadFailed");
    in.isLocalSent = isTrue(m_record, "isLocalSent");
    if (m_engine && !m_fileUrl.isEmpty())
        in.memoPath = m_engine->getFromCache(m_fileUrl).value_or(QString());
    if (m_downloads && !m_fileUrl.isEmpty()) {
        const ConversationDownloads::DownloadState state = m_downloads->downloadState(m_fileUrl);
        in.downloading = state == ConversationDownloads::DownloadState::Running
            || state == ConversationDownloads::DownloadState::RetryPending;
        if (state == ConversationDownloads::DownloadState::Queued)
            in.queueIndex = 0; // the service does not tell the place in its queue
    }
    if (m_lookupUrl == m_fileUrl) {
        in.lookup = m_lookup;
        in.lookupPath = m_lookupPath;
    }
    return in;
}

void FilePreviewState::refresh()
{
    const FilePreviewChoice choice = chooseFilePreview(inputs(), fileExists);
    if (choice.startLookup) {
        m_lookupUrl = m_fileUrl;
        m_lookup = CacheLookup::Running;
        lookUp(m_fileUrl);
    }
    if (choice.rememberPath && m_engine)
        m_engine->addToCache(m_fileUrl, choice.path);
    if (choice.markCompleted && m_engine) {
        // After this build, so the list does not change while it is being drawn.
        const QString id = m_record.value(QStringLiteral("id")).toString();
        QTimer::singleShot(0, m_engine.data(), [engine = m_engine, id, path = choice.path] {
            if (engine && !engine->isDisposed())
                engine->updateRecord(id,
                    QJsonObject {
                        { QStringLiteral("downloadCompleted"), true }, { QStringLiteral("localFilePath"), path } });
        });
    }
    if (choice.kind == FilePreviewKind::PrepareDownload && m_downloads) {
        // Showing a received file that is not on disk starts its download, after this build.
        const QJsonObject record = QJsonObject::fromVariantMap(m_record);
        QTimer::singleShot(0, m_downloads.data(), [downloads = m_downloads, record] {
            if (downloads)
                downloads->autoDownloadFile(record);
        });
    }
    const ImageTileSize tile = choice.kind == FilePreviewKind::OnDisk && fileType() == QLatin1String("image")
        ? [&] {
              const QSizeF size = pictureSize(choice.path);
              return ImageTileSize::forPicture(size.width(), size.height());
          }()
        : ImageTileSize {};
    if (choice == m_choice && tile.width == m_imageTile.width && tile.height == m_imageTile.height)
        return;
    m_choice = choice;
    m_imageTile = tile;
    emit choiceChanged();
}

QCoro::Task<> FilePreviewState::lookUp(QString url)
{
    QPointer<FilePreviewState> self(this);
    const std::optional<QString> found = co_await m_storage.getFileFromCache(url);
    if (!self || m_lookupUrl != url)
        co_return;
    m_lookup = found ? CacheLookup::Found : CacheLookup::Missing;
    m_lookupPath = found.value_or(QString());
    refresh();
}
