#pragma once

#include <QString>
#include <QStringList>

// The sends an earlier run left on their way: records of this device that a
// load found "sending" or "uploading" with no send of this process carrying
// them, and failed (SendsInFlight::failedUnlessCarried). The backend may
// have taken them before that run ended; the catch-up passes look for them
// among the device's own records on the server and settle those they find.
// Kept for the whole process, so a screen opened again still looks for them.
// Process-wide, used on the UI thread only.
class SendsLeftBehind
{
public:
    SendsLeftBehind() = delete;

    static void note(const QString &conversationId, const QString &localId);
    static QStringList of(const QString &conversationId);
    // The record was settled, or is no longer one to settle.
    static void forget(const QString &conversationId, const QString &localId);
};
