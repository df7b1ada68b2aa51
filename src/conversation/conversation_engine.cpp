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
#include "utils/lifetime_guard.h"

using namespace std::chrono_literals;
using MessageRecordKeys::kId;

namespace {
constexpr auto kDeferredStart = 500ms;
constexpr auto kSharePoll = 2s;
// With a poll every 2 s, a fresh marker meets at least two polls before it reaches this age, as
// long as the delays are not scaled.
constexpr qint64 kShareMarkerSeconds = 5;
} // namespace

ConversationEngine::Services ConversationEngine::applicationServices()
{
    const AppSettings &settings = AppSettings::instance();
    return Services { LocalStorageService::instance(), WebSocketService::instance(),
        WebSocketManager::instance().onConnectionStateChanged(), PreferencesStore::instance(),
        ChatService(settings.apiBase()), settings.serverRoot(), systemClock() };
}

// Only wires the parts together; nothing is loaded or subscribed until start(). The services come
// by value so that the server root, the clock and the chat service can be moved out, while
// storage, socket, preferences and connection states are shared.
ConversationEngine::ConversationEngine(ConversationTarget target, Services services, QObject *parent)
    : QObject(parent)
    , m_state(std::move(target), services.storage, services.socket, services.preferences,
          std::move(services.serverRoot), std::move(services.clock))
    , m_connectionStates(services.connectionStates)
    , m_preferences(services.preferences)
    , m_catchUp(m_state, m_loader, m_intake, std::move(services.chat))
{
    // What the parts tell the view.
    connect(&m_state, &ConversationState::documentOpened, this, &ConversationEngine::documentOpened);
    connect(&m_state, &ConversationState::newestRecordsShown, this, &ConversationEngine::newestRecordsShown);
    connect(&m_state, &ConversationState::autoDownloadRequested, this, &ConversationEngine::autoDownloadRequested);
    connect(&m_state, &ConversationState::jumpToEndRequested, this, &ConversationEngine::jumpToEndRequested);
    connect(&m_state, &ConversationState::initialScrollRequested, this, &ConversationEngine::initialScrollRequested);
    connect(&m_state, &ConversationState::noticeRequested, this, &ConversationEngine::noticeRequested);
    connect(&m_state, &ConversationState::liveBatchMerged, this, &ConversationEngine::liveBatchMerged);
    connect(&m_state, &ConversationState::isLoadingMoreChanged, this, &ConversationEngine::isLoadingMoreChanged);
    connect(&m_state, &ConversationState::hasMoreHistoryChanged, this, &ConversationEngine::hasMoreHistoryChanged);

    connect(&m_sharePollTimer, &QTimer::timeout, this, &ConversationEngine::checkForNewSharedFiles);
    m_deferredStart.setSingleShot(true);
    // The engine may have been disposed of during the delay. Subscribing comes before the
    // catch-up, so messages that arrive while it runs are received too.
    connect(&m_deferredStart, &QTimer::timeout, this, [this] {
        if (!m_state.alive())
            return;
        m_intake.subscribeToChatMessages();
        m_catchUp.syncLatestMessages();
        m_catchUp.startConnectionHealthCheck();
    });
}

ConversationEngine::~ConversationEngine()
{
    // Does nothing when the owner has called dispose() already.
    dispose();
}

void ConversationEngine::start()
{
    // m_started is not reset, so an engine starts once, and not at all after dispose().
    if (m_started || !m_state.alive())
        return;
    m_started = true;
    m_connectionSubscription
        = m_connectionStates.listen(this, [this](const ConnectionState &state) { onConnectionState(state); });
    // Not awaited: the load may still be under way when the two timers are started.
    loadLocalMessages();
    m_sharePollTimer.start(DelayScale::scaled(kSharePoll));
    m_deferredStart.start(DelayScale::scaled(kDeferredStart));
}

void ConversationEngine::dispose()
{
    if (!m_state.alive())
        return;
    // Comes first: from here alive() is false, so a callback set off by the steps below returns at
    // its own check, and a second dispose() ends above.
    m_state.dispose();
    m_intake.stop();
    m_connectionSubscription.cancel();
    m_catchUp.stop();
    m_sharePollTimer.stop();
    m_deferredStart.stop();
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
    if (!m_state.alive())
        return;
    // Every state other than `connected` counts as disconnected, and only a change between the two
    // acts. Going from one unconnected state to another therefore triggers neither a catch-up nor
    // a signal.
    const bool connected = state == ConnectionState::connected;
    if (!m_wasConnected && connected)
        m_catchUp.handleWebSocketReconnected();
    else if (m_wasConnected && !connected)
        m_state.noteDisconnected();
    if (m_wasConnected != connected) {
        // Stored before the signal, so a repeated report of the same state emits nothing.
        m_wasConnected = connected;
        emit connectedChanged();
    }
}

void ConversationEngine::checkForNewSharedFiles()
{
    if (!m_state.alive())
        return;
    const std::optional<QString> time = m_preferences.getString(QStringLiteral("last_shared_file_time"));
    const std::optional<QString> group = m_preferences.getString(QStringLiteral("last_shared_file_group"));
    // Both markers must be present and name this very group; a conversation that is not a group
    // never matches.
    if (!time || !group || !target().isGroup || target().groupId != *group)
        return;
    const std::optional<QDateTime> stored = IsoTime::parse(*time);
    // The age is in whole seconds: 4 still passes, 5 does not. A time that cannot be parsed is
    // ignored as well.
    if (!stored || stored->secsTo(m_state.now()) >= kShareMarkerSeconds)
        return;
    // The share sender wrote into the shared document, so the records are
    // shown already; the reload repairs and converts what it added.
    const LifetimeGuard self(this);
    // The guard is passed as an argument, which the coroutine frame keeps. A capture would live in
    // the temporary lambda and be gone after the first suspension.
    [](LifetimeGuard<ConversationEngine> engine) -> QCoro::Task<> {
        co_await engine->loadLocalMessages();
        if (!engine || engine->isDisposed())
            co_return;
        // Removed only after the reload, so the next poll does not start another; when the engine
        // closes in between, the markers stay.
        engine->m_preferences.remove(QStringLiteral("last_shared_file_time"));
        engine->m_preferences.remove(QStringLiteral("last_shared_file_group"));
    }(self);
}

// --- Seams ------------------------------------------------------------------------------

bool ConversationEngine::appendOptimistic(const QJsonObject &record)
{
    if (!m_state.alive())
        return false;
    const bool added = m_state.appendOwnRecord(record);
    // Saved only when the record was really added; a refused one leaves the document as it was.
    if (added)
        saveMessages();
    return added;
}

bool ConversationEngine::settleOwnSend(const QString &localId, const QString &serverId, const QJsonObject &changes)
{
    // Recorded before the document is checked, so the server's id is known as processed even when
    // the optimistic record has gone.
    recordProcessedId(serverId);
    const std::shared_ptr<ConversationDocument> &document = m_state.document();
    if (!document || !document->contains(localId))
        return false;
    // An echo of this send that came before the reply: the optimistic record
    // stays (it holds the local file and its place) and the echo goes.
    m_intake.dropPending(serverId);
    // With equal ids this would remove the optimistic record itself. Otherwise the echo has to go
    // before the update below, or two records would carry the same id.
    if (serverId != localId)
        document->remove(serverId);
    QJsonObject settled = changes;
    // Inserted last, so it replaces any id in `changes`; the update finds the record by its local
    // id and leaves it under the server's.
    settled.insert(kId, serverId);
    const bool done = document->update(localId, settled);
    m_state.addKnownId(serverId);
    return done;
}
