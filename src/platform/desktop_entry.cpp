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
    for (const QString &dataDir : dataDirs) {
        for (const char *name : { kFileName, kOldFileName }) {
            if (QFileInfo::exists(QDir(dataDir).filePath(QStringLiteral("applications/") + QLatin1String(name))))
                return true;
        }
    }
    const QFileInfo program(executable);
    if (dataDirs.isEmpty() || !program.isAbsolute() || !program.isFile() || !program.isExecutable())
        return false;
    const QString applicationsDir = QDir(dataDirs.first()).filePath(QStringLiteral("applications"));
    const QString path = QDir(applicationsDir).filePath(QLatin1String(kFileName));
    if (!QDir().mkpath(applicationsDir))
        return false;
    if (!WholeFileWriter::writeFile(path, text(executable).toUtf8(), WholeFileWriter::Sync::ToDisk))
        return false;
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
