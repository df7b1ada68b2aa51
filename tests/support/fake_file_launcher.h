#pragma once

#include "platform/file_launcher.h"

#include <QStringList>

// Opens nothing; records the files it was asked to open or show.
class FakeFileLauncher final : public FileLauncher
{
public:
    bool succeeds = true;
    QStringList opened;
    QStringList revealed;

    bool openFile(const QString &path) override
    {
        opened.append(path);
        return succeeds;
    }
    bool revealFile(const QString &path) override
    {
        revealed.append(path);
        return succeeds;
    }
};
