#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class AppLocalizations;

// Which preview a file message shows, decided anew at every build of its
// bubble from the record and the download state. Only a file on this device
// is ever drawn; otherwise the preview tells where the download stands.
enum class FilePreviewKind {
    OnDisk, // the file itself (image tile, video tile or chip)
    Downloading,
    Queued,
    Loading, // the cache lookup is running
    Failed,
    PrepareDownload, // shown once, then the download starts
    NotFound, // not on this device and nothing to download it from
};

// The cache lookup for the message's URL, as far as it has come.
enum class CacheLookup { NotStarted, Running, Found, Missing };

struct FilePreviewInputs
{
    // From the record.
    QString localFilePath;
    QString filePath;
    QString fileUrl; // absolute
    bool downloadCompleted = false;
    bool downloadFailed = false;
    bool isLocalSent = false;
    // From the download state.
    bool downloading = false;
    std::optional<int> queueIndex; // of the first task for the URL
    QString memoPath; // the conversation's URL → path memo
    CacheLookup lookup = CacheLookup::NotStarted;
    QString lookupPath; // when found
};

struct FilePreviewChoice
{
    FilePreviewKind kind = FilePreviewKind::NotFound;
    QString path; // the file on disk
    int queuePosition = 0; // 1-based
    bool markCompleted = false; // record: downloadCompleted and localFilePath := filePath
    bool rememberPath = false; // memo: URL → path found by the lookup
    bool startLookup = false;
    bool endDownloadingMark = false; // the file is there while the URL is still marked

    bool operator==(const FilePreviewChoice &) const = default;
};

// `exists` tells whether a file exists at a path.
FilePreviewChoice chooseFilePreview(const FilePreviewInputs &in, const std::function<bool(const QString &)> &exists);

QString filePreviewKindName(FilePreviewKind kind);

// The box of an image tile for a picture of this size: 150 px high, at most
// 500 px wide, then narrowed to the preview's 200 px (the picture is cropped
// to fill it). `decodeSize` is twice the box, so the file is never decoded
// at full size.
struct ImageTileSize
{
    qreal width = 0;
    qreal height = 0;

    static ImageTileSize forPicture(qreal pictureWidth, qreal pictureHeight);
};

// The downloading preview's figures for an attempt that has run `age` (none
// when no attempt runs, e.g. while a retry waits): the whole minutes since it
// started, and the restart badge once a whole minute has passed.
struct DownloadingFigures
{
    std::optional<int> minutes;
    bool restartBadge = false;

    bool operator==(const DownloadingFigures &) const = default;

    static DownloadingFigures forAttempt(
        std::optional<std::chrono::milliseconds> age, std::chrono::milliseconds minute = std::chrono::minutes(1));
};

// "Time elapsed: 3minutes" (the table's words, no space before the last).
QString downloadElapsedText(const AppLocalizations &texts, int minutes);
// "Retried 2/3 times"; empty before the first retry.
QString downloadRetriedText(const AppLocalizations &texts, int retries);

// What a tap on a file on disk does.
enum class FileOpenAction {
    MediaViewer, // images and videos
    DefaultApplication, // any other type
    Missing, // no file at the path nor through the URL memo
};

struct FileOpenChoice
{
    FileOpenAction action = FileOpenAction::Missing;
    QString path;

    bool operator==(const FileOpenChoice &) const = default;
};

// The preview's path when a file is there, else the conversation's memo of
// the message's URL when a file is there.
FileOpenChoice chooseFileOpen(const QString &path, const QString &memoPath, const QString &fileType,
    const std::function<bool(const QString &)> &exists);
