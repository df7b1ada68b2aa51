/*
 * Keeps the preview of one file message current and carries out the actions on it. A new record,
 * URL, engine or downloads object, a queue change, the timer and a finished cache lookup all lead
 * to refresh(), which gathers the inputs, lets chooseFilePreview decide, acts on the flags it
 * returns and signals only when something shown has changed. Record updates and automatic
 * downloads are left to the event loop instead of running inside refresh(). Opening, copying and
 * locating the file use the path of the last choice, so they depend on a refresh having run.
 */
#include "screens/file_preview_state.h"

#include "config/delay_scale.h"
#include "conversation/conversation_downloads.h"
#include "conversation/conversation_engine.h"
#include "conversation/message_actions.h"
#include "l10n/l10n.h"
#include "platform/file_launcher.h"
#include "screens/storage_info_state.h"
#include "storage/local_storage_service.h"
#include "utils/lifetime_guard.h"
#include "widgets/notice_center.h"

#include <QCache>
#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QJsonObject>
#include <QMimeData>
#include <QTimer>

namespace {
using namespace std::chrono_literals;

constexpr int kErrorNoticeMs = 2000;
constexpr int kNoticeMs = 4000;
const QColor kWarningOrange(0xFF, 0x98, 0x00);

// The type test matters because QVariant converts: the number 1 or the string "true" would
// otherwise pass toBool().
bool isTrue(const QVariantMap &record, const char *key)
{
    const QVariant value = record.value(QLatin1String(key));
    return value.typeId() == QMetaType::Bool && value.toBool();
}

// A directory at the path does not count as a file.
bool fileExists(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// A picture's size from its header, without decoding it; kept per path.
QSizeF pictureSize(const QString &path)
{
    // Shared by all previews and limited to 200 paths; the cache owns the sizes put into it, so
    // callers get a copy.
    static QCache<QString, QSizeF> sizes(200);
    if (const QSizeF *known = sizes.object(path))
        return *known;
    const QSize size = QImageReader(path).size();
    // An unreadable size is not kept, so a picture that cannot be read yet is tried again at the
    // next refresh. Its invalid size then becomes a 0 x 0 tile in forPicture.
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
{
    // One shot only, because the wait differs each time; followAttempt() starts it again at each
    // refresh of a running download.
    m_minuteTimer.setSingleShot(true);
    connect(&m_minuteTimer, &QTimer::timeout, this, &FilePreviewState::refresh);
}

void FilePreviewState::setActions(MessageActionHandler *actions)
{
    if (actions == m_actions)
        return;
    m_actions = actions;
    emit actionsChanged();
}

void FilePreviewState::setNotices(NoticeCenter *notices)
{
    if (notices == m_notices)
        return;
    m_notices = notices;
    emit noticesChanged();
}

void FilePreviewState::setRecord(const QVariantMap &record)
{
    // Handing over an equal record neither signals nor tests the disk again.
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
    // A lookup made for the previous URL needs no reset: inputs() ignores it once the URLs differ.
    m_fileUrl = url;
    emit recordChanged();
    refresh();
}

void FilePreviewState::setEngine(ConversationEngine *engine)
{
    if (engine == m_engine)
        return;
    // The engine holds the memo from URL to path, so another engine can lead to another choice.
    m_engine = engine;
    emit recordChanged();
    refresh();
}

void FilePreviewState::setDownloads(ConversationDownloads *downloads)
{
    if (downloads == m_downloads)
        return;
    // Drops the queue connection below; otherwise the previous object would still cause refreshes.
    if (m_downloads)
        disconnect(m_downloads, nullptr, this, nullptr);
    m_downloads = downloads;
    if (m_downloads) {
        // A queued preview follows its place and leaves with its download; one
        // that asked for its file shows it waiting.
        connect(m_downloads, &ConversationDownloads::queueChanged, this, [this] {
            // Other kinds do not depend on the queue and skip the disk tests. A preview about to
            // download waits until its URL has left Idle, because a refresh before that would
            // choose PrepareDownload again and schedule a second request.
            if (m_choice.kind == FilePreviewKind::Queued
                || (m_choice.kind == FilePreviewKind::PrepareDownload
                    && m_downloads->downloadState(m_fileUrl) != ConversationDownloads::DownloadState::Idle))
                refresh();
        });
    }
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

void FilePreviewState::forceRetryDownload()
{
    if (m_downloads)
        m_downloads->forceRetryDownload(m_record.value(QStringLiteral("id")).toString());
}

void FilePreviewState::notFoundTapped()
{
    // With a URL the file can be fetched, so the tap starts the download; the notice is only for a
    // message that has none.
    if (!m_fileUrl.isEmpty()) {
        triggerDownload();
        return;
    }
    // "刷新" chooses the preview again, as a rebuild of the screen would.
    const LifetimeGuard self(this);
    if (m_notices)
        m_notices->show(L10n::instance().texts()->fileInfoMissingCannotRedownload(), kWarningOrange,
            NoticeCenter::kDefaultDurationMs, QString(),
            { L10n::instance().texts()->refresh(), this, [self] { self->refresh(); } });
}

void FilePreviewState::openFile()
{
    // An empty URL is never looked up in the memo.
    const QString memo
        = m_engine && !m_fileUrl.isEmpty() ? m_engine->getFromCache(m_fileUrl).value_or(QString()) : QString();
    // The disk is tested again at the tap, since the file may have been removed after the last
    // refresh.
    const FileOpenChoice choice = chooseFileOpen(m_choice.path, memo, fileType(), fileExists);
    const AppLocalizations *texts = L10n::instance().texts();
    switch (choice.action) {
    case FileOpenAction::Missing:
        showError(texts->fileNotExistsOrDownloading());
        return;
    case FileOpenAction::MediaViewer:
        emit mediaViewerRequested(choice.path);
        return;
    case FileOpenAction::DefaultApplication:
        openWithDefaultApplication(choice.path);
        return;
    }
}

// The path is taken by value: the caller's choice is gone once this coroutine waits, while the
// parameter lives on in its frame.
QCoro::Task<> FilePreviewState::openWithDefaultApplication(QString path)
{
    if (!m_actions)
        co_return;
    const LifetimeGuard self(this);
    const QString refusal = co_await m_actions->files().openFile(path);
    // The answer is the reason for a refusal, and an empty one counts as opened.
    if (self && !refusal.isEmpty())
        showError(L10n::instance().texts()->cannotOpenFile() + QStringLiteral(": ") + refusal);
}

bool FilePreviewState::fileOnDisk() const
{
    return fileExists(m_choice.path);
}

void FilePreviewState::copyFile()
{
    const QString path = m_choice.path;
    if (!fileExists(path)) {
        showNotice(L10n::instance().texts()->fileMissingCannotCopy());
        return;
    }
    // The clipboard belongs to the GUI application; under a plain QCoreApplication there is none
    // to use, and the copy is reported as failed.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        showError(L10n::instance().texts()->copyFilePathFailed());
        return;
    }
    // Text fields paste the path; file managers paste the file itself.
    const QByteArray url = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toEncoded();
    // No delete is needed, as the clipboard takes ownership in setMimeData.
    auto *data = new QMimeData;
    data->setText(path);
    data->setData(QStringLiteral("text/uri-list"), url + "\r\n");
    data->setData(QStringLiteral("x-special/gnome-copied-files"), "copy\n" + url);
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(data);
    // setMimeData returns no result, so reading the text back is how a failed copy is noticed.
    if (clipboard->text() != path) {
        showError(L10n::instance().texts()->copyFilePathFailed());
        return;
    }
    showNotice(L10n::instance().texts()->filePathCopied());
}

void FilePreviewState::openFileLocation()
{
    if (m_actions)
        m_actions->openFileLocation(m_choice.path);
}

void FilePreviewState::deleteMessage()
{
    if (m_actions)
        m_actions->deleteSingleMessage(m_record);
}

QVariantList FilePreviewState::downloadErrorRows() const
{
    QVariantMap retries;
    QVariantMap failures;
    // Both maps are keyed by URL and hold at most this message's entry; without a recorded failure
    // the second stays empty.
    if (m_downloads && !m_fileUrl.isEmpty()) {
        retries.insert(m_fileUrl, m_downloads->retryCount(m_fileUrl));
        if (const std::optional<QDateTime> failed = m_downloads->lastFailureTime(m_fileUrl))
            failures.insert(m_fileUrl, *failed);
    }
    return StorageInfoState::downloadErrorRows(
        m_record, retries, failures, m_downloads ? m_downloads->serverRoot() : QUrl());
}

void FilePreviewState::showError(const QString &text)
{
    if (m_notices)
        m_notices->showError(text, kErrorNoticeMs);
}

void FilePreviewState::showNotice(const QString &text)
{
    if (m_notices)
        m_notices->show(text, QColor(), kNoticeMs);
}

QString FilePreviewState::fileType() const
{
    return m_record.value(QStringLiteral("fileType")).toString();
}

QString FilePreviewState::fileName() const
{
    // The message's own name: the copy on disk may carry a suffix of its own.
    const QString named = m_record.value(QStringLiteral("fileName")).toString();
    if (!named.isEmpty())
        return named;
    const auto lastComponent = [](const QString &text) {
        // The later of the two separators decides: in C:\docs\a.txt the last one is at 7, so the
        // name starts at 8. With neither, -1 + 1 is 0 and the whole text is returned.
        return text.mid(qMax(text.lastIndexOf(QLatin1Char('/')), text.lastIndexOf(QLatin1Char('\\'))) + 1);
    };
    if (!m_choice.path.isEmpty())
        return lastComponent(m_choice.path);
    const QString url = m_record.value(QStringLiteral("fileUrl")).toString();
    // The query is cut off first because it may contain slashes itself: files/a.pdf?v=2 gives
    // a.pdf.
    if (!url.isEmpty())
        return lastComponent(url.section(QLatin1Char('?'), 0, 0));
    return L10n::instance().texts()->file();
}

QString FilePreviewState::elapsedText() const
{
    // Empty while no attempt is running, as there are no minutes to tell then.
    return m_downloading.minutes ? downloadElapsedText(*L10n::instance().texts(), *m_downloading.minutes) : QString();
}

QString FilePreviewState::failedFileName() const
{
    // Unlike fileName(), this does not fall back to the path or the URL.
    const QString name = m_record.value(QStringLiteral("fileName")).toString();
    return name.isEmpty() ? QStringLiteral("unknown_file") : name;
}

QString FilePreviewState::retriedText() const
{
    return downloadRetriedText(*L10n::instance().texts(), m_retries);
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
        // A pending retry counts as downloading, so the preview does not change between two
        // attempts.
        in.downloading = state == ConversationDownloads::DownloadState::Running
            || state == ConversationDownloads::DownloadState::RetryPending;
        if (state == ConversationDownloads::DownloadState::Queued)
            in.queueIndex = qMax(1, m_downloads->queuePosition(m_fileUrl)) - 1;
    }
    // A result counts only for the URL it was made for. For any other URL the lookup stays
    // NotStarted, which lets the next choice ask for a new one.
    if (m_lookupUrl == m_fileUrl) {
        in.lookup = m_lookup;
        in.lookupPath = m_lookupPath;
    }
    return in;
}

void FilePreviewState::refresh()
{
    const FilePreviewChoice choice = chooseFilePreview(inputs(), fileExists);
    // The URL and Running are set before the call: lookUp() compares its URL with m_lookupUrl
    // after the wait, and a refresh during that wait must find Running or it would start a second
    // lookup.
    if (choice.startLookup) {
        m_lookupUrl = m_fileUrl;
        m_lookup = CacheLookup::Running;
        lookUp(m_fileUrl);
    }
    // Later choices and openFile() then find the path in the memo.
    if (choice.rememberPath && m_engine)
        m_engine->addToCache(m_fileUrl, choice.path);
    if (choice.markCompleted && m_engine) {
        // After this build, so the list does not change while it is being drawn.
        const QString id = m_record.value(QStringLiteral("id")).toString();
        // Captures the engine, id and path but not this, so the record is updated even if the
        // preview is gone by then. With the engine as context, the call is dropped if the engine
        // is destroyed first.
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
    // Only an image on disk has a tile; every other case gets 0 x 0, so a size from an earlier
    // choice cannot linger.
    const ImageTileSize tile = choice.kind == FilePreviewKind::OnDisk && fileType() == QLatin1String("image")
        ? [&] {
              const QSizeF size = pictureSize(choice.path);
              return ImageTileSize::forPicture(size.width(), size.height());
          }()
        : ImageTileSize {};
    // Uses the same scaled minute as followAttempt(), so the timer fires when this count is due to
    // change.
    const DownloadingFigures downloading = choice.kind == FilePreviewKind::Downloading && m_downloads
        ? DownloadingFigures::forAttempt(m_downloads->attemptAge(m_fileUrl), DelayScale::scaled(1min))
        : DownloadingFigures {};
    const int retries = choice.kind == FilePreviewKind::Failed && m_downloads ? m_downloads->retryCount(m_fileUrl) : 0;
    // Done before the comparison below, because a download whose figures have not changed still
    // needs its next wake-up.
    if (choice.kind == FilePreviewKind::Downloading)
        followAttempt();
    else
        m_minuteTimer.stop();
    if (choice == m_choice && tile.width == m_imageTile.width && tile.height == m_imageTile.height
        && downloading == m_downloading && retries == m_retries)
        return;
    // All four are stored before the signal, so a binding that reads several of them sees one
    // state.
    m_choice = choice;
    m_imageTile = tile;
    m_downloading = downloading;
    m_retries = retries;
    emit choiceChanged();
}

void FilePreviewState::followAttempt()
{
    // Chooses again when the next whole minute is reached, or, while no
    // attempt runs (a retry waits), soon, to see the next one start.
    if (!m_downloads)
        return;
    const std::chrono::milliseconds minute = DelayScale::scaled(1min);
    const std::optional<std::chrono::milliseconds> age = m_downloads->attemptAge(m_fileUrl);
    // Waits for the rest of the current minute: at an age of 150 s, 150 % 60 is 30, so the next
    // look is in 30 s. At exactly 60 s it is a full minute away.
    const std::chrono::milliseconds wait = age ? minute - *age % minute : DelayScale::scaled(1s);
    // At least 1 ms, so a wait scaled down to nothing does not make the timer fire without pause.
    m_minuteTimer.start(std::max(wait, 1ms));
}

QCoro::Task<> FilePreviewState::lookUp(QString url)
{
    const LifetimeGuard self(this);
    const std::optional<QString> found = co_await m_storage.getFileFromCache(url);
    // During the wait this object may have been destroyed, or a lookup for another URL may have
    // begun; the older answer must not overwrite the newer one's state.
    if (!self || m_lookupUrl != url)
        co_return;
    m_lookup = found ? CacheLookup::Found : CacheLookup::Missing;
    m_lookupPath = found.value_or(QString());
    // Ends the Loading preview for either result: the path is shown if its file is there,
    // otherwise the choice goes on to the cases after the lookup.
    refresh();
}
