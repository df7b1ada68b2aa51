// The engine's catch-up with the server: the REST passes, the reconnect and
// resync sequences with their socket requests, the health check and the
// pages of older history.
#include "conversation/conversation_catch_up.h"

#include "config/delay_scale.h"
#include "conversation/conversation_loader.h"
#include "conversation/conversation_state.h"
#include "conversation/live_message_intake.h"
#include "conversation/own_send_match.h"
#include "conversation/sends_left_behind.h"
#include "l10n/l10n.h"
#include "realtime/websocket_service.h"
#include "storage/file_cache.h"
#include "storage/local_storage_service.h"
#include "storage/message_record.h"
#include "storage/server_batch.h"
#include "utils/iso_time.h"
#include "utils/json_id.h"
#include "utils/lifetime_guard.h"

#include <QCoroTimer>

#include <algorithm>

using namespace std::chrono_literals;

namespace {
// These are the real durations; each passes through DelayScale::scaled where it is used, so tests
// can shorten them.
constexpr auto kHealthCheck = 120s;
constexpr auto kReconnectPause = 1s;
constexpr auto kResyncPause = 500ms;
constexpr auto kResyncSecondPause = 1s;
constexpr qint64 kSilenceMinutes = 5;
constexpr int kLatestLimit = 200;
constexpr int kRefreshLimit = 100;
constexpr int kHistoryLimit = 100;

QString localNow(const QDateTime &now)
{
    return IsoTime::toLocalString(now);
}
} // namespace

ConversationCatchUp::ConversationCatchUp(
    ConversationState &state, ConversationLoader &loader, LiveMessageIntake &intake, ChatService chat)
    : m_state(state)
    , m_loader(loader)
    , m_intake(intake)
    , m_chat(std::make_shared<ChatService>(std::move(chat)))
{
    // The timer is only wired here; it runs from startConnectionHealthCheck until stop. With this
    // as the context object, the connection ends when the catch-up is destroyed.
    connect(&m_healthTimer, &QTimer::timeout, this, [this] { checkWebSocketHealth(); });
}

void ConversationCatchUp::stop()
{
    m_healthTimer.stop();
}

QString ConversationCatchUp::requestTargetId() const
{
    return m_state.target().isGroup ? m_state.target().groupId : m_state.target().peerId;
}

// The client and the target id are locals, so they stay in the coroutine frame while the request
// is suspended. No member is read after the await, which is why no lifetime check is needed here;
// callers make their own. The two requests take the id and the limit in opposite order.
QCoro::Task<RestResult<MessageListResponse>> ConversationCatchUp::fetchLatest(int limit, std::optional<QString> before)
{
    // The client outlives this engine while its request runs.
    const std::shared_ptr<ChatService> chat = m_chat;
    const QString targetId = requestTargetId();
    if (m_state.target().isGroup)
        co_return co_await chat->getGroupMessages(targetId, limit, std::move(before));
    co_return co_await chat->getPrivateMessages(limit, targetId, std::move(before));
}

// Fetches the newest page, settles leftover sends against it, filters out what is already present,
// then inserts the rest oldest first and saves. An empty target id ends the pass before any
// request.
QCoro::Task<> ConversationCatchUp::syncLatestMessages()
{
    if (requestTargetId().isEmpty())
        co_return;
    // The object may be destroyed during any co_await, so the guard must be tested before a member
    // is touched again. The test of self comes first because alive() itself goes through a member.
    const LifetimeGuard self(this);
    // The pass merges into the loaded list, never into one still being read.
    const std::shared_ptr<ConversationDocument> document = co_await m_state.openDocument();
    if (!self || !m_state.alive() || !document)
        co_return;
    const std::optional<QString> ownId = m_state.ownDeviceId();
    // Read before the request goes out: live messages may fill the document while the reply is on
    // its way, and the list would then no longer look empty.
    const bool firstSync = document->isEmpty() && !m_state.hasKnownIds();

    RestResult<MessageListResponse> reply = co_await fetchLatest(kLatestLimit);
    if (!self || !m_state.alive() || !reply.ok())
        co_return;
    const QList<ServerBatch::Record> fetched = ServerBatch::read(
        reply.value().value(QLatin1String("messages")), ownId, m_state.now(), QStringLiteral("latest_messages"));
    // An empty conversation whose reply holds this device's own messages means the local history
    // is missing. Own records are then inserted like the others; in other passes they are left out
    // of the batch and serve only to settle leftover sends.
    const bool reinstall = firstSync && ownId
        && std::any_of(fetched.cbegin(), fetched.cend(),
            [&ownId](const ServerBatch::Record &record) { return MessageRecord::isOwn(record.received, ownId); });

    // Before the device's own records are dropped: those that are sends an
    // earlier run left on their way settle them.
    const QList<SettledSend> settledSends = settleSendsLeftBehind(*document, fetched, ownId);
    const bool settled = !settledSends.isEmpty();

    QList<QJsonObject> converted;
    for (const ServerBatch::Record &record : fetched) {
        if (reinstall || !MessageRecord::isOwn(record.received, ownId))
            converted.append(record.converted);
    }
    // Records without a readable time count as 0 and go first. The stable sort keeps the reply's
    // order among equal times.
    std::stable_sort(converted.begin(), converted.end(), [](const QJsonObject &a, const QJsonObject &b) {
        return MessageRecord::sortKey(a).value_or(0) < MessageRecord::sortKey(b).value_or(0);
    });

    // The filter runs after the await on purpose: a message that came in live during the request
    // is in the document or marked as processed by now, and is not inserted twice.
    QList<QJsonObject> batch;
    for (const QJsonObject &record : std::as_const(converted)) {
        const QString id = idOf(record);
        if (!m_state.isKnownId(id) && !document->contains(id) && !m_intake.hasProcessed(id))
            batch.append(record);
    }
    // Settling alone has already changed rows in the document, so the save below is still needed
    // when there is nothing to insert.
    if (batch.isEmpty() && !settled)
        co_return;
    // Known and seen from now on: each is in the conversation.
    const QList<QJsonObject> inserted = m_state.insertOwnRecords(*document, batch);
    // Marking each id in both places keeps later passes, and the live stream's copy of the same
    // message, from being treated as new.
    for (const QJsonObject &record : inserted) {
        m_intake.markProcessed(idOf(record));
        m_state.addKnownId(idOf(record));
    }
    m_state.requestAutoDownloads(inserted);
    // The reference is taken before the save suspends. After that only locals and a static method
    // are used, so the work can finish without another guard check even if the engine is gone.
    FileCache &cache = m_state.storage().fileCache();
    co_await document->save();
    co_await indexSettledFiles(cache, settledSends);
}

// Runs without suspending, so rows cannot move between lookup and update. It gathers the leftover
// sends still marked failed, pairs them with the device's own records in the reply, and rewrites
// each matched row under the server's id. With leftovers A and B and a server record matching only
// A, A becomes sent while B stays failed and remembered for a later pass.
QList<ConversationCatchUp::SettledSend> ConversationCatchUp::settleSendsLeftBehind(
    ConversationDocument &document, const QList<ServerBatch::Record> &fetched, const std::optional<QString> &ownId)
{
    const QString conversationId = m_state.target().id;
    const QStringList leftIds = SendsLeftBehind::of(conversationId);
    if (leftIds.isEmpty())
        return {};
    QList<QJsonObject> left;
    for (const QString &id : leftIds) {
        // A row of -1 means the message is no longer in the document; its leftover entry is then
        // forgotten, as is that of a row whose state has changed.
        const qsizetype row = document.rowOf(id);
        // Still as the load failed it; anything else was settled or removed since.
        if (row >= 0
            && MessageRecord::deliveryState(document.at(row).value(MessageRecordKeys::kStatus))
                == DeliveryState::Failed)
            left.append(document.at(row));
        else
            SendsLeftBehind::forget(conversationId, id);
    }
    QList<QJsonObject> own;
    for (const ServerBatch::Record &record : fetched) {
        // A server record already in the document belongs to a row of its own and must not be
        // claimed by a leftover send.
        if (MessageRecord::isOwn(record.received, ownId) && !document.contains(record.id))
            own.append(record.converted);
    }
    QList<SettledSend> settled;
    for (const OwnSendMatch::Pair &pair : OwnSendMatch::pairs(left, own)) {
        const QString serverId = idOf(pair.server);
        // Read before the update, because the update replaces the id and the row can then no
        // longer be found under localId.
        const QJsonObject local = document.at(document.rowOf(pair.localId));
        // The id is copied as the JSON value the server sent, not as text, so its type is kept.
        QJsonObject changes { { MessageRecordKeys::kId, pair.server.value(MessageRecordKeys::kId) },
            { MessageRecordKeys::kStatus, MessageRecord::statusText(DeliveryState::Sent) },
            { QLatin1String("isTemporary"), false } };
        SettledSend file; // stays empty for a text
        const QJsonValue fileUrl = pair.server.value(MessageRecordKeys::kFileUrl);
        // A file name held as a string is what tells a file message from a text.
        if (local.value(MessageRecordKeys::kFileName).isString()) {
            // The device's own copy stays the file shown.
            changes.insert(QLatin1String("isLocalSent"), true);
            changes.insert(QLatin1String("uploadProgress"), 1.0);
            changes.insert(QLatin1String("transferSpeed"), 0.0);
            changes.insert(QLatin1String("eta"), QJsonValue());
            if (fileUrl.isString()) {
                changes.insert(MessageRecordKeys::kFileUrl, fileUrl);
                // The document keeps the address as the server gave it, while the cache is keyed
                // by the completed address. Mixing the two would make cache lookups miss.
                file.url = MessageRecord::completeFileUrl(fileUrl.toString(), m_state.serverRoot());
                file.path = local.value(QLatin1String("filePath")).toString();
                file.name = local.value(MessageRecordKeys::kFileName).toString();
            }
        }
        document.update(pair.localId, changes);
        SendsLeftBehind::forget(conversationId, pair.localId);
        // The echo of the message is not added beside it.
        m_intake.markProcessed(serverId);
        m_state.addKnownId(serverId);
        // A file without a known local path, or whose record names no address, is still settled
        // but gets no cache entry.
        if (!file.path.isEmpty() && !file.url.isEmpty())
            m_loader.addToCache(file.url, file.path);
        // Texts are appended too, as empty entries: callers take a non-empty list as the sign that
        // the document changed and must be saved.
        settled.append(file);
    }
    return settled;
}

// The list is taken by value so that the coroutine frame owns it across the awaits. Empty entries
// from settled texts are skipped.
QCoro::Task<> ConversationCatchUp::indexSettledFiles(FileCache &cache, QList<SettledSend> files)
{
    for (const SettledSend &file : std::as_const(files)) {
        if (!file.url.isEmpty() && !file.path.isEmpty())
            co_await cache.indexFile(file.url, file.path, file.name);
    }
}

// The guard is created before the pause, since the conversation may be closed while it lasts; the
// sync starts only if the engine is still alive afterwards.
QCoro::Task<> ConversationCatchUp::handleWebSocketReconnected()
{
    const LifetimeGuard self(this);
    co_await QCoro::sleepFor(DelayScale::scaled(kReconnectPause));
    if (!self || !m_state.alive())
        co_return;
    co_await performReconnectMessageSync();
}

// The steps run strictly in turn. Stored messages are loaded first so that the REST pass compares
// against them, and the socket requests follow once that pass is over. Each await is followed by a
// fresh check, so closing the conversation stops the chain at the next step.
QCoro::Task<> ConversationCatchUp::performReconnectMessageSync()
{
    const LifetimeGuard self(this);
    co_await m_loader.loadLocalMessages();
    if (!self || !m_state.alive())
        co_return;
    co_await syncLatestMessages();
    if (!self || !m_state.alive())
        co_return;
    requestOfflineMessageSync();
    co_await forceRefreshCurrentConversation();
    if (!self || !m_state.alive())
        co_return;
    requestMissedMessages();
}

void ConversationCatchUp::requestOfflineMessageSync()
{
    if (!m_state.alive() || !m_state.socket().isConnected())
        return;
    // Without a recorded disconnection the request reaches back one hour: at 12:00 it asks for
    // everything since 11:00.
    const QDateTime since = m_state.lastDisconnectTime().value_or(m_state.now().addSecs(-3600));
    const QString stamp = localNow(m_state.now());
    m_state.socket().emitEvent(QStringLiteral("get_offline_messages"),
        QJsonObject { { "timestamp", stamp }, { "reason", "reconnect_sync" }, { "since", localNow(since) },
            { "include_files", true }, { "include_deleted", false }, { "limit", 200 } });
    // The request above names no conversation and goes out in any case; the one below needs a
    // target.
    const QString targetId = requestTargetId();
    if (targetId.isEmpty())
        return;
    // The server is given the id under a key that depends on the kind of conversation, and the
    // event name further down must follow the same choice.
    QJsonObject request { { m_state.target().isGroup ? "groupId" : "targetDeviceId", targetId }, { "timestamp", stamp },
        { "reason", "reconnect_sync" }, { "since", localNow(since) }, { "limit", 100 }, { "include_offline", true } };
    m_state.socket().emitEvent(
        m_state.target().isGroup ? QStringLiteral("sync_group_messages") : QStringLiteral("sync_private_messages"),
        request);
}

// A second, smaller REST pass. Unlike syncLatestMessages it does not wait for the document to open
// but gives up when none is loaded, and it checks duplicates against the document and the reply
// only, not against the known ids or the live intake. A record that was marked as seen but is
// absent from the list can therefore still be brought back.
QCoro::Task<> ConversationCatchUp::forceRefreshCurrentConversation()
{
    if (requestTargetId().isEmpty())
        co_return;
    const LifetimeGuard self(this);
    RestResult<MessageListResponse> reply = co_await fetchLatest(kRefreshLimit);
    if (!self || !m_state.alive() || !reply.ok() || !m_state.document())
        co_return;
    const std::optional<QString> ownId = m_state.ownDeviceId();
    const QList<ServerBatch::Record> fetched = ServerBatch::read(reply.value().value(QLatin1String("messages")), ownId,
        m_state.now(), QStringLiteral("reconnect_refresh"), MessageRecord::Source::ReconnectRefresh);
    const std::shared_ptr<ConversationDocument> document = m_state.document();
    // Must come before the loop: settling gives the local rows their server ids, so the contains
    // check below skips the matching records instead of adding them a second time.
    const QList<SettledSend> settledSends = settleSendsLeftBehind(*document, fetched, ownId);
    QSet<QString> taken; // one record per id, also within the reply
    QList<QJsonObject> batch;
    for (const ServerBatch::Record &record : fetched) {
        if (document->contains(record.id) || taken.contains(record.id))
            continue;
        // While the own device id is unknown nothing can be recognised as own, so no record is
        // dropped here.
        if (ownId && JsonId::text(record.received.value(QLatin1String("sourceDeviceId"))) == *ownId)
            continue;
        taken.insert(record.id);
        batch.append(record.converted);
    }
    if (batch.isEmpty() && settledSends.isEmpty())
        co_return;
    m_state.insertOwnRecords(*document, batch);
    FileCache &cache = m_state.storage().fileCache();
    co_await document->save();
    co_await indexSettledFiles(cache, settledSends);
}

// Only sends requests and waits for no answer. With the socket down it does nothing.
void ConversationCatchUp::requestMissedMessages()
{
    if (!m_state.alive() || !m_state.socket().isConnected())
        return;
    const QString stamp = localNow(m_state.now());
    m_state.socket().emitEvent(QStringLiteral("get_recent_messages"),
        QJsonObject { { "conversationId", m_state.target().id }, { "limit", 50 }, { "timestamp", stamp },
            { "reason", "check_missed_messages" } });
    m_state.socket().emitEvent(QStringLiteral("force_sync_all_conversations"),
        QJsonObject { { "timestamp", stamp }, { "reason", "reconnect_check_missed" }, { "sync_limit", 50 } });
}

// Loads one page older than the oldest message held. The loading flag admits one run at a time, so
// each exit taken while the engine is alive has to call finish(); an exit without it would leave
// the flag set and block later pulls. Exits after a failed guard check must not call it, because
// it writes to this object.
QCoro::Task<> ConversationCatchUp::loadMoreHistoryTask()
{
    if (!m_state.alive() || m_isLoadingMore || !m_hasMoreHistory)
        co_return;
    m_isLoadingMore = true;
    emit m_state.isLoadingMoreChanged();
    const LifetimeGuard self(this);
    const auto finish = [this] {
        m_isLoadingMore = false;
        emit m_state.isLoadingMoreChanged();
    };
    // Final for this object: nothing sets m_hasMoreHistory back to true, so later pulls return at
    // once. The failed() path leaves it alone, and the user can pull again.
    const auto noMore = [this](const QString &text) {
        m_hasMoreHistory = false;
        emit m_state.hasMoreHistoryChanged();
        emit m_state.noticeRequested(NoticeKind::Warning, text, 1000, false);
    };
    const auto failed = [this] {
        emit m_state.noticeRequested(
            NoticeKind::Error, L10n::instance().texts()->loadHistoryMessagesFailed(), 2000, true);
    };

    // A pull while the newest records are shown before the whole list is read
    // waits for that list: its oldest record anchors the page.
    std::shared_ptr<ConversationDocument> document = m_state.document();
    // The document is checked again after this wait, since opening can also yield none.
    if (!document) {
        document = co_await m_state.openDocument();
        if (!self || !m_state.alive())
            co_return;
    }
    if (!document || document->isEmpty() || requestTargetId().isEmpty()) {
        noMore(L10n::instance().texts()->noMoreHistoryMessages());
        finish();
        co_return;
    }
    // The oldest record's time, read and printed again; a record without a
    // readable time cannot anchor a page.
    const QJsonValue oldest = document->at(0).value(QLatin1String("timestamp"));
    const std::optional<qint64> oldestKey
        = oldest.isString() ? MessageRecord::timeKey(oldest.toString()) : std::optional<qint64>();
    if (!oldestKey) {
        failed();
        finish();
        co_return;
    }
    // A page that brought nothing readable moved the anchor below the oldest shown record.
    const bool pastUnreadable = m_unreadablePageTime && *m_unreadablePageTime < *oldestKey;
    const QString before
        = pastUnreadable ? m_unreadablePageBefore : MessageRecord::normalizeTimestamp(oldest.toString(), m_state.now());

    RestResult<MessageListResponse> reply = co_await fetchLatest(kHistoryLimit, before);
    if (!self || !m_state.alive())
        co_return;
    // The anchor and m_hasMoreHistory are unchanged, so the next pull repeats the same request.
    if (!reply.ok()) {
        failed();
        finish();
        co_return;
    }
    const QJsonValue page = reply.value().value(QLatin1String("messages"));
    if (page.toArray().isEmpty()) {
        noMore(L10n::instance().texts()->noMoreHistoryMessages());
        finish();
        co_return;
    }
    const std::optional<QString> ownId = m_state.ownDeviceId();
    const QList<ServerBatch::Record> readable
        = ServerBatch::read(page, ownId, m_state.now(), QStringLiteral("history_page"));
    if (readable.isEmpty()) {
        // Older pages may still hold what can be read: the next pull asks for
        // the page before the oldest time this one names.
        if (!rememberUnreadablePage(page.toArray()))
            noMore(L10n::instance().texts()->noMoreHistoryMessages());
        finish();
        co_return;
    }
    QList<QJsonObject> batch;
    QSet<QString> pageIds;
    for (const ServerBatch::Record &record : readable) {
        if (MessageRecord::isOwn(record.received, ownId))
            continue;
        // pageIds catches an id that occurs twice within this page, which neither the known ids
        // nor the document can show before the insert.
        if (m_state.isKnownId(record.id) || document->contains(record.id) || pageIds.contains(record.id))
            continue;
        pageIds.insert(record.id);
        batch.append(record.converted);
    }
    if (batch.isEmpty()) {
        noMore(L10n::instance().texts()->noMoreHistoryMessages());
    } else {
        // Registering the ids keeps syncLatestMessages and later history pages from taking these
        // messages again.
        for (const QJsonObject &record : m_state.insertOwnRecords(*document, batch))
            m_state.addKnownId(idOf(record));
        emit m_state.noticeRequested(
            NoticeKind::Success, L10n::instance().texts()->loadedHistoryMessages(batch.size()), 1000, false);
    }
    finish();
}

// Finds the earliest readable createdAt in the raw entries. With 09:30, an unreadable value and
// 09:10, the anchor becomes 09:10. Both the numeric key, for comparing, and the normalized text,
// for the request, are stored and must change together.
bool ConversationCatchUp::rememberUnreadablePage(const QJsonArray &page)
{
    std::optional<qint64> earliest;
    QString earliestText;
    for (const QJsonValue entry : page) {
        const QJsonValue time = entry.toObject().value(QLatin1String("createdAt"));
        const std::optional<qint64> key = time.isString() ? MessageRecord::timeKey(time.toString()) : std::nullopt;
        if (key && (!earliest || *key < *earliest)) {
            earliest = key;
            earliestText = time.toString();
        }
    }
    // The new time must be strictly older than the remembered one. That makes each unreadable page
    // move further back, so repeated pulls cannot circle on the same page.
    if (!earliest || (m_unreadablePageTime && *m_unreadablePageTime <= *earliest))
        return false;
    m_unreadablePageTime = earliest;
    m_unreadablePageBefore = MessageRecord::normalizeTimestamp(earliestText, m_state.now());
    return true;
}

void ConversationCatchUp::startConnectionHealthCheck()
{
    // Starting a timer that is already running restarts its interval, so a repeated call puts off
    // the next check without adding a second timer.
    m_healthTimer.start(DelayScale::scaled(kHealthCheck));
}

void ConversationCatchUp::checkWebSocketHealth()
{
    if (!m_state.alive())
        return;
    // Until a first message has been received there is no time to measure from, so a quiet new
    // conversation is not taken for a dead stream.
    if (const std::optional<QDateTime> lastReceived = m_intake.lastMessageReceivedTime()) {
        // Whole minutes are compared: 299 seconds divide to 4 and count as fresh, 300 seconds give
        // 5 and count as silent.
        if (lastReceived->secsTo(m_state.now()) / 60 < kSilenceMinutes) {
            m_connectionStale = false;
        } else {
            m_connectionStale = true;
            attemptWebSocketRecovery();
        }
    }
    if (m_state.socket().isConnected() && m_connectionStale) {
        m_connectionStale = false;
        performWebSocketReconnectSync();
    }
}

void ConversationCatchUp::attemptWebSocketRecovery()
{
    // Subscribing again happens even with the socket down; the resync needs a connection. The
    // returned task is not awaited: QCoro tasks start at once and run on by themselves.
    m_intake.resubscribe();
    if (m_state.socket().isConnected())
        performWebSocketReconnectSync();
}

// Reloads the stored messages, fetches the newest ones over REST, and only then asks the server
// over the socket to send the rest again. The guard is tested after each load and each pause, as
// the conversation may close during any of them.
QCoro::Task<> ConversationCatchUp::performWebSocketReconnectSync()
{
    const LifetimeGuard self(this);
    co_await m_loader.loadLocalMessages();
    if (!self || !m_state.alive())
        co_return;
    co_await QCoro::sleepFor(DelayScale::scaled(kResyncPause));
    if (!self || !m_state.alive())
        co_return;
    co_await syncLatestMessages();
    if (!self || !m_state.alive())
        co_return;
    co_await QCoro::sleepFor(DelayScale::scaled(kResyncSecondPause));
    if (!self || !m_state.alive())
        co_return;
    // Nothing from here on suspends, so the check above covers all three calls.
    requestWebSocketCompleteSync();
    m_state.socket().refreshDeviceStatus();
    // What other writers stored is in the shared document already; only the
    // file states need a look.
    m_loader.forceRefreshFileStates();
}

// Differs from requestOfflineMessageSync in giving no "since" time: the amount is bounded by the
// limits alone. It also asks for a sync of all conversations.
void ConversationCatchUp::requestWebSocketCompleteSync()
{
    if (!m_state.alive() || !m_state.socket().isConnected())
        return;
    const QString stamp = localNow(m_state.now());
    // Without a target only the conversation's own request is skipped; the two general ones below
    // are still sent.
    if (const QString targetId = requestTargetId(); !targetId.isEmpty()) {
        m_state.socket().emitEvent(
            m_state.target().isGroup ? QStringLiteral("sync_group_messages") : QStringLiteral("sync_private_messages"),
            QJsonObject { { m_state.target().isGroup ? "groupId" : "targetDeviceId", targetId }, { "limit", 100 },
                { "timestamp", stamp }, { "reason", "login_sync_reconnect" }, { "include_offline", true } });
    }
    m_state.socket().emitEvent(QStringLiteral("get_offline_messages"),
        QJsonObject { { "timestamp", stamp }, { "reason", "login_sync_reconnect" }, { "include_files", true },
            { "include_deleted", false }, { "limit", 200 } });
    m_state.socket().emitEvent(QStringLiteral("force_sync_all_conversations"),
        QJsonObject { { "timestamp", stamp }, { "reason", "login_sync_reconnect" }, { "sync_limit", 100 } });
}
