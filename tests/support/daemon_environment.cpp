/*
 * Copies the test's own environment and overrides what would tie a child process to the user's
 * desktop. The run-time and temporary folders are made first, so the variables name folders that
 * exist.
 */
#include "support/daemon_environment.h"

#include <QDir>
#include <QFile>

QProcessEnvironment daemonEnvironment(const QTemporaryDir &home, const QByteArray &busAddress)
{
    QDir(home.path()).mkpath("runtime");
    QDir(home.path()).mkpath("tmp");
    // The XDG specification demands mode 0700 for this folder; mkpath alone leaves the rights to
    // the umask.
    QFile(home.filePath("runtime"))
        .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
    env.insert("XDG_CACHE_HOME", home.filePath(".cache"));
    env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
    env.insert("XDG_RUNTIME_DIR", home.filePath("runtime"));
    // Locks of one instance per user live there (KeePassXC's): another
    // instance on the machine is not this one.
    env.insert("TMPDIR", home.filePath("tmp"));
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(busAddress));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // If the copied environment had these, they would still name the user's real display.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    return env;
}
