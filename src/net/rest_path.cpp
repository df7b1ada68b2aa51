/*
 * Encodes single path segments and appends encoded paths to a base URL.
 */
#include "net/rest_path.h"

std::optional<QString> RestPath::segment(const QString &value)
{
    if (value.isEmpty() || value == QLatin1String(".") || value == QLatin1String(".."))
        return std::nullopt;
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

QUrl RestPath::below(const QUrl &base, const QString &encodedPath)
{
    QUrl url = base;
    QString path = url.path(QUrl::FullyEncoded);
    // Without this, "/api/" and "/x" would join as "/api//x".
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + encodedPath, QUrl::TolerantMode);
    return url;
}
