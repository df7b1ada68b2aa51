/*
 * Holds a list of message records and a position in it, and derives from them what the viewer
 * shows: counter, title, page content and menu rows. openOn keeps the images and videos of a
 * conversation and hands them to setMedia, which fixes the start position and begins a new
 * showing. File actions run as coroutines that remember the showing they began in; after waiting
 * they give a notice only if this object still exists and stillShowing accepts that number, so a
 * late result does not appear over other media.
 */
#include "screens/media_viewer_state.h"

#include "l10n/l10n.h"
#include "platform/file_launcher.h"
#include "platform/gallery_saver.h"
#include "platform/share_sheet.h"
#include "utils/console.h"
#include "utils/json_id.h"
#include "utils/lifetime_guard.h"

#include <QFileInfo>

namespace {
// A value that is not a string goes through QVariant, so the number 12 reads "12"; a missing key
// reads as empty text.
QString textOf(const QJsonObject &message, const char *key)
{
    const QJsonValue value = message.value(QLatin1String(key));
    return value.isString() ? value.toString() : value.toVariant().toString();
}

bool existingFile(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

bool isMedia(const QJsonObject &message)
{
    const QString type = textOf(message, "fileType");
    return type == QLatin1String("image") || type == QLatin1String("video");
}
} // namespace

MediaViewerState::MediaViewerState(QObject *parent)
    : MediaViewerState(ShareSheet::instance(), GallerySaver::instance(), FileLauncher::instance(), parent)
{ }

MediaViewerState::MediaViewerState(ShareSheet &shareSheet, GallerySaver &gallery, FileLauncher &files, QObject *parent)
    : QObject(parent)
    , m_shareSheet(shareSheet)
    , m_gallery(gallery)
    , m_files(files)
{ }

QList<QJsonObject> MediaViewerState::mediaMessages(const QList<QJsonObject> &records)
{
    QList<QJsonObject> media;
    for (const QJsonObject &record : records) {
        if (isMedia(record))
            media.append(record);
    }
    return media;
}

QString MediaViewerState::mediaFilePath(const QJsonObject &message)
{
    const QString local = textOf(message, "localFilePath");
    if (existingFile(local))
        return local;
    const QString filePath = textOf(message, "filePath");
    if (existingFile(filePath))
        return filePath;
    // With neither file present a path still comes back, the local one first, so a result does not
    // prove that the file exists; page and trigger test it again.
    return local.isEmpty() ? filePath : local;
}

QVariantList MediaViewerState::mediaList() const
{
    QVariantList list;
    for (const QJsonObject &message : m_media)
        list.append(message.toVariantMap());
    return list;
}

void MediaViewerState::setMediaList(const QVariantList &list)
{
    QList<QJsonObject> media;
    for (const QVariant &entry : list)
        media.append(QJsonObject::fromVariantMap(entry.toMap()));
    // The position carries over and is clamped to the new list: index 4 with three entries becomes
    // 2. Nothing is filtered here, unlike in openOn, so page may meet other file types.
    setMedia(std::move(media), m_currentIndex);
}

void MediaViewerState::setMedia(QList<QJsonObject> media, int initialIndex)
{
    m_media = std::move(media);
    // The inner max keeps the upper bound at 0 for an empty list, since std::clamp is undefined
    // when the upper bound lies below the lower. The list must be replaced first, because count()
    // supplies the bound.
    m_currentIndex = std::clamp(initialIndex, 0, std::max(0, count() - 1));
    m_open = !m_media.isEmpty();
    // Moves on with every new list and every close, which silences the notices of actions still
    // waiting.
    ++m_showing;
    emit mediaListChanged();
    emit currentIndexChanged();
}

bool MediaViewerState::openOn(const QVariantList &records, const QString &id)
{
    QList<QJsonObject> all;
    for (const QVariant &entry : records)
        all.append(QJsonObject::fromVariantMap(entry.toMap()));
    const QList<QJsonObject> media = mediaMessages(all);
    // The index counts within the filtered list: among text, image, video, the video is at 1. An
    // id that is not found opens the first item.
    int index = 0;
    for (int i = 0; i < media.size(); ++i) {
        if (JsonId::text(media.at(i).value(QStringLiteral("id"))) == id) {
            index = i;
            break;
        }
    }
    setMedia(media, index);
    return !media.isEmpty();
}

void MediaViewerState::closed()
{
    m_open = false;
    ++m_showing;
}

void MediaViewerState::setCurrentIndex(int index)
{
    if (index < 0 || index >= count() || index == m_currentIndex)
        return;
    m_currentIndex = index;
    emit currentIndexChanged();
}

QString MediaViewerState::counterText() const
{
    // Counts from one: index 2 of five reads "3 / 5", an empty list "0 / 0".
    return QStringLiteral("%1 / %2").arg(count() == 0 ? 0 : m_currentIndex + 1).arg(count());
}

QString MediaViewerState::title() const
{
    if (m_currentIndex >= count())
        return QStringLiteral("Media");
    const QString name = textOf(m_media.at(m_currentIndex), "fileName");
    return name.isEmpty() ? QStringLiteral("Media") : name;
}

QVariantMap MediaViewerState::page(int index) const
{
    if (index < 0 || index >= count())
        return {};
    const QJsonObject &message = m_media.at(index);
    const QString type = textOf(message, "fileType");
    const QString path = mediaFilePath(message);
    const auto error = [](const QString &text) {
        return QVariantMap { { QStringLiteral("kind"), QStringLiteral("error") },
            { QStringLiteral("errorText"), text } };
    };
    if (type != QLatin1String("image") && type != QLatin1String("video"))
        return error(L10n::instance().texts()->unsupportedFileType());
    if (!existingFile(path)) {
        Console::line(QStringLiteral("媒体文件不存在: ") + path);
        return error(type == QLatin1String("image") ? L10n::instance().texts()->imageFileMissing()
                                                    : L10n::instance().texts()->videoFileMissing());
    }
    // The path is made absolute first, as a relative one would give a URL that does not point to
    // the file by itself.
    return { { QStringLiteral("kind"), type }, { QStringLiteral("path"), path },
        { QStringLiteral("url"), QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()) } };
}

QVariantList MediaViewerState::actionRows(int index) const
{
    if (index < 0 || index >= count())
        return {};
    const AppLocalizations *texts = L10n::instance().texts();
    const auto row = [](const QString &action, const QString &icon, const QString &label) {
        return QVariantMap { { QStringLiteral("action"), action }, { QStringLiteral("icon"), icon },
            { QStringLiteral("label"), label } };
    };
    // The action names are the strings trigger compares, so both places must change together.
    QVariantList rows { row(QStringLiteral("saveToLocal"), QStringLiteral("save"), texts->saveToLocal()),
        row(QStringLiteral("share"), QStringLiteral("share"), texts->share()) };
    if (isMedia(m_media.at(index)))
        rows.append(row(QStringLiteral("saveToGallery"), QStringLiteral("photoLibrary"), texts->saveToGallery()));
    return rows;
}

void MediaViewerState::trigger(const QString &action, int index)
{
    if (index < 0 || index >= count())
        return;
    const QJsonObject message = m_media.at(index);
    // Checked again on each action, because the file may have gone since the page was built.
    if (!existingFile(mediaFilePath(message))) {
        emit noticeRequested(L10n::instance().texts()->fileNotExists());
        return;
    }
    if (action == QLatin1String("saveToLocal"))
        emit noticeRequested(L10n::instance().texts()->saveFeatureNotImplemented());
    else if (action == QLatin1String("share"))
        shareToSystem(message);
    else if (action == QLatin1String("saveToGallery"))
        saveToGallery(message);
}

void MediaViewerState::openWithDefaultPlayer(int index)
{
    // The returned task is dropped; a QCoro task starts at once and runs on without it. The path
    // is passed by value, so the coroutine owns its copy.
    if (index >= 0 && index < count())
        openInDefaultPlayer(mediaFilePath(m_media.at(index)));
}

QCoro::Task<> MediaViewerState::openInDefaultPlayer(QString path)
{
    const LifetimeGuard self(this);
    const quint64 showing = m_showing;
    const QString refusal = co_await m_files.openFile(path);
    if (self && stillShowing(showing) && !refusal.isEmpty())
        emit noticeRequested(L10n::instance().texts()->cannotOpenFile() + QStringLiteral(": ") + refusal);
}

QCoro::Task<> MediaViewerState::shareToSystem(QJsonObject message)
{
    const LifetimeGuard self(this);
    const quint64 showing = m_showing;
    ShareSheet &sheet = m_shareSheet;
    ShareRequest request;
    request.files.append(mediaFilePath(message));
    const std::optional<FailureText> refused = co_await sheet.share(std::move(request));
    if (self && stillShowing(showing) && refused)
        emit noticeRequested(L10n::instance().texts()->shareFailed(refused->shown()));
}

QCoro::Task<> MediaViewerState::saveToGallery(QJsonObject message)
{
    const LifetimeGuard self(this);
    const quint64 showing = m_showing;
    // Taken as a local reference because the second call follows a wait, when this object and its
    // members may be gone.
    GallerySaver &gallery = m_gallery;
    // The save goes ahead whatever the answer.
    co_await gallery.requestAccess();
    const GallerySaveResult result = co_await gallery.saveAsPicture(mediaFilePath(message));
    // Tested only after both waits: closing the viewer does not stop the save, it only drops the
    // notice.
    if (!self || !stillShowing(showing))
        co_return;
    if (result.ok())
        emit noticeRequested(L10n::instance().texts()->savedToGallery());
    else
        emit noticeRequested(L10n::instance().texts()->saveToGalleryFailed(result.error->shown()));
}
