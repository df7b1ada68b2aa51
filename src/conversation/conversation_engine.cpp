// The conversation engine's own part: its construction from the services,
// the order of its start, the connection it follows, the poll for what the
// share sender stored, dispose(), and the seams for sending and downloads.
#include "conversation/conversation_engine.h"

#include "config/app_settings.h"
#include "config/delay_scale.h"
#include "realtime/websocket_service.h"
#include "storage/local_storage_service.h"
#include "storage/message_record.h"
#include "storage/preferences_store.h"
#include "utils/iso_time.h"
#include "utils/json_id.h"
#include "utils/lifetime_guard.h"

#include <QCoroSignal>

using namespace std::chrono_literals;
using MessageRecordKeys::kFileUrl;
using MessageRecordKeys::kId;
using MessageRecordKeys::kIsMe;

namespace {
constexpr auto kDeferredStart = 500ms;
constexpr auto kSharePoll = 2s;
constexpr qreal kFollowDistance = 150;
constexpr qint64 kShareMarkerSeconds = 5;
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
    , m_serverRoot(std::move(services.serverRoot))
    , m_clock(std::move(services.clock))
    , m_model(m_serverRoot)
    , m_catchUp(*this, std::move(services.chat))
{
    connect(&m_sharePollTimer, &QTimer::timeout, this, &ConversationEngine::checkForNewSharedFiles);
    m_deferredStart.setSingleShot(true);
    connect(&m_deferredStart, &QTimer::timeout, this, [this] {
        if (!alive())
            return;
        m_intake.subscribeToChatMessages();
        m_catchUp.syncLatestMessages();
        m_catchUp.startConnectionHealthCheck();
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

void ConversationEngine::releaseDocumentRead()
{
    if (std::exchange(m_documentReadHeld, false))
        emit documentReadReleased();
}

void ConversationEngine::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    // A load that waits for the release ends.
    releaseDocumentRead();
    m_intake.stop();
    m_connectionSubscription.cancel();
    m_catchUp.stop();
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

bool ConversationEngine::followsTheEnd() const
{
    return !m_listLaidOut || m_distanceToEnd <= kFollowDistance;
}

void ConversationEngine::loadMoreHistory()
{
    m_catchUp.loadMoreHistoryTask();
}

void ConversationEngine::forceClearDuplicationRecords()
{
    m_intake.forceClearDuplicationRecords();
}

void ConversationEngine::recordProcessedId(const QString &id)
{
    m_intake.markProcessed(id);
}

void ConversationEngine::onConnectionState(ConnectionState state)
{
    if (!alive())
        return;
    const bool connected = state == ConnectionState::connected;
    if (!m_wasConnected && connected)
        m_catchUp.handleWebSocketReconnected();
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
    const LifetimeGuard self(this);
    [](LifetimeGuard<ConversationEngine> engine) -> QCoro::Task<> {
        co_await engine->loadLocalMessages();
        if (!engine || !engine->alive())
            co_return;
        engine->m_preferences.remove(QStringLiteral("last_shared_file_time"));
        engine->m_preferences.remove(QStringLiteral("last_shared_file_group"));
    }(self);
}

QCoro::Task<std::shared_ptr<ConversationDocument>> ConversationEngine::openDocument()
{
    // While a view draws the newest records first, every read of the whole
    // waits for it: the catch-up's and the live intake's as well as the loader's.
    if (m_documentReadHeld) {
        const LifetimeGuard self(this);
        co_await qCoro(this, &ConversationEngine::documentReadReleased);
        if (!self || !alive())
            co_return std::shared_ptr<ConversationDocument>();
    }
    co_return co_await m_storage.openConversation(m_target.id);
}

std::optional<QString> ConversationEngine::ownDeviceId() const
{
    return MessageRecord::ownDeviceId(m_preferences);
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
    m_intake.dropPending(serverId);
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
    if (m_document)
        return m_document->update(id, changes);
    if (!alive())
        return false;
    // The list is being read: the change waits for it (shown at once when the record is).
    m_model.updateNewest(id, changes);
    m_updatesWhileReading.append({ id, changes });
    return true;
}
