#pragma once

#include <QString>
#include <QTemporaryDir>

// A small file system of its own (a tmpfs), mounted for the life of the
// object, that a test can fill to the last byte and empty again. Mounting
// needs root, as the test machines have; when it fails, error() says why.
class SmallFileSystem
{
public:
    explicit SmallFileSystem(qint64 bytes = 2 * 1024 * 1024);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    bool isMounted() const { return m_mounted; }
    const QString &error() const { return m_error; }
    QString path() const { return m_mountPoint.path(); }

    // Takes every free byte with a filler file; answers whether the disk is full then.
    bool fill();
    // Deletes the filler: the space is back.
    void makeRoom();

private:
    QString fillerPath() const { return path() + QStringLiteral("/.filler"); }

    QTemporaryDir m_mountPoint;
    bool m_mounted = false;
    QString m_error;
};
