#pragma once

#include <QString>

// Where the application keeps its files. The app-wide instance follows the
// platform's per-user directories; tests build one over a temporary tree.
class Paths
{
public:
    Paths(QString appDataDir, QString documentsDir, QString tempDir, QString configDir);

    // All four directories below one root (tests).
    static Paths underRoot(const QString &root);
    static const Paths &instance();

    // The per-user application directory: conversations, file cache, preferences.
    const QString &appDataDir() const { return m_appDataDir; }
    const QString &documentsDir() const { return m_documentsDir; }
    const QString &tempDir() const { return m_tempDir; }
    // Read-only configuration written by the user or the run script.
    const QString &configDir() const { return m_configDir; }

    QString preferencesFile() const;
    QString settingsFile() const;

private:
    QString m_appDataDir;
    QString m_documentsDir;
    QString m_tempDir;
    QString m_configDir;
};
