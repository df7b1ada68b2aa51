#pragma once

#include <QByteArray>
#include <QDirIterator>
#include <QFile>
#include <QStringList>

// Every file below `root` (hidden ones included) whose bytes hold `needle`.
inline QStringList filesHolding(const QString &root, const QByteArray &needle)
{
    QStringList holding;
    QDirIterator files(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle))
            holding.append(file.fileName());
    }
    return holding;
}
