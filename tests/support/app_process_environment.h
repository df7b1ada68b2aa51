#pragma once

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>

// The environment of an application started as a process of its own: HOME and
// every XDG folder lie below `home`, so the instance reads and writes nothing
// of the user's or of another instance. The runtime folder is made private, as
// the session's own would be.
inline QProcessEnvironment appProcessEnvironment(const QString &home)
{
    const QDir root(home);
    root.mkpath("runtime");
    QFile(root.filePath("runtime"))
        .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", root.filePath("config"));
    env.insert("XDG_DATA_HOME", root.filePath("data"));
    env.insert("XDG_CACHE_HOME", root.filePath("cache"));
    env.insert("XDG_STATE_HOME", root.filePath("state"));
    env.insert("XDG_RUNTIME_DIR", root.filePath("runtime"));
    return env;
}
