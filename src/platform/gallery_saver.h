#pragma once

#include "l10n/failure_text.h"

#include <QString>

#include <QCoroTask>

#include <optional>

// The outcome of a save to the gallery: the path of the copy, or the failure.
struct GallerySaveResult
{
    QString savedPath;
    std::optional<FailureText> error;
    bool ok() const { return !error; }
};

// Keeps a copy of a picture or video in the user's media collection.
class GallerySaver
{
public:
    virtual ~GallerySaver() = default;

    // Whether the collection may be written; the desktop never asks the user.
    virtual QCoro::Task<bool> requestAccess() = 0;
    // Copies the file into the collection; videos handed to it are kept as videos.
    virtual QCoro::Task<GallerySaveResult> saveAsPicture(QString path) = 0;

    static GallerySaver &instance();
};

// The desktop's collection is the user's Pictures folder (Videos for video
// files), as the XDG user directories name them. The copy is written off the
// UI thread to a temporary file that is renamed when whole, under the file's
// own name made safe and, when that is taken, numbered: "name (2).jpg".
class DesktopGallerySaver final : public GallerySaver
{
public:
    // Empty folders are read from the XDG user directories at each save.
    explicit DesktopGallerySaver(QString picturesFolder = {}, QString videosFolder = {});

    QCoro::Task<bool> requestAccess() override;
    QCoro::Task<GallerySaveResult> saveAsPicture(QString path) override;

    // A plain file name from any text: no folder parts, separators, control
    // or reserved characters, leading dots or surrounding spaces; "media" when nothing is left.
    static QString safeFileName(const QString &name);
    // The name itself when the folder has no such entry, else the first free "stem (n).suffix".
    static QString uniqueFileName(const QString &folder, const QString &name);

private:
    QString m_picturesFolder;
    QString m_videosFolder;
};
