#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// REST addresses below a base address, built from fixed parts and outside values.
class RestPath
{
public:
    // The value as one percent-encoded path segment ("a/b" -> "a%2Fb"). None for
    // "", "." and "..": no encoding keeps those from naming another path.
    static std::optional<QString> segment(const QString &value);
    // The base followed by an encoded path such as "/device-auth/profile".
    static QUrl below(const QUrl &base, const QString &encodedPath);
};
