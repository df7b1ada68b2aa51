// The de-duplication of synced messages and their merge into the stored
// conversations: the part of EnhancedSyncManager that every batch goes through.

#include "realtime/enhanced_sync_manager.h"

#include "config/delay_scale.h"
#include "storage/local_storage_service.h"
#include "storage/preferences_store.h"
#include "storage/server_batch.h"
#include "utils/json_id.h"
#include "utils/lifetime_guard.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <vector>

using namespace std::chrono_literals;

namespace {
const QString kProcessedIdsKey = QStringLiteral("processed_message_ids");
constexpr qint64 kSeenHours = 2;
constexpr int kTrimmedCacheSize = EnhancedSyncManager::_maxCacheSize * 8 / 10;
constexpr std::chrono::milliseconds kForceRefreshDelay = 500ms;

} // namespace

void EnhancedSyncManager::_loadProcessedMessageIds()
{
    const std::optional<QString> stored = _preferences.getString(kProcessedIdsKey);
    if (!stored)
        return;
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
    if (!document.isArray())
        return;
    _processedMessageIds.clear();
    _seenOrder.clear();
    for (const QJsonValue &id : document.array()) {
        if (const QString text = JsonId::text(id); !text.isEmpty())
            _processedMessageIds.insert(text);
    }
}

std::optional<QString> EnhancedSyncManager::_getConversationId(const QJsonObject &message)
{
    const QString groupId = JsonId::text(message.value(QLatin1String("groupId")));
    if (!groupId.isEmpty())
        return QStringLiteral("group_") + groupId;
    if (message.value(QLatin1String("type")) == QLatin1String("group"))
        return std::nullopt; // a group message that names no group
    // The backend names the two devices "sourceDeviceId" and "targetDeviceId";
    // "senderId" and "recipientId" win where a message carries them.
    const auto either = [&message](QLatin1String name, QLatin1String backendName) {
        const QString id = JsonId::text(message.value(name));
        return id.isEmpty() ? JsonId::text(message.value(backendName)) : id;
    };
    const QString sender = either(QLatin1String("senderId"), QLatin1String("sourceDeviceId"));
    const QString recipient = either(QLatin1String("recipientId"), QLatin1String("targetDeviceId"));
    if (sender.isEmpty() || recipient.isEmpty())
        return std::nullopt;
    const auto [first, second] = std::minmax(sender, recipient);
    return QStringLiteral("private_") + first + u'_' + second;
}

QCoro::Task<int> EnhancedSyncManager::_processMessagesWithEnhancedDeduplication(MessageList messages)
{
    // Sorting into conversations happens before the first wait, so a batch
    // that runs alongside sees every id of this one as seen.
    QList<std::pair<QString, MessageList>> conversations;
    QHash<QString, qsizetype> conversationIndex;
    const QDateTime clockNow = _clock();
    const qint64 now = clockNow.toMSecsSinceEpoch();
    // Stored as they came, and only what a conversation can read: a record
    // that cannot be read is logged and never stored (nor taken as seen).
    for (const ServerBatch::Record &readable :
        ServerBatch::read(messages, std::nullopt, clockNow, QStringLiteral("sync_merge"))) {
        const QString &id = readable.id;
        const QJsonObject &message = readable.received;
        if (_processedMessageIds.contains(id))
            continue;
        const std::optional<QString> conversationId = _getConversationId(message);
        if (!conversationId) {
            // Skipped alone and not marked seen: the rest of the batch goes on.
            qDebug().noquote() << QStringLiteral("无法确定消息所属会话，跳过: ") + id;
            continue;
        }
        _processedMessageIds.insert(id);
        _seenOrder.emplace_back(now, id);
        const auto found = conversationIndex.constFind(*conversationId);
        if (found == conversationIndex.cend()) {
            conversationIndex.insert(*conversationId, conversations.size());
            conversations.append({ *conversationId, MessageList { message } });
        } else {
            conversations[*found].second.append(message);
        }
    }

    const LifetimeGuard self(this);
    int count = 0;
    for (const auto &[conversationId, incoming] : std::as_const(conversations)) {
        // The conversation's shared document: an open conversation sees the
        // new records as inserted rows, and its own unsaved changes stay.
        const std::shared_ptr<ConversationDocument> document = co_await _localStorage.openConversation(conversationId);
        if (!self)
            co_return count;
        if (!document)
            continue;
        document->insertByTime(incoming);
        const bool saved = co_await document->save();
        if (!self)
            co_return count;
        if (!saved) {
            // Counted only once on disk; the document and the store keep the
            // records and write them with the conversation's next save.
            qDebug().noquote() << QStringLiteral("合并的消息未能保存到永久存储，稍后重试: ") + conversationId;
            continue;
        }
        count += int(incoming.size());
        qDebug().noquote() << QStringLiteral("已合并 %1 条消息到会话: ").arg(incoming.size()) + conversationId;
    }

    _cleanupMessageIdCache();
    if (count > 0) {
        _notifyUIUpdate(
            { QStringLiteral("sync_completed"), std::nullopt, count, QStringLiteral("id_based_deduplication") });
    }
    co_return count;
}

void EnhancedSyncManager::_cleanupMessageIdCache()
{
    // Runs once per batch, and a live message is a batch of its own: the
    // work is bounded by what leaves the cache, never by its size. Times are
    // plain integers of one clock.
    const qint64 expiry = _clock().toMSecsSinceEpoch() - kSeenHours * 3600 * 1000;
    while (!_seenOrder.empty() && _seenOrder.front().first <= expiry) {
        _processedMessageIds.remove(_seenOrder.front().second);
        _seenOrder.pop_front();
    }
    // Past the limit, the oldest first-seen ids go down to the trimmed size;
    // ids loaded from the preferences have no first-seen time and never go.
    if (_processedMessageIds.size() > _maxCacheSize) {
        while (!_seenOrder.empty() && _processedMessageIds.size() > kTrimmedCacheSize) {
            _processedMessageIds.remove(_seenOrder.front().second);
            _seenOrder.pop_front();
        }
    }
}

void EnhancedSyncManager::_notifyUIUpdate(const SyncUIUpdateEvent &event)
{
    qDebug().noquote() << event.toString();
    _uiUpdateController.publish(event);
    QTimer::singleShot(DelayScale::scaled(kForceRefreshDelay), this, [this, count = event.messageCount] {
        _uiUpdateController.publish(
            { QStringLiteral("force_refresh_all"), std::nullopt, count, QStringLiteral("delayed_force_refresh") });
    });
}
