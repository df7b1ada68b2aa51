#include "platform/desktop_entry.h"

#include "platform/whole_file_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>

namespace {
// Characters that the desktop entry format lets stand in an argument of
// "Exec" only inside double quotes.
constexpr QStringView kReserved = u" \t\n\"'\\><~|&;$*?#()`";

// The program as the first argument of "Exec": as it is where it holds no
// reserved character (some launchers, such as the generic xdg-open of
// xdg-utils 1.1, take the value's first word for the program and start none
// when it is quoted), else quoted with `"`, "`", "$" and "\" escaped. Then a
// "%" is doubled so that no field code is read into it, and the value is
// escaped as a string ("\\", "\n", "\t", "\r"). Earlier versions quoted
// every program.
enum class Quoting { WhereNeeded, Always };
QString execProgram(const QString &path, Quoting quoting = Quoting::WhereNeeded)
{
    const bool quote = quoting == Quoting::Always
        || std::any_of(path.cbegin(), path.cend(), [](QChar character) { return kReserved.contains(character); });
    QString argument;
    for (const QChar character : path) {
        if (quote && (character == u'"' || character == u'`' || character == u'$' || character == u'\\'))
            argument += u'\\';
        argument += character;
    }
    if (quote)
        argument = u'"' + argument + u'"';
    QString value;
    for (const QChar character : std::as_const(argument)) {
        switch (character.unicode()) {
        case u'\\':
            value += QStringLiteral("\\\\");
            break;
        case u'\n':
            value += QStringLiteral("\\n");
            break;
        case u'\t':
            value += QStringLiteral("\\t");
            break;
        case u'\r':
            value += QStringLiteral("\\r");
            break;
        case u'%':
            value += QStringLiteral("%%");
            break;
        default:
            value += character;
        }
    }
    return value;
}

// An entry that an earlier Palimo wrote for this very program and that is not
// today's, such as one that still claims file types or quotes a program that
// needs no quotes: it gives way to today's.
bool isOutdatedEntryFor(const QString &path, const QString &executable)
{
    QFile entry(path);
    if (!entry.open(QIODevice::ReadOnly))
        return false;
    const QString written = QString::fromUtf8(entry.read(64 * 1024));
    const auto names
        = [&written](const QString &program) { return written.contains(QStringLiteral("\nExec=") + program + u' '); };
    return (names(execProgram(executable)) || names(execProgram(executable, Quoting::Always)))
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
        .replace(QStringLiteral("\nExec=palimo "), QStringLiteral("\nExec=") + execProgram(executable) + u' ');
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
