#pragma once

#include "platform/file_launcher.h"

#include <QStringList>

// Opens nothing; records the files it was asked to open or show, and answers
// with `refusal` (empty: the desktop took the file).
class FakeFileLauncher final : public FileLauncher
{
public:
    QString refusal;
    QStringList opened;
    QStringList revealed;

    QCoro::Task<QString> openFile(QString path) override
    {
        opened.append(path);
        co_return refusal;
    }
    QCoro::Task<QString> revealFile(QString path) override
    {
        revealed.append(path);
        co_return refusal;
    }
};
