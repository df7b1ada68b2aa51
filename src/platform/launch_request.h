#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <optional>

// What a launch of the application carries on its command line: files to
// share (from a file manager's "Open with") and "palimo:" links (from a
// browser, through the desktop entry's scheme handler). The application reads
// its arguments here and nowhere else.
struct LaunchRequest
{
    QStringList files; // absolute paths of existing files, in the given order
    QList<QUrl> links;

    bool isEmpty() const { return files.isEmpty() && links.isEmpty(); }

    // Arguments after the program's own name; relative paths are taken from
    // `workingDir`. Options ("-x") and other URLs are ignored.
    static LaunchRequest fromArguments(const QStringList &arguments, const QString &workingDir);

    // The message a later launch sends to the running instance, and back.
    // A message with more files or links than these is refused whole.
    static constexpr qsizetype kMaxFiles = 100;
    static constexpr qsizetype kMaxLinks = 100;
    QByteArray encode() const;
    static std::optional<LaunchRequest> decode(const QByteArray &message);

    // The files as share data (the form of the share channel's "getSharedData"):
    // one file with its MIME type, else "multiple" with one entry per file.
    // Empty without files.
    QVariantMap shareData() const;
};
