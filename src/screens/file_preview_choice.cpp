/*
 * Decides from plain values what a file message shows and what a tap on its file opens, and works
 * out the tile size and progress texts that go with it. No state is kept, and the disk is reached
 * only through the file test the caller passes in. Work that follows from a choice is returned as
 * flags for the caller to carry out. In chooseFilePreview the order of the tests is the ranking
 * itself, so moving one changes which preview wins.
 */
#include "screens/file_preview_choice.h"

#include "l10n/generated/app_localizations.h"

FilePreviewChoice chooseFilePreview(const FilePreviewInputs &in, const std::function<bool(const QString &)> &exists)
{
    const auto onDisk = [](const QString &path) {
        FilePreviewChoice choice;
        choice.kind = FilePreviewKind::OnDisk;
        choice.path = path;
        return choice;
    };
    const auto state = [](FilePreviewKind kind) {
        FilePreviewChoice choice;
        choice.kind = kind;
        return choice;
    };

    // Here localFilePath counts only together with the completed mark; without the mark it gets
    // another chance in the downloading branch.
    if (!in.localFilePath.isEmpty() && in.downloadCompleted && exists(in.localFilePath))
        return onDisk(in.localFilePath);
    if (!in.filePath.isEmpty() && exists(in.filePath)) {
        FilePreviewChoice choice = onDisk(in.filePath);
        // Set only while the record lacks the mark, so a record already completed does not ask for
        // another update at every choice.
        choice.markCompleted = !in.downloadCompleted;
        return choice;
    }
    const bool receivable = !in.fileUrl.isEmpty() && !in.isLocalSent;
    if (receivable && in.downloading) {
        // A download that already put its file in place shows the file.
        const QString landed = in.localFilePath.isEmpty() ? in.filePath : in.localFilePath;
        if (!landed.isEmpty() && exists(landed)) {
            FilePreviewChoice choice = onDisk(landed);
            choice.endDownloadingMark = true;
            return choice;
        }
        return state(FilePreviewKind::Downloading);
    }
    // The index counts from 0 and the shown place from 1: index 0 is shown as 1.
    if (receivable && in.queueIndex) {
        FilePreviewChoice choice = state(FilePreviewKind::Queued);
        choice.queuePosition = *in.queueIndex + 1;
        return choice;
    }
    // The memo and the lookup below both go by the URL, so without one there is nothing left to
    // try.
    if (in.fileUrl.isEmpty())
        return state(FilePreviewKind::NotFound);
    if (!in.memoPath.isEmpty() && exists(in.memoPath))
        return onDisk(in.memoPath);

    // NotStarted asks the caller to begin a lookup; the caller must then pass Running, or each
    // further choice would ask again. A path that was found but has no file any more is treated
    // like Missing.
    switch (in.lookup) {
    case CacheLookup::NotStarted: {
        FilePreviewChoice choice = state(FilePreviewKind::Loading);
        choice.startLookup = true;
        return choice;
    }
    case CacheLookup::Running:
        return state(FilePreviewKind::Loading);
    case CacheLookup::Found:
        if (!in.lookupPath.isEmpty() && exists(in.lookupPath)) {
            FilePreviewChoice choice = onDisk(in.lookupPath);
            choice.rememberPath = true;
            return choice;
        }
        break;
    case CacheLookup::Missing:
        break;
    }
    // Tested after the lookup, so a cached copy still wins for a sent file, which is otherwise
    // never downloaded, and for a download marked as failed.
    if (in.isLocalSent)
        return state(FilePreviewKind::NotFound);
    if (in.downloadFailed)
        return state(FilePreviewKind::Failed);
    return state(FilePreviewKind::PrepareDownload);
}

QString filePreviewKindName(FilePreviewKind kind)
{
    // Without a default label, compilers can warn when a new kind has no name here.
    switch (kind) {
    case FilePreviewKind::OnDisk:
        return QStringLiteral("onDisk");
    case FilePreviewKind::Downloading:
        return QStringLiteral("downloading");
    case FilePreviewKind::Queued:
        return QStringLiteral("queued");
    case FilePreviewKind::Loading:
        return QStringLiteral("loading");
    case FilePreviewKind::Failed:
        return QStringLiteral("failed");
    case FilePreviewKind::PrepareDownload:
        return QStringLiteral("prepareDownload");
    case FilePreviewKind::NotFound:
        return QStringLiteral("notFound");
    }
    return {};
}

ImageTileSize ImageTileSize::forPicture(qreal pictureWidth, qreal pictureHeight)
{
    constexpr qreal kHeight = 150;
    constexpr qreal kMaxTileWidth = 500;
    constexpr qreal kMaxPreviewWidth = 200;
    // An unknown size gives a 0 x 0 tile and keeps the division below from meeting a zero height.
    if (pictureWidth <= 0 || pictureHeight <= 0)
        return {};
    const qreal ratio = pictureWidth / pictureHeight;
    ImageTileSize tile { kHeight * ratio, kHeight };
    // A picture of 1600 x 400 has ratio 4 and starts at 600 x 150; the limit makes it 500 x 125,
    // and the preview width then cuts it to 200 x 125. The height is not scaled again in that last
    // step.
    if (tile.width > kMaxTileWidth)
        tile = { kMaxTileWidth, kMaxTileWidth / ratio };
    tile.width = qMin(tile.width, kMaxPreviewWidth);
    return tile;
}

DownloadingFigures DownloadingFigures::forAttempt(
    std::optional<std::chrono::milliseconds> age, std::chrono::milliseconds minute)
{
    // The length of a minute is a parameter, so zero has to be kept out of the division.
    if (!age || minute.count() <= 0)
        return {};
    // Rounds down: 150000 ms of 60000 ms each gives 2 and the badge, 59999 ms gives 0 and no
    // badge.
    const int minutes = int(age->count() / minute.count());
    return { minutes, minutes >= 1 };
}

QString downloadElapsedText(const AppLocalizations &texts, int minutes)
{
    return texts.timeElapsed() + QStringLiteral(": ") + QString::number(minutes) + texts.minutes();
}

QString downloadRetriedText(const AppLocalizations &texts, int retries)
{
    if (retries < 1)
        return {};
    return texts.retried() + QLatin1Char(' ') + QString::number(retries) + QStringLiteral("/3 ") + texts.times();
}

FileOpenChoice chooseFileOpen(const QString &path, const QString &memoPath, const QString &fileType,
    const std::function<bool(const QString &)> &exists)
{
    QString found;
    if (!path.isEmpty() && exists(path))
        found = path;
    else if (!memoPath.isEmpty() && exists(memoPath))
        found = memoPath;
    // The default choice is Missing with an empty path.
    if (found.isEmpty())
        return {};
    // The comparison is exact, so "Image" with a capital would go to the default application.
    const bool media = fileType == QLatin1String("image") || fileType == QLatin1String("video");
    return { media ? FileOpenAction::MediaViewer : FileOpenAction::DefaultApplication, found };
}
