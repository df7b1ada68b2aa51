#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QTemporaryDir>

// The environment of a desktop daemon a test runs (a secret store): its
// home, configuration, data, cache, run-time and temporary folders all
// under `home` (made here), the session bus at `busAddress`, and its windows
// and dialogs drawn offscreen, where nobody answers them. The test's own
// folders will not do: every copy of the test that runs shares them, and
// the next run empties them.
QProcessEnvironment daemonEnvironment(const QTemporaryDir &home, const QByteArray &busAddress);
