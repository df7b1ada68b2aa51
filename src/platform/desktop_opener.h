#pragma once

#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>

// The desktop's own opener, the program that hands a file, a folder or a
// link to the application the user chose for it: xdg-open, else GLib's
// "gio open", as found on the PATH at each call. Unlike QDesktopServices,
// which tells only that it could start such a program, it reads the
// program's answer, its exit status, so that a desktop on which nothing
// takes the address is told as a failure.
//
// An opener still running after kAnswerWait counts as a success: xdg-open,
// on a desktop it does not know, runs the chosen application itself and
// waits for it to end, so a long-running opener has found an application.
// Such an opener runs on by itself, and what it started outlives this program.
class DesktopOpener
{
public:
    static constexpr std::chrono::seconds kAnswerWait { 5 };

    DesktopOpener() = delete;

    // The empty text when an application took the address, else why not (the
    // opener's own last line of complaint, or its exit status). A local
    // file's address is handed over as its absolute path.
    static QCoro::Task<QString> open(QUrl url);
};
