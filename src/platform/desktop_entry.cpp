#include "platform/desktop_entry.h"

#include "platform/whole_file_writer.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace {
// The types a file manager offers Palimo for; a desktop entry lists exact types.
const QStringList kMimeTypes = {
    QStringLiteral("x-scheme-handler/palimo"),
    QStringLiteral("text/plain"),
    QStringLiteral("image/jpeg"),
    QStringLiteral("image/png"),
    QStringLiteral("image/gif"),
    QStringLiteral("image/webp"),
    QStringLiteral("image/bmp"),
    QStringLiteral("video/mp4"),
    QStringLiteral("video/quicktime"),
    QStringLiteral("video/x-matroska"),
    QStringLiteral("video/webm"),
    QStringLiteral("audio/mpeg"),
    QStringLiteral("audio/x-wav"),
    QStringLiteral("audio/flac"),
    QStringLiteral("audio/ogg"),
    QStringLiteral("application/pdf"),
    QStringLiteral("application/zip"),
    QStringLiteral("application/msword"),
    QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
    QStringLiteral("application/vnd.ms-excel"),
    QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"),
    QStringLiteral("application/vnd.ms-powerpoint"),
    QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation"),
    QStringLiteral("application/octet-stream"),
};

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
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Palimo\n"
                          "Comment=Move text and files between your own devices\n"
                          "Exec=")
        + quotedProgram(executable)
        + QStringLiteral(" %U\n"
                         "Terminal=false\n"
                         "Categories=Network;FileTransfer;\n"
                         "MimeType=")
        + kMimeTypes.join(u';') + QStringLiteral(";\n");
}

bool installIfAbsent(const QString &applicationsDir, const QString &executable)
{
    const QString path = QDir(applicationsDir).filePath(QLatin1String(kFileName));
    if (QFileInfo::exists(path))
        return true;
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

QString userApplicationsDir()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("applications"));
}

} // namespace DesktopEntry
