/*
 * Reduces a received name to one path component, shortens a text to a UTF-8 byte budget, and tests
 * whether a path lies below a directory. Only the last of these reads the file system.
 */
#include "utils/safe_file_name.h"

#include <QFileInfo>

namespace SafeFileName {

std::optional<QString> component(const QString &name)
{
    QString last = name.mid(qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\'))) + 1);
    last.removeIf([](QChar character) { return character.unicode() < 0x20 || character.unicode() == 0x7f; });
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String(".."))
        return std::nullopt;
    return last;
}

QString truncatedUtf8(const QString &text, qsizetype maxBytes)
{
    qsizetype bytes = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        const bool pair = text.at(end).isHighSurrogate() && end + 1 < text.size();
        const qsizetype units = pair ? 2 : 1;
        // A surrogate pair is measured and kept whole: with a limit of 5, "é" (2 bytes) stays and
        // an emoji after it (4 bytes) ends the loop.
        const qsizetype length = QStringView(text).mid(end, units).toUtf8().size();
        if (bytes + length > maxBytes)
            break;
        bytes += length;
        end += units;
    }
    return text.left(end);
}

bool isInside(const QString &directory, const QString &path)
{
    const QString root = QFileInfo(directory).canonicalFilePath();
    const QFileInfo info(path);
    if (root.isEmpty() || path.isEmpty() || info.isRelative())
        return false;
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (parent.isEmpty())
        return false;
    const QString resolved = info.exists() ? info.canonicalFilePath() : parent + QLatin1Char('/') + info.fileName();
    // The added slash keeps "/a/bc" out of root "/a/b", and the root itself does not count as
    // inside.
    return resolved.startsWith(root + QLatin1Char('/'));
}

} // namespace SafeFileName
