#pragma once

#include <QString>

// Hands a local file to the desktop: opens it with the application registered
// for its type, or shows it selected in the file manager.
class FileLauncher
{
public:
    virtual ~FileLauncher() = default;

    // True when some application took the file.
    virtual bool openFile(const QString &path) = 0;
    // True when a file manager was asked to show the file (or, failing that, its folder).
    virtual bool revealFile(const QString &path) = 0;

    static FileLauncher &instance();
};

// The freedesktop launcher: the default application through the desktop's URL
// handler; revealing through the file manager's ShowItems call on the session
// bus, and the containing folder when no file manager answers it. The path
// travels as one file URL, never through a shell.
class DesktopFileLauncher final : public FileLauncher
{
public:
    bool openFile(const QString &path) override;
    bool revealFile(const QString &path) override;
};
