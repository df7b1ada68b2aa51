/*
 * Turns command-line arguments into a request of files and links, carries it between processes as
 * compact JSON, and shapes its files as share data. Both ways in, fromArguments and decode, apply
 * the same filter: only existing regular files, kept as absolute paths, and only "palimo" links
 * get through. An entry that fails is dropped silently and the rest stay, so a request can end up
 * empty.
 */
#include "platform/launch_request.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>

namespace {
QString mimeTypeOf(const QString &path)
{
    return QMimeDatabase().mimeTypeForFile(path).name();
}

bool isFileType(const QString &mimeType)
{
    for (const char *prefix : { "image/", "video/", "audio/", "application/" }) {
        if (mimeType.startsWith(QLatin1String(prefix)))
            return true;
    }
    return false;
}
} // namespace

LaunchRequest LaunchRequest::fromArguments(const QStringList &arguments, const QString &workingDir)
{
    LaunchRequest request;
    const QDir base(workingDir);
    for (const QString &argument : arguments) {
        // A file whose name starts with a dash has to be given with a path, as in "./-a.txt".
        if (argument.isEmpty() || argument.startsWith(u'-'))
            continue;
        const QUrl url(argument);
        if (url.scheme().compare(QLatin1String("palimo"), Qt::CaseInsensitive) == 0) {
            request.links.append(url);
            continue;
        }
        QString path;
        if (url.isLocalFile())
            path = url.toLocalFile();
        else if (url.scheme().size() > 1) // another kind of address; a drive letter is no scheme
            continue;
        else
            path = argument;
        // An absolute path ignores the base. Directories and missing files fail isFile and are
        // dropped.
        const QFileInfo info(base.absoluteFilePath(path));
        if (info.isFile())
            request.files.append(info.absoluteFilePath());
    }
    return request;
}

QByteArray LaunchRequest::encode() const
{
    QJsonArray links;
    for (const QUrl &link : this->links)
        links.append(link.toString(QUrl::FullyEncoded));
    return QJsonDocument(QJsonObject { { QStringLiteral("files"), QJsonArray::fromStringList(files) },
                             { QStringLiteral("links"), links } })
        .toJson(QJsonDocument::Compact);
}

std::optional<LaunchRequest> LaunchRequest::decode(const QByteArray &message)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(message, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    // A missing key or a value that is no array reads as an empty array, so "{}" decodes to an
    // empty request, not to nullopt.
    const QJsonArray files = document.object().value(QLatin1String("files")).toArray();
    const QJsonArray links = document.object().value(QLatin1String("links")).toArray();
    // Checked before the loops, so an oversized message costs no file lookups; 100 entries pass,
    // 101 refuse the message.
    if (files.size() > kMaxFiles || links.size() > kMaxLinks)
        return std::nullopt;
    LaunchRequest request;
    for (const QJsonValue &file : files) {
        // A relative path would resolve against the receiving process's own directory, so it is
        // dropped, as is an entry that is no string.
        const QFileInfo info(file.toString());
        if (info.isAbsolute() && info.isFile())
            request.files.append(info.absoluteFilePath());
    }
    for (const QJsonValue &link : links) {
        // Strict parsing fits what encode writes, since FullyEncoded leaves nothing for a tolerant
        // parser to repair.
        const QUrl url(link.toString(), QUrl::StrictMode);
        if (url.isValid() && url.scheme().compare(QLatin1String("palimo"), Qt::CaseInsensitive) == 0)
            request.links.append(url);
    }
    return request;
}

QVariantMap LaunchRequest::shareData() const
{
    if (files.isEmpty())
        return {};
    // A single text file stays a file: as one entry of "multiple", since a
    // "text/" type would ask for shared text instead.
    if (files.size() == 1) {
        const QString type = mimeTypeOf(files.constFirst());
        if (isFileType(type)) {
            return { { QStringLiteral("type"), type }, { QStringLiteral("path"), files.constFirst() },
                { QStringLiteral("name"), QFileInfo(files.constFirst()).fileName() } };
        }
    }
    QVariantList entries;
    for (const QString &file : files) {
        entries.append(QVariantMap { { QStringLiteral("path"), file },
            { QStringLiteral("name"), QFileInfo(file).fileName() }, { QStringLiteral("type"), mimeTypeOf(file) } });
    }
    return { { QStringLiteral("type"), QStringLiteral("multiple") }, { QStringLiteral("files"), entries } };
}
