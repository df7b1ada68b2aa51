#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

// A real KeePassXC on the session bus at `busAddress`, drawn offscreen, with
// a database of its own whose one group is exposed over the Secret Service
// (its collection, which the "default" alias names), unlocked at start. A
// test can lock it, quit KeePassXC or kill it, and start it again on the
// same database.
class KeePassXcDaemon
{
public:
    // The programs it needs that this machine lacks (scripts/setup installs them).
    static QStringList missingPrograms();

    explicit KeePassXcDaemon(QByteArray busAddress);
    ~KeePassXcDaemon();
    KeePassXcDaemon(const KeePassXcDaemon &) = delete;
    KeePassXcDaemon &operator=(const KeePassXcDaemon &) = delete;

    // Makes the database the first time, starts KeePassXC and waits
    // until its collection is there and unlocked; false, with a warning,
    // when it is not.
    bool start();
    // Locks the database as its own "Lock all databases" does; true once
    // its collection says it is locked.
    bool lock();
    // Quits it as its own "Quit" does, and waits until it has ended.
    bool quit();
    // Ends it as a crash does (SIGKILL), and waits until it has ended.
    bool kill();

private:
    bool makeDatabase();

    QByteArray m_busAddress;
    QTemporaryDir m_home;
    QProcess m_daemon;
};
