#include "platform/desktop_entry.h"

#include "platform/whole_file_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace {
// The program as one quoted argument of "Exec" (the quoting of the desktop
// entry format, then the escaping of its string values).
QString quotedProgram(const QString &path)
{
    QString quoted;
    for (const QChar character : path) {
        if (character == u'"' || character == u'`' || character == u'$' || character == u'\\')
            quoted += u'\\';
        quoted += character;
    }
    QString argument = u'"' + quoted + u'"';
    return argument.replace(u'\\', QStringLiteral("\\\\"));
}

// An entry that an earlier Palimo wrote for this very program and that is not
// today's, such as one that still claims file types: it gives way to today's.
bool isOutdatedEntryFor(const QString &path, const QString &executable)
{
    QFile entry(path);
    if (!entry.open(QIODevice::ReadOnly))
        return false;
    const QString written = QString::fromUtf8(entry.read(64 * 1024));
    return written.contains(QStringLiteral("\nExec=") + quotedProgram(executable) + u' ')
        && written != DesktopEntry::text(executable);
}
} // namespace

namespace DesktopEntry {

QString text(const QString &executable)
{
    // The installed entry, whose program is found on the PATH; this one names its own.
    QFile installed(QStringLiteral(":/desktop/") + QLatin1String(kFileName));
    installed.open(QIODevice::ReadOnly);
    return QString::fromUtf8(installed.readAll())
        .replace(QStringLiteral("\nExec=palimo "), QStringLiteral("\nExec=") + quotedProgram(executable) + u' ');
}

bool installIfAbsent(const QStringList &dataDirs, const QString &executable)
{
    const QFileInfo program(executable);
    const bool runnable = program.isAbsolute() && program.isFile() && program.isExecutable();
    bool present = false;
    QString outdated;
    for (const QString &dataDir : dataDirs) {
        for (const char *name : { kFileName, kOldFileName }) {
            const QString path = QDir(dataDir).filePath(QStringLiteral("applications/") + QLatin1String(name));
            if (!QFileInfo::exists(path))
                continue;
            present = true;
            if (runnable && dataDir == dataDirs.first() && isOutdatedEntryFor(path, executable))
                outdated = path;
        }
    }
    if (present && outdated.isEmpty())
        return true;
    if (dataDirs.isEmpty() || !runnable)
        return false;
    const QString applicationsDir = QDir(dataDirs.first()).filePath(QStringLiteral("applications"));
    const QString path = QDir(applicationsDir).filePath(QLatin1String(kFileName));
    if (!QDir().mkpath(applicationsDir))
        return false;
    if (!WholeFileWriter::writeFile(path, text(executable).toUtf8(), WholeFileWriter::Sync::ToDisk))
        return false;
    if (!outdated.isEmpty() && outdated != path)
        QFile::remove(outdated);
    // The desktop finds a scheme handler through the folder's MIME cache.
    const QString updater = QStandardPaths::findExecutable(QStringLiteral("update-desktop-database"));
    if (!updater.isEmpty())
        QProcess::startDetached(updater, { QStringLiteral("-q"), applicationsDir });
    return true;
}

QStringList dataDirs()
{
    return QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
}

} // namespace DesktopEntry
