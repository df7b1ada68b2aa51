// The sends an earlier run left on their way, by conversation.
#include "conversation/sends_left_behind.h"

#include <QHash>
#include <QSet>

namespace {
QHash<QString, QSet<QString>> &left()
{
    static QHash<QString, QSet<QString>> sends;
    return sends;
}
} // namespace

void SendsLeftBehind::note(const QString &conversationId, const QString &localId)
{
    // The first note for a conversation creates its set, and noting an id again changes nothing.
    left()[conversationId].insert(localId);
}

QStringList SendsLeftBehind::of(const QString &conversationId)
{
    // Looking up with constFind() adds no empty set for an unknown conversation. The ids come back
    // in no particular order.
    const auto found = left().constFind(conversationId);
    return found == left().constEnd() ? QStringList() : found->values();
}

void SendsLeftBehind::forget(const QString &conversationId, const QString &localId)
{
    const auto found = left().find(conversationId);
    if (found == left().end())
        return;
    found->remove(localId);
    // A set that has run empty is dropped, so settled conversations leave no entry behind.
    if (found->isEmpty())
        left().erase(found);
}
