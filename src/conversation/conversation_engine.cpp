#include "conversation/conversation_engine.h"

#include "config/app_settings.h"
#include "config/delay_scale.h"
#include "l10n/l10n.h"
#include "realtime/websocket_service.h"
#include "storage/local_storage_service.h"
#include "storage/message_list_codec.h"
#include "storage/message_record.h"
#include "storage/preferences_store.h"
#include "utils/iso_time.h"
#include "utils/json_id.h"
#include "utils/parallel_chunks.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QMutex>
#include <QPointer>
#include <QRegularExpression>
#include <QtConcurrent>

#include <QCoroFuture>
#include <QCoroTimer>

#include <algorithm>
#include <mutex>

using namespace std::chrono_literals;

namespace {
constexpr auto kBatchDelay = 50ms;
constexpr auto kDeferredStart = 500ms;
constexpr auto kSharePoll = 2s;
constexpr auto kHealthCheck = 120s;
constexpr auto kReconnectPause = 1s;
constexpr auto kResyncPause = 500ms;
constexpr auto kResyncSecondPause = 1s;
constexpr auto kFirstScrollDelay = 100ms;
constexpr qint64 kSilenceMinutes = 5;
constexpr qint64 kShareMarkerSeconds = 5;
constexpr qreal kFollowDistance = 150;
constexpr int kUrlCacheSize = 100;
constexpr int kLatestLimit = 200;
constexpr int kRefreshLimit = 100;
constexpr int kHistoryLimit = 100;

const QLatin1String kId("id");
const QLatin1String kFileUrl("fileUrl");
const QLatin1String kFileName("fileName");
const QLatin1String kFileType("fileType");
const QLatin1String kFilePath("filePath");
const QLatin1String kLocalFilePath("localFilePath");
const QLatin1String kIsMe("isMe");

QString idOf(const QJsonObject &record)
{
    return JsonId::text(record.value(kId));
}

// A list, confirmation or status item's key: at the top level (the generic
// "message" event), else under "data" (the dedicated socket events).
QJsonValue itemValue(const QJsonObject &item, QLatin1String key)
{
    const QJsonValue top = item.value(key);
    if (!top.isUndefined() && !top.isNull())
        return top;
    return item.value(QLatin1String("data")).toObject().value(key);
}

QList<QJsonObject> objectsOf(const QJsonValue &list)
{
    QList<QJsonObject> objects;
    const QJsonArray array = list.toArray();
    objects.reserve(array.size());
    for (const QJsonValue &entry : array) {
        if (entry.isObject())
            objects.append(entry.toObject());
    }
    return objects;
}

bool hasValue(const QJsonObject &record, QLatin1String key)
{
    const QJsonValue value = record.value(key);
    return !value.isUndefined() && !value.isNull();
}

QString localNow(const QDateTime &now)
{
    return IsoTime::toLocalString(now);
}
} // namespace

ConversationTarget ConversationTarget::fromRecord(const QVariantMap &conversation)
{
    ConversationTarget target;
    target.id = conversation.value(QStringLiteral("id")).toString();
    target.isGroup = conversation.value(QStringLiteral("type")).toString() == QLatin1String("group");
    const QJsonObject group = QJsonObject::fromVariantMap(conversation.value(QStringLiteral("groupData")).toMap());
    const QJsonObject device = QJsonObject::fromVariantMap(conversation.value(QStringLiteral("deviceData")).toMap());
    target.groupId = JsonId::text(group.value(kId));
    target.peerId = JsonId::text(device.value(kId));
    return target;
}

ConversationEngine::Services ConversationEngine::applicationServices()
{
    const AppSettings &settings = AppSettings::instance();
    return Services { LocalStorageService::instance(), WebSocketService::instance(),
        WebSocketManager::instance().onConnectionStateChanged(), PreferencesStore::instance(),
        ChatService(settings.apiBase()), settings.serverRoot(), systemClock() };
}

ConversationEngine::ConversationEngine(ConversationTarget target, Services services, QObject *parent)
    : QObject(parent)
    , m_target(std::move(target))
    , m_storage(services.storage)
    , m_socket(services.socket)
    , m_connectionStates(services.connectionStates)
    , m_preferences(services.preferences)
    , m_chat(std::make_shared<ChatService>(std::move(services.chat)))
    , m_serverRoot(std::move(services.serverRoot))
    , m_clock(std::move(services.clock))
    , m_model(m_serverRoot)
    , m_urlPathCache(kUrlCacheSize)
{
    m_batchTimer.setSingleShot(true);
    connect(&m_batchTimer, &QTimer::timeout, this, &ConversationEngine::processPendingMessages);
    connect(&m_healthTimer, &QTimer::timeout, this, &ConversationEngine::checkWebSocketHealth);
    connect(&m_sharePollTimer, &QTimer::timeout, this, &ConversationEngine::checkForNewSharedFiles);
    m_deferredStart.setSingleShot(true);
    connect(&m_deferredStart, &QTimer::timeout, this, [this] {
        if (!alive())
            return;
        subscribeToChatMessages();
        syncLatestMessages();
        startConnectionHealthCheck();
    });
}

ConversationEngine::~ConversationEngine()
{
    dispose();
}

void ConversationEngine::start()
{
    if (m_started || m_disposed)
        return;
    m_started = true;
    m_connectionSubscription
        = m_connectionStates.listen(this, [this](const ConnectionState &state) { onConnectionState(state); });
    loadLocalMessages();
    m_sharePollTimer.start(DelayScale::scaled(kSharePoll));
    m_deferredStart.start(DelayScale::scaled(kDeferredStart));
}

void ConversationEngine::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    m_chatSubscription.cancel();
    m_connectionSubscription.cancel();
    m_batchTimer.stop();
    m_healthTimer.stop();
    m_sharePollTimer.stop();
    m_deferredStart.stop();
    if (m_document)
        disconnect(m_document.get(), nullptr, this, nullptr);
}

void ConversationEngine::setScrollState(bool laidOut, qreal distanceToEnd)
{
    m_listLaidOut = laidOut;
    m_distanceToEnd = distanceToEnd;
}

QString ConversationEngine::requestTargetId() const
{
    return m_target.isGroup ? m_target.groupId : m_target.peerId;
}

QCoro::Task<RestResult<MessageListResponse>> ConversationEngine::fetchLatest(int limit, std::optional<QString> before)
{
    // The client outlives this engine while its request runs.
    const std::shared_ptr<ChatService> chat = m_chat;
    const QString targetId = requestTargetId();
    if (m_target.isGroup)
        co_return co_await chat->getGroupMessages(targetId, limit, std::move(before));
    co_return co_await chat->getPrivateMessages(limit, targetId, std::move(before));
}

void ConversationEngine::markProcessed(const QString &id)
{
    m_processedMessageIds.insert(id);
    m_messageIdTimestamps.insert(id, now());
}

void ConversationEngine::recordProcessedId(const QString &id)
{
    markProcessed(id);
}

// --- Local store ----------------------------------------------------------------------

QString ConversationEngine::cacheDirectory() const
{
    return m_storage.getPermanentStoragePath() + QStringLiteral("/files_cache");
}

namespace {
// What a load changes: per record the keys to set, and the URL cache's seeds.
struct LoadRepairs
{
    QList<std::pair<QString, QJsonObject>> changes;
    QList<std::pair<QString, QString>> cachedFiles; // completed file URL, local path
};

// Whether a stored line may need a repair at all: only a record in the
// backend's form or one with a file does. Their keys are looked for in the
// line's bytes, so that the plain text records are never decoded; a line
// with a \u escape (which could spell a key) is always read.
bool mayNeedRepair(const QByteArray &line)
{
    for (const char *marker : { "\"file", "\"createdAt\"", "\"content\"", "\\u" }) {
        if (line.contains(marker))
            return true;
    }
    return false;
}

// Reads a snapshot of the list (on workers): converts records stored in the
// backend's form, points a file record whose file is gone at its copy in the
// cache, and finds the files sent from this device.
LoadRepairs planLoadRepairs(const ConversationDocument::Lines &lines, const std::optional<QString> &ownId,
    const QString &cache, const QDateTime &now, const QUrl &serverRoot)
{
    const QDir cacheDir(cache);
    std::once_flag listed;
    QStringList cacheFiles; // listed once, when first needed
    QMutex resultLock;
    LoadRepairs repairs;
    forEachChunk(lines.size(), QThreadPool::globalInstance(), [&](qsizetype from, qsizetype to) {
        LoadRepairs found;
        for (qsizetype row = from; row < to; ++row) {
            if (!mayNeedRepair(lines.at(row)))
                continue;
            QJsonObject record = MessageListCodec::decodeMessage(lines.at(row));
            const QString id = idOf(record);
            if (id.isEmpty())
                continue;
            QJsonObject change;
            if (MessageRecord::isBackendForm(record)) {
                // The start-up catch-up stores server records as they came; they
                // become the conversation's own form, keeping their other keys.
                if (std::optional<QJsonObject> converted = MessageRecord::fromServer(record, ownId, now)) {
                    change = *converted;
                    change.insert(QLatin1String("content"), QJsonValue());
                    change.insert(QLatin1String("createdAt"), QJsonValue());
                    for (auto it = converted->constBegin(); it != converted->constEnd(); ++it)
                        record.insert(it.key(), it.value());
                }
            }
            const QJsonValue url = record.value(kFileUrl);
            const QString fileName = record.value(kFileName).toString();
            if (!hasValue(record, kFileType) && !url.isString() && fileName.isEmpty()) {
                if (!change.isEmpty())
                    found.changes.append({ id, change });
                continue;
            }
            QString filePath = record.value(kFilePath).toString();
            if (const QJsonValue local = record.value(kLocalFilePath);
                local.isString() && local.toString() != filePath) {
                filePath = local.toString();
                change.insert(kFilePath, filePath);
            }
            bool exists = !filePath.isEmpty() && QFileInfo::exists(filePath);
            if (!filePath.isEmpty() && !exists && !fileName.isEmpty()) {
                // Only a cache file that belongs to this message: its own name, or
                // the cache's "<base>_<digits><ext>" form of that name.
                const QString direct = cacheDir.filePath(fileName);
                const QFileInfo nameInfo(fileName);
                const QString base = nameInfo.completeBaseName();
                if (!fileName.contains(QLatin1Char('/')) && QFileInfo(direct).isFile()) {
                    change.insert(kFilePath, direct);
                    filePath = direct;
                    exists = true;
                } else if (!base.isEmpty() && cacheDir.exists()) {
                    std::call_once(listed, [&] { cacheFiles = cacheDir.entryList(QDir::Files, QDir::Name); });
                    const QString suffix
                        = nameInfo.suffix().isEmpty() ? QString() : QLatin1Char('.') + nameInfo.suffix();
                    const QRegularExpression cached(QLatin1Char('^') + QRegularExpression::escape(base)
                        + QStringLiteral("_\\d+") + QRegularExpression::escape(suffix) + QLatin1Char('$'));
                    for (const QString &candidate : std::as_const(cacheFiles)) {
                        if (cached.match(candidate).hasMatch()) {
                            filePath = cacheDir.filePath(candidate);
                            change.insert(kFilePath, filePath);
                            exists = true;
                            break;
                        }
                    }
                }
            }
            if (!change.isEmpty())
                found.changes.append({ id, change });
            if (record.value(QLatin1String("isLocalSent")).toBool() && url.isString() && exists)
                found.cachedFiles.append({ MessageRecord::completeFileUrl(url.toString(), serverRoot), filePath });
        }
        const QMutexLocker locker(&resultLock);
        repairs.changes.append(found.changes);
        repairs.cachedFiles.append(found.cachedFiles);
    });
    return repairs;
}
} // namespace

QCoro::Task<> ConversationEngine::loadLocalMessages()
{
    QPointer<ConversationEngine> self(this);
    const std::shared_ptr<ConversationDocument> document = co_await m_storage.openConversation(m_target.id);
    if (!self || !alive() || !document)
        co_return;
    if (!m_document) {
        m_document = document;
        connect(document.get(), &ConversationDocument::rowsInserted, this, &ConversationEngine::onDocumentRowsInserted);
        m_model.setDocument(document);
        emit documentOpened();
    }
    // Every stored id is known through the document's index; the set keeps
    // only what the catch-up passes recorded beyond it.
    m_knownMessageIds.clear();

    // The records are read on workers; the changes are applied here by id, so
    // whatever changed the list meanwhile stays.
    QFuture<LoadRepairs> planning = QtConcurrent::run(planLoadRepairs, document->lines(),
        MessageRecord::ownDeviceId(m_preferences), cacheDirectory(), now(), m_serverRoot);
    const LoadRepairs repairs = co_await planning;
    if (!self || !alive())
        co_return;
    bool changed = false;
    for (const auto &[id, change] : repairs.changes)
        changed = document->update(id, change) || changed;
    for (const auto &[url, path] : repairs.cachedFiles)
        addToCache(url, path);

    if (!document->isEmpty() && !m_initialScrollDone) {
        QTimer::singleShot(DelayScale::scaled(kFirstScrollDelay), this, [this] {
            if (!alive() || m_initialScrollDone)
                return;
            m_initialScrollDone = true;
            emit initialScrollRequested();
        });
    }
    if (changed)
        co_await document->save();
}

QCoro::Task<> ConversationEngine::saveMessages()
{
    if (!m_document)
        co_return;
    const std::shared_ptr<ConversationDocument> document = m_document;
    co_await document->save();
}

void ConversationEngine::onDocumentRowsInserted(qsizetype first, qsizetype last)
{
    if (m_ownInsert || !alive())
        return;
    // Another writer (the start-up catch-up, the share sender) added rows:
    // they are shown at once; those in the backend's form are converted, and
    // received files offered for download, once the insert is over.
    bool queued = false;
    for (qsizetype row = first; row <= last; ++row) {
        const QString &id = m_document->idAt(row);
        if (id.isEmpty())
            continue;
        m_foreignIds.insert(id);
        queued = true;
    }
    if (queued)
        QTimer::singleShot(0, this, &ConversationEngine::convertForeignRecords);
}

void ConversationEngine::convertForeignRecords()
{
    if (!alive() || !m_document || m_foreignIds.isEmpty())
        return;
    const QSet<QString> ids = std::exchange(m_foreignIds, {});
    const std::optional<QString> ownId = MessageRecord::ownDeviceId(m_preferences);
    bool changed = false;
    QList<QJsonObject> downloads;
    for (const QString &id : ids) {
        const qsizetype row = m_document->rowOf(id);
        if (row < 0)
            continue;
        const QJsonObject record = m_document->at(row);
        if (MessageRecord::isBackendForm(record)) {
            if (std::optional<QJsonObject> converted = MessageRecord::fromServer(record, ownId, now())) {
                converted->insert(QLatin1String("content"), QJsonValue());
                converted->insert(QLatin1String("createdAt"), QJsonValue());
                changed = m_document->update(id, *converted) || changed;
            }
        }
        const QJsonObject &current = m_document->at(m_document->rowOf(id));
        if (current.value(kFileUrl).isString() && current.value(kIsMe) != QJsonValue(true))
            downloads.append(current);
    }
    requestAutoDownloads(downloads);
    if (changed)
        saveMessages();
}

QList<QJsonObject> ConversationEngine::insertOwnRecords(
    ConversationDocument &document, const QList<QJsonObject> &records)
{
    // The flag tells the document's change signal that the engine already
    // knows about these rows.
    m_ownInsert = true;
    const QList<QJsonObject> inserted = document.insertByTime(records);
    m_ownInsert = false;
    return inserted;
}

void ConversationEngine::requestAutoDownloads(const QList<QJsonObject> &records)
{
    for (const QJsonObject &record : records) {
        if (record.value(kFileUrl).isString() && record.value(kIsMe) != QJsonValue(true))
            emit autoDownloadRequested(record);
    }
}

void ConversationEngine::forceRefreshFileStates()
{
    if (!alive() || !m_document)
        return;
    for (qsizetype row = 0; row < m_document->size(); ++row) {
        // Only a line that names the key can hold a file record: the rest is not decoded.
        if (!m_document->lineAt(row).contains("\"fileUrl\""))
            continue;
        const QJsonObject record = m_document->at(row);
        const QJsonValue url = record.value(kFileUrl);
        if (!url.isString())
            continue;
        const std::optional<QString> path = getFromCache(MessageRecord::completeFileUrl(url.toString(), m_serverRoot));
        if (!path || !QFileInfo::exists(*path))
            continue;
        if (record.value(kLocalFilePath).toString() == *path
            && record.value(QLatin1String("downloadCompleted")).toBool())
            continue;
        m_document->update(idOf(record),
            QJsonObject { { kLocalFilePath, *path }, { QLatin1String("downloadCompleted"), true },
                { QLatin1String("downloadProgress"), QJsonValue() }, { QLatin1String("transferSpeed"), 0.0 },
                { QLatin1String("eta"), QJsonValue() } });
    }
}

void ConversationEngine::updateMessageFilePath(const QString &id, const QString &localPath)
{
    updateRecord(id,
        QJsonObject { { kLocalFilePath, localPath }, { kFilePath, localPath },
            { QLatin1String("downloadCompleted"), true }, { QLatin1String("downloadFailed"), false },
            { QLatin1String("downloadProgress"), QJsonValue() } });
}

void ConversationEngine::addToCache(const QString &fileUrl, const QString &localPath)
{
    m_urlPathCache.insert(fileUrl, new QString(localPath));
}

std::optional<QString> ConversationEngine::getFromCache(const QString &fileUrl)
{
    // A lookup counts as a use: it moves the entry to the most recent end.
    if (const QString *path = m_urlPathCache.object(fileUrl))
        return *path;
    return std::nullopt;
}

// --- Seams ------------------------------------------------------------------------------

bool ConversationEngine::appendOptimistic(const QJsonObject &record)
{
    if (!alive() || !m_document)
        return false;
    m_ownInsert = true;
    const bool added = m_document->append(record);
    m_ownInsert = false;
    if (added)
        saveMessages();
    return added;
}

bool ConversationEngine::settleOwnSend(const QString &localId, const QString &serverId, const QJsonObject &changes)
{
    recordProcessedId(serverId);
    if (!m_document || !m_document->contains(localId))
        return false;
    // An echo of this send that came before the reply: the optimistic record
    // stays (it holds the local file and its place) and the echo goes.
    m_pendingMessages.removeIf([&serverId](const QJsonObject &queued) { return idOf(queued) == serverId; });
    if (serverId != localId)
        m_document->remove(serverId);
    QJsonObject settled = changes;
    settled.insert(kId, serverId);
    const bool done = m_document->update(localId, settled);
    m_knownMessageIds.insert(serverId);
    return done;
}

bool ConversationEngine::updateRecord(const QString &id, const QJsonObject &changes)
{
    return m_document && m_document->update(id, changes);
}

// --- Catch-up -----------------------------------------------------------------------------

QCoro::Task<> ConversationEngine::syncLatestMessages()
{
    if (requestTargetId().isEmpty())
        co_return;
    QPointer<ConversationEngine> self(this);
    // The pass merges into the loaded list, never into one still being read.
    const std::shared_ptr<ConversationDocument> document = co_await m_storage.openConversation(m_target.id);
    if (!self || !alive() || !document)
        co_return;
    const std::optional<QString> ownId = MessageRecord::ownDeviceId(m_preferences);
    const bool firstSync = document->isEmpty() && m_knownMessageIds.isEmpty();

    RestResult<MessageListResponse> reply = co_await fetchLatest(kLatestLimit);
    if (!self || !alive() || !reply.ok())
        co_return;
    const QList<QJsonObject> fetched = objectsOf(reply.value().value(QLatin1String("messages")));
    const bool reinstall = firstSync && ownId
        && std::any_of(fetched.cbegin(), fetched.cend(),
            [&ownId](const QJsonObject &record) { return MessageRecord::isOwn(record, ownId); });

    QList<QJsonObject> converted;
    for (const QJsonObject &record : fetched) {
        if (!reinstall && MessageRecord::isOwn(record, ownId))
            continue;
        std::optional<QJsonObject> chatRecord = MessageRecord::fromServer(record, ownId, now());
        if (!chatRecord)
            co_return; // a record that cannot be read ends the pass
        converted.append(*chatRecord);
    }
    std::stable_sort(converted.begin(), converted.end(), [](const QJsonObject &a, const QJsonObject &b) {
        return MessageRecord::sortKey(a).value_or(0) < MessageRecord::sortKey(b).value_or(0);
    });

    QList<QJsonObject> batch;
    for (const QJsonObject &record : std::as_const(converted)) {
        QString id = idOf(record);
        if (id.isEmpty())
            id = QStringLiteral("null");
        if (m_knownMessageIds.contains(id) || document->contains(id) || m_processedMessageIds.contains(id))
            continue;
        markProcessed(id);
        m_knownMessageIds.insert(id);
        batch.append(record);
    }
    if (batch.isEmpty())
        co_return;
    const QList<QJsonObject> inserted = insertOwnRecords(*document, batch);
    requestAutoDownloads(inserted);
    co_await document->save();
}

QCoro::Task<> ConversationEngine::handleWebSocketReconnected()
{
    QPointer<ConversationEngine> self(this);
    co_await QCoro::sleepFor(DelayScale::scaled(kReconnectPause));
    if (!self || !alive())
        co_return;
    co_await performReconnectMessageSync();
}

QCoro::Task<> ConversationEngine::performReconnectMessageSync()
{
    QPointer<ConversationEngine> self(this);
    co_await loadLocalMessages();
    if (!self || !alive())
        co_return;
    co_await syncLatestMessages();
    if (!self || !alive())
        co_return;
    requestOfflineMessageSync();
    co_await forceRefreshCurrentConversation();
    if (!self || !alive())
        co_return;
    requestMissedMessages();
}

void ConversationEngine::requestOfflineMessageSync()
{
    if (!alive() || !m_socket.isConnected())
        return;
    const QDateTime since = m_lastDisconnectTime.value_or(now().addSecs(-3600));
    const QString stamp = localNow(now());
    m_socket.emitEvent(QStringLiteral("get_offline_messages"),
        QJsonObject { { "timestamp", stamp }, { "reason", "reconnect_sync" }, { "since", localNow(since) },
            { "include_files", true }, { "include_deleted", false }, { "limit", 200 } });
    const QString targetId = requestTargetId();
    if (targetId.isEmpty())
        return;
    QJsonObject request { { m_target.isGroup ? "groupId" : "targetDeviceId", targetId }, { "timestamp", stamp },
        { "reason", "reconnect_sync" }, { "since", localNow(since) }, { "limit", 100 }, { "include_offline", true } };
    m_socket.emitEvent(
        m_target.isGroup ? QStringLiteral("sync_group_messages") : QStringLiteral("sync_private_messages"), request);
}

QCoro::Task<> ConversationEngine::forceRefreshCurrentConversation()
{
    if (requestTargetId().isEmpty())
        co_return;
    QPointer<ConversationEngine> self(this);
    RestResult<MessageListResponse> reply = co_await fetchLatest(kRefreshLimit);
    if (!self || !alive() || !reply.ok() || !m_document)
        co_return;
    const QList<QJsonObject> fetched = objectsOf(reply.value().value(QLatin1String("messages")));
    if (fetched.isEmpty())
        co_return;
    const std::optional<QString> ownId = MessageRecord::ownDeviceId(m_preferences);
    const std::shared_ptr<ConversationDocument> document = m_document;
    QSet<QString> taken; // one record per id, also within the reply
    QList<QJsonObject> batch;
    for (const QJsonObject &record : fetched) {
        const QString id = idOf(record);
        if (id.isEmpty() || document->contains(id) || taken.contains(id))
            continue;
        if (ownId && JsonId::text(record.value(QLatin1String("sourceDeviceId"))) == *ownId)
            continue;
        std::optional<QJsonObject> converted
            = MessageRecord::fromServer(record, ownId, now(), MessageRecord::Source::ReconnectRefresh);
        if (!converted)
            co_return;
        taken.insert(id);
        batch.append(*converted);
    }
    if (batch.isEmpty())
        co_return;
    insertOwnRecords(*document, batch);
    co_await document->save();
}

void ConversationEngine::requestMissedMessages()
{
    if (!alive() || !m_socket.isConnected())
        return;
    const QString stamp = localNow(now());
    m_socket.emitEvent(QStringLiteral("get_recent_messages"),
        QJsonObject { { "conversationId", m_target.id }, { "limit", 50 }, { "timestamp", stamp },
            { "reason", "check_missed_messages" } });
    m_socket.emitEvent(QStringLiteral("force_sync_all_conversations"),
        QJsonObject { { "timestamp", stamp }, { "reason", "reconnect_check_missed" }, { "sync_limit", 50 } });
}

void ConversationEngine::loadMoreHistory()
{
    loadMoreHistoryTask();
}

QCoro::Task<> ConversationEngine::loadMoreHistoryTask()
{
    if (!alive() || m_isLoadingMore || !m_hasMoreHistory)
        co_return;
    m_isLoadingMore = true;
    emit isLoadingMoreChanged();
    QPointer<ConversationEngine> self(this);
    const auto finish = [this] {
        m_isLoadingMore = false;
        emit isLoadingMoreChanged();
    };
    const auto noMore = [this](const QString &text) {
        m_hasMoreHistory = false;
        emit hasMoreHistoryChanged();
        emit noticeRequested(QStringLiteral("warning"), text, 1000, false);
    };
    const auto failed = [this] {
        emit noticeRequested(
            QStringLiteral("error"), L10n::instance().texts()->loadHistoryMessagesFailed(), 2000, true);
    };

    const std::shared_ptr<ConversationDocument> document = m_document;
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
    const QString before = MessageRecord::normalizeTimestamp(oldest.toString(), now());

    RestResult<MessageListResponse> reply = co_await fetchLatest(kHistoryLimit, before);
    if (!self || !alive())
        co_return;
    if (!reply.ok()) {
        failed();
        finish();
        co_return;
    }
    const QList<QJsonObject> page = objectsOf(reply.value().value(QLatin1String("messages")));
    if (page.isEmpty()) {
        noMore(L10n::instance().texts()->noMoreHistoryMessages());
        finish();
        co_return;
    }
    const std::optional<QString> ownId = MessageRecord::ownDeviceId(m_preferences);
    QList<QJsonObject> batch;
    QSet<QString> pageIds;
    for (const QJsonObject &record : page) {
        if (MessageRecord::isOwn(record, ownId))
            continue;
        std::optional<QJsonObject> converted = MessageRecord::fromServer(record, ownId, now());
        if (!converted) {
            failed();
            finish();
            co_return;
        }
        QString id = idOf(*converted);
        if (id.isEmpty())
            id = QStringLiteral("null");
        if (m_knownMessageIds.contains(id) || document->contains(id) || pageIds.contains(id))
            continue;
        pageIds.insert(id);
        batch.append(*converted);
    }
    for (const QString &id : std::as_const(pageIds))
        m_knownMessageIds.insert(id);
    if (batch.isEmpty()) {
        noMore(L10n::instance().texts()->noMoreHistoryMessages());
    } else {
        insertOwnRecords(*document, batch);
        emit noticeRequested(
            QStringLiteral("success"), L10n::instance().texts()->loadedHistoryMessages(batch.size()), 1000, false);
    }
    finish();
}

void ConversationEngine::startConnectionHealthCheck()
{
    m_healthTimer.start(DelayScale::scaled(kHealthCheck));
}

void ConversationEngine::checkWebSocketHealth()
{
    if (!alive())
        return;
    if (m_lastMessageReceivedTime) {
        if (m_lastMessageReceivedTime->secsTo(now()) / 60 < kSilenceMinutes) {
            m_connectionStale = false;
        } else {
            m_connectionStale = true;
            attemptWebSocketRecovery();
        }
    }
    if (m_socket.isConnected() && m_connectionStale) {
        m_connectionStale = false;
        performWebSocketReconnectSync();
    }
}

void ConversationEngine::attemptWebSocketRecovery()
{
    m_chatSubscription.cancel();
    subscribeToChatMessages();
    if (m_socket.isConnected())
        performWebSocketReconnectSync();
}

QCoro::Task<> ConversationEngine::performWebSocketReconnectSync()
{
    QPointer<ConversationEngine> self(this);
    co_await loadLocalMessages();
    if (!self || !alive())
        co_return;
    co_await QCoro::sleepFor(DelayScale::scaled(kResyncPause));
    if (!self || !alive())
        co_return;
    co_await syncLatestMessages();
    if (!self || !alive())
        co_return;
    co_await QCoro::sleepFor(DelayScale::scaled(kResyncSecondPause));
    if (!self || !alive())
        co_return;
    requestWebSocketCompleteSync();
    m_socket.refreshDeviceStatus();
    // What other writers stored is in the shared document already; only the
    // file states need a look.
    forceRefreshFileStates();
}

void ConversationEngine::requestWebSocketCompleteSync()
{
    if (!alive() || !m_socket.isConnected())
        return;
    const QString stamp = localNow(now());
    if (const QString targetId = requestTargetId(); !targetId.isEmpty()) {
        m_socket.emitEvent(
            m_target.isGroup ? QStringLiteral("sync_group_messages") : QStringLiteral("sync_private_messages"),
            QJsonObject { { m_target.isGroup ? "groupId" : "targetDeviceId", targetId }, { "limit", 100 },
                { "timestamp", stamp }, { "reason", "login_sync_reconnect" }, { "include_offline", true } });
    }
    m_socket.emitEvent(QStringLiteral("get_offline_messages"),
        QJsonObject { { "timestamp", stamp }, { "reason", "login_sync_reconnect" }, { "include_files", true },
            { "include_deleted", false }, { "limit", 200 } });
    m_socket.emitEvent(QStringLiteral("force_sync_all_conversations"),
        QJsonObject { { "timestamp", stamp }, { "reason", "login_sync_reconnect" }, { "sync_limit", 100 } });
}

void ConversationEngine::onConnectionState(ConnectionState state)
{
    if (!alive())
        return;
    const bool connected = state == ConnectionState::connected;
    if (!m_wasConnected && connected)
        handleWebSocketReconnected();
    else if (m_wasConnected && !connected)
        m_lastDisconnectTime = now();
    if (m_wasConnected != connected) {
        m_wasConnected = connected;
        emit connectedChanged();
    }
}

void ConversationEngine::checkForNewSharedFiles()
{
    if (!alive())
        return;
    const std::optional<QString> time = m_preferences.getString(QStringLiteral("last_shared_file_time"));
    const std::optional<QString> group = m_preferences.getString(QStringLiteral("last_shared_file_group"));
    if (!time || !group || !m_target.isGroup || m_target.groupId != *group)
        return;
    const std::optional<QDateTime> stored = IsoTime::parse(*time);
    if (!stored || stored->secsTo(now()) >= kShareMarkerSeconds)
        return;
    // The share sender wrote into the shared document, so the records are
    // shown already; the reload repairs and converts what it added.
    QPointer<ConversationEngine> self(this);
    [](QPointer<ConversationEngine> engine) -> QCoro::Task<> {
        co_await engine->loadLocalMessages();
        if (!engine || !engine->alive())
            co_return;
        engine->m_preferences.remove(QStringLiteral("last_shared_file_time"));
        engine->m_preferences.remove(QStringLiteral("last_shared_file_group"));
    }(self);
}

// --- Live messages ---------------------------------------------------------------------------

void ConversationEngine::subscribeToChatMessages()
{
    m_chatSubscription
        = m_socket.onChatMessage().listen(this, [this](const QJsonObject &item) { handleChatItem(item); });
}

void ConversationEngine::handleChatItem(const QJsonObject &item)
{
    if (!alive())
        return;
    const QString type = item.value(QLatin1String("type")).toString();
    if (type == QLatin1String("new_private_message"))
        handleIncomingMessage(item, false);
    else if (type == QLatin1String("new_group_message"))
        handleIncomingMessage(item, true);
    else if (type == QLatin1String("recent_messages") || type == QLatin1String("offline_messages")
        || type == QLatin1String("group_messages_synced") || type == QLatin1String("private_messages_synced")
        || type == QLatin1String("sync_group_messages_response")
        || type == QLatin1String("sync_private_messages_response"))
        handleMessageList(item);
    else if (type == QLatin1String("message_sent_confirmation")
        || type == QLatin1String("group_message_sent_confirmation"))
        handleMessageSentConfirmation(item);
    else if (type == QLatin1String("message_status_updated"))
        handleMessageStatusUpdate(item);
}

void ConversationEngine::handleIncomingMessage(const QJsonObject &item, bool isGroup)
{
    const QJsonValue messageValue = item.value(QLatin1String("message"));
    if (!messageValue.isObject())
        return;
    const QJsonObject message = messageValue.toObject();
    m_lastMessageReceivedTime = now();
    // A backend may number its messages: the id is taken in its text form,
    // as the catch-up and every other reader take it.
    const QString id = idOf(message);
    if (id.isEmpty() || m_processedMessageIds.contains(id))
        return;
    markProcessed(id);
    if (!isMessageForCurrentConversation(message, isGroup))
        return;
    addMessageToChat(message);
}

bool ConversationEngine::isMessageForCurrentConversation(const QJsonObject &message, bool isGroup) const
{
    if (isGroup)
        return m_target.isGroup && !m_target.groupId.isEmpty()
            && JsonId::text(message.value(QLatin1String("groupId"))) == m_target.groupId;
    if (m_target.isGroup || m_target.peerId.isEmpty())
        return false;
    return JsonId::text(message.value(QLatin1String("sourceDeviceId"))) == m_target.peerId
        || JsonId::text(message.value(QLatin1String("targetDeviceId"))) == m_target.peerId;
}

void ConversationEngine::addMessageToChat(const QJsonObject &message)
{
    const QString id = idOf(message);
    if (id.isEmpty())
        return;
    // Already listed, or already waiting for the batch: acknowledged, not added twice.
    const bool listed = (m_document && m_document->contains(id))
        || std::any_of(m_pendingMessages.cbegin(), m_pendingMessages.cend(),
            [&id](const QJsonObject &queued) { return idOf(queued) == id; });
    if (!listed) {
        std::optional<QJsonObject> record
            = MessageRecord::fromServer(message, MessageRecord::ownDeviceId(m_preferences), now());
        if (!record)
            return; // not shown, so not acknowledged: a catch-up pass can still bring it
        m_pendingMessages.append(*record);
        scheduleBatchUpdate();
    }
    m_socket.sendMessageReceived(id);
}

void ConversationEngine::scheduleBatchUpdate()
{
    m_batchTimer.start(DelayScale::scaled(kBatchDelay));
}

void ConversationEngine::processPendingMessages()
{
    if (m_pendingMessages.isEmpty() || !alive())
        return;
    if (!m_document) {
        // The list is still being read: the batch waits for it.
        scheduleBatchUpdate();
        return;
    }
    const bool follow = !m_listLaidOut || m_distanceToEnd <= kFollowDistance;
    const QList<QJsonObject> taken = std::exchange(m_pendingMessages, {});
    const QList<QJsonObject> inserted = insertOwnRecords(*m_document, taken);
    requestAutoDownloads(inserted);
    saveMessages();
    emit liveBatchMerged(int(inserted.size()));
    if (follow && m_listLaidOut)
        emit jumpToEndRequested();
}

void ConversationEngine::handleMessageList(const QJsonObject &item)
{
    const QJsonValue messages = itemValue(item, QLatin1String("messages"));
    if (!messages.isArray() || messages.toArray().isEmpty())
        return;
    processSyncedMessages(objectsOf(messages), item.value(QLatin1String("type")).toString());
}

QCoro::Task<> ConversationEngine::processSyncedMessages(QList<QJsonObject> serverRecords, QString type)
{
    Q_UNUSED(type)
    QPointer<ConversationEngine> self(this);
    const std::shared_ptr<ConversationDocument> document = co_await m_storage.openConversation(m_target.id);
    if (!self || !alive() || !document)
        co_return;
    const std::optional<QString> ownId = MessageRecord::ownDeviceId(m_preferences);
    const bool reinstall = document->isEmpty() && m_knownMessageIds.isEmpty() && ownId
        && std::any_of(serverRecords.cbegin(), serverRecords.cend(),
            [&ownId](const QJsonObject &record) { return MessageRecord::isOwn(record, ownId); });
    QList<QJsonObject> batch;
    for (const QJsonObject &record : std::as_const(serverRecords)) {
        const QString id = idOf(record);
        if (id.isEmpty())
            continue;
        if (!reinstall && MessageRecord::isOwn(record, ownId))
            continue;
        if (m_knownMessageIds.contains(id) || document->contains(id))
            continue;
        std::optional<QJsonObject> converted = MessageRecord::fromServer(record, ownId, now());
        if (!converted)
            co_return;
        batch.append(*converted);
        m_knownMessageIds.insert(id);
    }
    if (batch.isEmpty())
        co_return;
    const QList<QJsonObject> inserted = insertOwnRecords(*document, batch);
    requestAutoDownloads(inserted);
    co_await document->save();
}

void ConversationEngine::handleMessageSentConfirmation(const QJsonObject &item)
{
    const QString id = JsonId::text(itemValue(item, QLatin1String("messageId")));
    if (!id.isEmpty())
        updateRecord(id, QJsonObject { { "status", "sent" } });
}

void ConversationEngine::handleMessageStatusUpdate(const QJsonObject &item)
{
    const QString id = JsonId::text(itemValue(item, QLatin1String("messageId")));
    const QJsonValue status = itemValue(item, QLatin1String("status"));
    if (!id.isEmpty() && status.isString())
        updateRecord(id, QJsonObject { { "status", status } });
}

void ConversationEngine::forceClearDuplicationRecords()
{
    if (!alive())
        return;
    m_processedMessageIds.clear();
    m_messageIdTimestamps.clear();
    m_chatSubscription.cancel();
    subscribeToChatMessages();
}

ConversationEngine::DuplicationState ConversationEngine::debugDuplicationState() const
{
    DuplicationState state;
    const QDateTime current = now();
    for (const QDateTime &recorded : m_messageIdTimestamps) {
        const qint64 seconds = recorded.secsTo(current);
        state.recentIds += seconds < 10 * 60;
        state.oldIds += seconds >= 3 * 3600;
    }
    if (m_lastMessageReceivedTime)
        state.secondsSinceLastMessage = m_lastMessageReceivedTime->secsTo(current);
    return state;
}
