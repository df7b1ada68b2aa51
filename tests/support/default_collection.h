#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// The collection that the "default" alias of the Secret Service on the bus at
// `busAddress` names, as the test daemons (KeePassXC, kwalletd5) are watched
// through it: blocking calls, on a connection of their own.

// Its path; empty where there is none, or the store does not answer.
QString defaultCollectionPath(const QByteArray &busAddress);
// Whether it is locked; nothing where there is none, or the store does not answer.
std::optional<bool> defaultCollectionLocked(const QByteArray &busAddress);
// Waits, while `stillRunning` says so, until it is there and `locked` says
// whether it is locked; true once it is.
bool waitForDefaultCollection(
    const QByteArray &busAddress, bool locked, const std::function<bool()> &stillRunning = [] { return true; });
