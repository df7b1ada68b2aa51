#pragma once

#include <QString>

// The version and build number of the installed package.
struct PackageInfo
{
    QString version;
    QString buildNumber;

    static PackageInfo installed();
};
