#pragma once

#include "platform/package_info.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

class UrlLauncher;

// What the start-up check learnt about a newer version.
struct VersionCheckResult
{
    bool needsUpdate = false;
    bool isForceUpdate = false;
    QString currentVersion;
    QString latestVersion;
    QString updateNote;
    QString downloadLink;
    QJsonObject storeConfig;

    // Nothing to update: both versions are the installed one.
    static VersionCheckResult noUpdate(const QString &installedVersion);
    QString toString() const;
};

// Asks the backend whether a newer version exists, and opens its download page.
class AppVersionService
{
public:
    AppVersionService(QUrl apiBase, PackageInfo package, UrlLauncher &launcher);
    static AppVersionService &instance();

    // Never fails: any failure is the no-update result.
    QCoro::Task<VersionCheckResult> checkForUpdate() const;
    // Whether a page was opened. Only web addresses are opened.
    QCoro::Task<bool> openUpdatePage(QString downloadLink, QJsonObject storeConfig) const;

    // -1, 0 or 1; 0 also when either text is not a dotted list of integers.
    static int _compareVersions(const QString &a, const QString &b);
    static bool _isVersionTooOld(const QString &current, const QString &minimum);
    static bool _openAppStore();

private:
    QUrl m_apiBase;
    PackageInfo m_package;
    UrlLauncher &m_launcher;
};
