#pragma once

#include "realtime/websocket_manager.h"
#include "support/dev_backend.h"

#include <QTest>

// Emits a marker event on the manager's connection and waits until the backend
// has recorded it. A connection keeps its events in order, so every event the
// manager emitted before has arrived by then: the event after which a test may
// check that no other came. False when the marker did not arrive in time.
inline bool socketEventsArrived(WebSocketManager &manager, const DevBackend &backend, int timeoutMs = 20000)
{
    const QString marker = QStringLiteral("test_marker");
    const qsizetype before = backend.socketEventNames({ marker }).size();
    manager.emitEvent(marker, {});
    return QTest::qWaitFor([&] { return backend.socketEventNames({ marker }).size() > before; }, timeoutMs);
}
