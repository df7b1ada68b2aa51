/*
 * Reads and writes whole files at once; a failed read looks like an empty file.
 */
#include "support/file_contents.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    const bool written = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    // Called directly, since QVERIFY would need a bare return here; the path is returned even
    // after a failure.
    QTest::qVerify(written, "writeFile(path, bytes)", qPrintable(path), __FILE__, __LINE__);
    return path;
}
