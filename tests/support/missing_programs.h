#pragma once

#include <QStandardPaths>
#include <QStringList>

#include <initializer_list>

// The programs of `programs` that are not on the PATH, for a test to skip with.
inline QStringList missingPrograms(std::initializer_list<const char *> programs)
{
    QStringList missing;
    for (const char *program : programs) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            missing.append(QString::fromLatin1(program));
    }
    return missing;
}
