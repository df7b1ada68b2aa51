#pragma once

#include <QString>
#include <QUrl>

// Addresses of message files, which come from the server or another device.
namespace FileUrl {

// Whether `url` lies on the server root's own scheme, host and port, the only
// place the bearer token may go.
bool sameOrigin(const QUrl &url, const QUrl &serverRoot);

} // namespace FileUrl
