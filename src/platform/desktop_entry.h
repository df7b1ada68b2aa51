#pragma once

#include <QString>
#include <QStringList>

// The desktop entry through which the desktop hands things to Palimo: it
// handles "palimo:" links and claims no file type, so that opening a document
// never sends it; a file manager's "Open with" another application still
// offers Palimo for any file. Each launch passes its files or links as
// arguments (%U). An installed Palimo brings the entry with it; a program run
// from elsewhere writes one for itself into the user's applications folder.
namespace DesktopEntry {

// The application's id, the desktop entry's name without ".desktop".
inline constexpr auto kId = "org.palimo.Palimo";
inline constexpr auto kFileName = "org.palimo.Palimo.desktop";
// The name under which earlier versions wrote the user's entry.
inline constexpr auto kOldFileName = "palimo.desktop";

// The entry's text for the program at `executable`.
QString text(const QString &executable);

// Writes the entry for the program at `executable` into the "applications"
// folder of the first of `dataDirs` (the user's), unless the "applications"
// folder of any of them has an entry for Palimo, under either name. An entry
// of the user's that an earlier version wrote for this same program is
// replaced by today's. False when the entry cannot be written, or
// `executable` is no program to write it for.
bool installIfAbsent(const QStringList &dataDirs, const QString &executable);

// The XDG data folders, the user's first.
QStringList dataDirs();

} // namespace DesktopEntry
