/*
 * Compares scheme and host without regard to case, and ports after filling in defaults, so an
 * https address without a port matches one that names 443.
 */
#include "conversation/file_url.h"

namespace FileUrl {

namespace {
int defaultPort(const QUrl &url)
{
    if (url.scheme() == QLatin1String("https"))
        return url.port(443);
    return url.port(80);
}
} // namespace

bool sameOrigin(const QUrl &url, const QUrl &serverRoot)
{
    return url.isValid() && !serverRoot.scheme().isEmpty()
        && url.scheme().compare(serverRoot.scheme(), Qt::CaseInsensitive) == 0
        && url.host().compare(serverRoot.host(), Qt::CaseInsensitive) == 0
        && defaultPort(url) == defaultPort(serverRoot);
}

} // namespace FileUrl
