/*
 * Holds four directory paths and derives file paths from them by joining strings; nothing here
 * creates a directory or checks that one exists.
 */
#include "platform/paths.h"

#include <QDir>
#include <QStandardPaths>

Paths::Paths(QString appDataDir, QString documentsDir, QString tempDir, QString configDir)
    : m_appDataDir(std::move(appDataDir))
    , m_documentsDir(std::move(documentsDir))
    , m_tempDir(std::move(tempDir))
    , m_configDir(std::move(configDir))
{ }

Paths Paths::underRoot(const QString &root)
{
    const QDir dir(root);
    return Paths(dir.filePath(QStringLiteral("data")), dir.filePath(QStringLiteral("documents")),
        dir.filePath(QStringLiteral("tmp")), dir.filePath(QStringLiteral("config")));
}

const Paths &Paths::instance()
{
    // Resolved once, on the first call. The data and config locations contain the application's
    // name, so that must be set before then.
    static const Paths paths(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
        QStandardPaths::writableLocation(QStandardPaths::TempLocation),
        QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation));
    return paths;
}

QString Paths::preferencesFile() const
{
    return QDir(m_appDataDir).filePath(QStringLiteral("preferences.sqlite"));
}

QString Paths::settingsFile() const
{
    return QDir(m_configDir).filePath(QStringLiteral("settings.json"));
}
