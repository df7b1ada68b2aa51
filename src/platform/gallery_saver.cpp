/*
 * A save has two halves: saveAsPicture checks the path and picks the folder on the caller's
 * thread, then copyInto does the slow disk work on a pool thread and its result comes back through
 * co_await. The name is cleaned before it is made unique, since the cleaned name is the one that
 * must be free in the folder. Failures return as a FailureText beside an empty savedPath.
 */
#include "platform/gallery_saver.h"

#include "l10n/generated/app_localizations.h"
#include "platform/whole_file_writer.h"
#include "utils/safe_file_name.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QtConcurrent>

#include <QCoroFuture>

GallerySaver &GallerySaver::instance()
{
    static DesktopGallerySaver saver;
    return saver;
}

DesktopGallerySaver::DesktopGallerySaver(QString picturesFolder, QString videosFolder)
    : m_picturesFolder(std::move(picturesFolder))
    , m_videosFolder(std::move(videosFolder))
{ }

QCoro::Task<bool> DesktopGallerySaver::requestAccess()
{
    // Nothing is checked here; a folder that cannot be written shows up later as a failed save.
    co_return true;
}

QString DesktopGallerySaver::safeFileName(const QString &name)
{
    // A name that SafeFileName turns down counts as empty and so ends as "media".
    QString cleaned = SafeFileName::component(name).value_or(QString());
    // Characters other desktops refuse in names, and the dots that would hide the file.
    static const QString reserved = QStringLiteral(":*?\"<>|");
    // Other_Format covers invisible characters, such as direction overrides, that make a name look
    // different from what it is.
    cleaned.removeIf([](QChar c) { return reserved.contains(c) || c.category() == QChar::Other_Format; });
    cleaned = cleaned.trimmed();
    // Removing dots can bare a space, hence the second trim below: ". a.jpg" becomes " a.jpg",
    // then "a.jpg".
    while (cleaned.startsWith(QLatin1Char('.')))
        cleaned.remove(0, 1);
    // Room for a number within the file system's usual 255-byte limit.
    cleaned = SafeFileName::truncatedUtf8(cleaned.trimmed(), 200);
    return cleaned.isEmpty() ? QStringLiteral("media") : cleaned;
}

QString DesktopGallerySaver::uniqueFileName(const QString &folder, const QString &name)
{
    const QDir dir(folder);
    if (!dir.exists(name))
        return name;
    const QFileInfo info(name);
    const QString suffix = info.completeSuffix();
    // The suffix runs from the first dot, so "a.tar.gz" splits into "a" and "tar.gz" (8 - 6 - 1 =
    // 1 character of stem) and is numbered "a (2).tar.gz".
    const QString stem = suffix.isEmpty() ? name : name.left(name.size() - suffix.size() - 1);
    for (int n = 2;; ++n) {
        const QString candidate
            = QStringLiteral("%1 (%2)").arg(stem).arg(n) + (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
        if (!dir.exists(candidate))
            return candidate;
    }
}

namespace {
GallerySaveResult copyInto(const QString &source, const QString &folder)
{
    QFile input(source);
    // Opened before the folder is made, so that an unreadable source leaves no new folder behind.
    if (!input.open(QIODevice::ReadOnly))
        return { {},
            FailureText(QStringLiteral("无法读取文件"), &AppLocalizations::cannotReadFile)
                .withDetail(FailureText::asIs(input.errorString())) };
    if (!QDir().mkpath(folder))
        return { {},
            FailureText(QStringLiteral("无法创建文件夹"), &AppLocalizations::cannotCreateFolder)
                .withDetail(FailureText::asIs(folder)) };
    const QString target = QDir(folder).filePath(
        DesktopGallerySaver::uniqueFileName(folder, DesktopGallerySaver::safeFileName(QFileInfo(source).fileName())));
    WholeFileWriter output(target, WholeFileWriter::Sync::ToDisk);
    if (!output.open())
        return { {}, FailureText::asIs(output.errorString()) };
    // Either side may have failed; when the writer has no message of its own, the reader's is
    // reported.
    if (!output.writeFrom(input))
        return { {}, FailureText::asIs(output.errorString().isEmpty() ? input.errorString() : output.errorString()) };
    if (!output.commit())
        return { {}, FailureText::asIs(output.errorString()) };
    return { target, {} };
}
} // namespace

QCoro::Task<GallerySaveResult> DesktopGallerySaver::saveAsPicture(QString path)
{
    if (path.isEmpty() || !QFileInfo(path).isFile())
        co_return GallerySaveResult { {}, FailureText(QStringLiteral("文件不存在"), &AppLocalizations::fileNotExists) };
    // Any type outside "video/" goes to the pictures folder, even one that is no image.
    const bool isVideo = QMimeDatabase().mimeTypeForFile(path).name().startsWith(QLatin1String("video/"));
    QString folder = isVideo ? m_videosFolder : m_picturesFolder;
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(
            isVideo ? QStandardPaths::MoviesLocation : QStandardPaths::PicturesLocation);
    // The task gets its own copies of path and folder, so the worker never touches this object's
    // members.
    co_return co_await QtConcurrent::run(copyInto, path, folder);
}
