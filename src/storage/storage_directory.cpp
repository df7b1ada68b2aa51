/*
 * Joins root and name into a path and creates that directory on demand, printing a line only after
 * mkpath succeeds.
 */
#include "storage/storage_directory.h"

#include "utils/console.h"

#include <QDir>
#include <QFileInfo>

QString StorageDirectory::path(const QString &root, const QString &name)
{
    return root + QLatin1Char('/') + name;
}

std::optional<QString> StorageDirectory::ensure(const QString &root, const QString &name)
{
    // Without a root the name alone would land wherever the process runs.
    if (root.isEmpty())
        return std::nullopt;
    const QString directory = path(root, name);
    // A plain file at this path fails the test and then mkpath too, giving nullopt.
    if (QFileInfo(directory).isDir())
        return directory;
    if (!QDir().mkpath(directory))
        return std::nullopt;
    Console::line(QStringLiteral("创建目录: ") + directory);
    return directory;
}
