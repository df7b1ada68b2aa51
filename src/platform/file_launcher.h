#pragma once

#include <QString>

#include <QCoroTask>

// Hands a local file to the desktop: opens it with the application registered
// for its type, or shows it selected in the file manager. Each answer is the
// empty text when the desktop took the file, else why not.
class FileLauncher
{
public:
    virtual ~FileLauncher() = default;

    virtual QCoro::Task<QString> openFile(QString path) = 0;
    // A file manager shows the file, or, failing that, its folder is opened.
    virtual QCoro::Task<QString> revealFile(QString path) = 0;

    static FileLauncher &instance();
};

// The freedesktop launcher: the default application through the desktop's
// opener; revealing through the file manager's ShowItems call on the session
// bus, and the containing folder through the opener when no file manager
// answers it. The path travels as one argument or file URL, never through a shell.
class DesktopFileLauncher final : public FileLauncher
{
public:
    QCoro::Task<QString> openFile(QString path) override;
    QCoro::Task<QString> revealFile(QString path) override;
};
