#pragma once

#include <QString>

#include <optional>

// File names that come from the server or another device are names, never
// paths. These helpers turn such a name into one component that is safe to
// place inside a directory, and check that a path stays inside one.
namespace SafeFileName {

// The part after the last "/" or "\", without control characters; none when
// nothing usable remains ("", "." or "..").
std::optional<QString> component(const QString &name);

// The leading part of a text that fits in `maxBytes` of UTF-8, cut between characters.
QString truncatedUtf8(const QString &text, qsizetype maxBytes);

// Whether `path` names an entry directly or deeper inside `directory`,
// resolving links and ".." of the parts that exist.
bool isInside(const QString &directory, const QString &path);

} // namespace SafeFileName
