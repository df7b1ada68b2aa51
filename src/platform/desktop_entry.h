#pragma once

#include <QString>

// The desktop entry through which the desktop hands things to Palimo: it
// handles "palimo:" links and is offered in a file manager's "Open with" for
// common file types. Each launch passes its files or links as arguments (%U).
namespace DesktopEntry {

inline constexpr auto kFileName = "palimo.desktop";

// The entry's text for the program at `executable`.
QString text(const QString &executable);

// Writes the entry into `applicationsDir` unless one is there; false when it
// cannot be written.
bool installIfAbsent(const QString &applicationsDir, const QString &executable);

// The user's applications folder (below the XDG data home).
QString userApplicationsDir();

} // namespace DesktopEntry
