/*
 * Turns the current group into the record for the conversation screen and fetches latest messages
 * in the background. setApp hands over the providers and services; from then on a change of the
 * group provider runs rebuild, and, when the services are complete, events of three web socket
 * streams run loadConversations. That prefetch passes a throttle, asks for the group's latest
 * message, then runs loadDeviceConversation for the devices in batches, which fill
 * m_latestMessages. The coroutines can outlive the object, so they check a LifetimeGuard after
 * waiting, before they touch a member again.
 */
#include "screens/messages_tab_state.h"

#include "config/debug_config.h"
#include "config/delay_scale.h"
#include "l10n/l10n.h"
#include "providers/group_provider.h"
#include "providers/session_state.h"
#include "realtime/websocket_service.h"
#include "router/my_app.h"
#include "utils/console.h"
#include "utils/iso_time.h"
#include "utils/json_id.h"
#include "utils/json_text.h"
#include "utils/lifetime_guard.h"

#include <QCoroTimer>
#include <QJsonArray>
#include <QList>

#include <vector>

namespace {
const QString kIdKey = QStringLiteral("id");
const QString kNameKey = QStringLiteral("name");
const QString kType = QStringLiteral("type");
const QString kDevices = QStringLiteral("devices");

// A case-sensitive substring test, so "iPhone 15" matches "iPhone". A device without a text type
// reads as an empty string and does not match.
bool anyDeviceType(const QJsonArray &devices, const QString &part)
{
    for (const QJsonValue &device : devices) {
        if (device.toObject().value(kType).toString().contains(part))
            return true;
    }
    return false;
}
} // namespace

MessagesTabState::MessagesTabState(QObject *parent)
    : QObject(parent)
{ }

// Closing the pane: the subscriptions go with their members; prefetches under
// way end without effect.
MessagesTabState::~MessagesTabState()
{
    disconnect(m_groupListener);
}

// The first app stays: a null or a second app is ignored while one is held, so the connection and
// the subscriptions are not made twice.
void MessagesTabState::setApp(MyApp *app)
{
    if (m_app == app || m_app)
        return;
    m_app = app;
    m_groups = app ? app->groups() : nullptr;
    m_session = app ? app->session() : nullptr;
    m_services = app ? app->homeServices() : HomeServices();
    // Without complete services m_chatService stays empty, and loadConversations leaves before it
    // would dereference it.
    if (m_services.complete())
        m_chatService.emplace(m_services.apiBase, *m_services.preferences);
    if (m_groups)
        m_groupListener = connect(m_groups, &GroupProvider::changed, this, &MessagesTabState::rebuild);
    emit appChanged();
    rebuild();
    loadConversations();
    subscribe();
}

void MessagesTabState::rebuild()
{
    const GroupProvider::Record group = m_groups ? m_groups->currentGroup() : nullptr;
    const QString key = group ? QStringLiteral("chat_") + JsonId::text(group->value(kIdKey)) : QString();
    const QDateTime now = m_services.clock ? m_services.clock() : QDateTime::currentDateTime();
    m_conversation = group ? buildConversationRecord(*group, now).toVariantMap() : QVariantMap();
    // m_conversation is already replaced here, so a listener that reacts to the new key reads the
    // record of the same group. The key is announced only when it differs; the record is announced
    // on each rebuild because its time, texts or devices may have changed.
    if (key != m_chatKey) {
        m_chatKey = key;
        emit chatKeyChanged();
    }
    emit conversationChanged();
}

QJsonObject MessagesTabState::buildConversationRecord(const QJsonObject &group, const QDateTime &now)
{
    AppLocalizations *texts = L10n::instance().texts();
    const QJsonArray devices = group.value(kDevices).toArray();
    const QString name = group.value(kNameKey).toString();
    bool online = false;
    // Only a JSON true counts as online; a missing key, the number 1 or the text "true" does not.
    // One such device is enough for the whole group.
    for (const QJsonValue &device : devices)
        online = online || device.toObject().value(QStringLiteral("isOnline")) == QJsonValue(true);
    // An empty device list is not "alone": it gets the count text with 0 and the group chat
    // prompt.
    const bool alone = devices.size() == 1;
    return {
        { QStringLiteral("id"), QStringLiteral("group_") + JsonId::text(group.value(kIdKey)) },
        { QStringLiteral("type"), QStringLiteral("group") },
        { QStringLiteral("title"), name.isEmpty() ? texts->groups() : name },
        { QStringLiteral("subtitle"), alone ? texts->onlyMyself() : texts->devicesCount(devices.size()) },
        { QStringLiteral("avatar"), groupAvatar(devices) },
        { QStringLiteral("lastMessage"), alone ? texts->palimo() : texts->clickToStartGroupChat() },
        { QStringLiteral("lastTime"), IsoTime::toLocalString(now) },
        { QStringLiteral("unreadCount"), 0 },
        { QStringLiteral("isOnline"), online },
        { QStringLiteral("groupData"), group },
    };
}

// The order of the tests is the precedence: a group with both a "电脑" and an "iPhone" shows the
// phone. A group with neither, or without devices, gets the people icon.
QString MessagesTabState::groupAvatar(const QJsonArray &devices)
{
    if (anyDeviceType(devices, QStringLiteral("iPhone")))
        return QStringLiteral("📱");
    if (anyDeviceType(devices, QStringLiteral("电脑")))
        return QStringLiteral("💻");
    return QStringLiteral("👥");
}

void MessagesTabState::subscribe()
{
    if (!m_services.complete())
        return;
    WebSocketService &service = *m_services.webSocketService;
    m_deviceStatusSubscription
        = service.onDeviceStatusChange().listen(this, [this](const QJsonObject &) { loadConversations(); });
    m_chatSubscription = service.onChatMessage().listen(this, [this](const QJsonObject &event) {
        Console::line(QStringLiteral("收到聊天消息更新: ") + jsonText(event.value(kType)));
        loadConversations();
    });
    m_groupChangeSubscription = service.onGroupChange().listen(this, [this](const QJsonObject &event) {
        Console::line(QStringLiteral("群组变化: ") + jsonText(event));
        loadConversations();
    });
}

QCoro::Task<> MessagesTabState::loadConversations()
{
    const QDateTime now = m_services.clock ? m_services.clock() : QDateTime::currentDateTime();
    // Exactly 10 s after the last start is enough for the next one.
    if (m_lastPrefetch && m_lastPrefetch->msecsTo(now) < std::chrono::milliseconds(kPrefetchInterval).count())
        co_return;
    // Recorded before the first wait, so a burst of events starts one prefetch. With a start at
    // 12:00:00.000, an event at 12:00:09.999 is dropped and one at 12:00:10.000 runs. A call that
    // leaves at the checks below has also used up its interval.
    m_lastPrefetch = now;
    if (!m_chatService || !m_groups || !m_groups->currentGroup() || !m_session)
        co_return;
    const bool known = !m_session->deviceInfo().isEmpty() || !m_session->profileDevice().isEmpty();
    if (!known)
        co_return;

    // The group, its devices and the chat service are copied into the coroutine, so a change of
    // the current group during a wait does not mix two groups in one run.
    const LifetimeGuard self(this);
    const QJsonObject group = *m_groups->currentGroup();
    const QJsonArray devices = group.value(kDevices).toArray();
    const ChatService chat = *m_chatService;
    if (!devices.isEmpty()) {
        const RestResult<MessageListResponse> latest
            = co_await chat.getGroupMessages(JsonId::text(group.value(kIdKey)), 1);
        if (!self)
            co_return;
        // A failure here is only logged; the device loads below go on regardless.
        if (!latest)
            DebugConfig::errorPrint(QStringLiteral("获取群组最新消息失败: ") + latest.errorText());
    }

    struct Entry
    {
        QString id;
        QString name;
    };
    QList<Entry> entries;
    // Keeps the first entry of each id, in device order, and drops devices without one: ids a, a,
    // empty, b leave a and b. The scan of the list is quadratic.
    for (const QJsonValue &value : devices) {
        const QJsonObject device = value.toObject();
        const QString id = JsonId::text(device.value(kIdKey));
        if (id.isEmpty() || std::any_of(entries.cbegin(), entries.cend(), [&](const Entry &e) { return e.id == id; }))
            continue;
        entries.append({ id, device.value(kNameKey).toString() });
    }

    // Seven entries give batches starting at 0, 3 and 6 with 3, 3 and 1 loads. The pause comes
    // before the second and later batches, so the first starts at once and none follows the last.
    for (qsizetype start = 0; start < entries.size(); start += kPrefetchBatchSize) {
        if (start > 0) {
            co_await QCoro::sleepFor(DelayScale::scaled(kPrefetchBatchPause));
            if (!self)
                co_return;
        }
        // The loads of a batch run together; the next batch waits for all of them.
        std::vector<QCoro::Task<>> batch;
        // A QCoro task runs on its call up to its first suspension, so filling the vector already
        // starts the loads and the loop below only collects their ends. The min keeps a short last
        // batch within the list.
        for (qsizetype i = start; i < std::min(start + kPrefetchBatchSize, entries.size()); ++i)
            batch.push_back(loadDeviceConversation(entries[i].id, entries[i].name));
        for (QCoro::Task<> &load : batch)
            co_await std::move(load);
        if (!self)
            co_return;
    }
}

// The strings are taken by value because they are read again after the wait, when a caller's
// reference might be gone.
QCoro::Task<> MessagesTabState::loadDeviceConversation(QString deviceId, QString deviceName)
{
    const QDateTime now = m_services.clock ? m_services.clock() : QDateTime::currentDateTime();
    const auto lastFetch = m_lastDeviceFetch.constFind(deviceId);
    // Two limits work together. With a fetch started at 0 s and its entry stored at 2 s, calls
    // return until 300 s have passed since the start. With no entry stored, a call at 20 s returns
    // and one at 30 s asks again.
    if (lastFetch != m_lastDeviceFetch.constEnd()) {
        const qint64 since = lastFetch->msecsTo(now);
        if (m_latestMessages.contains(deviceId) && since < std::chrono::milliseconds(kDeviceEntryFresh).count())
            co_return;
        // A fetch started less than 30 s ago is still under way.
        if (since < std::chrono::milliseconds(kDeviceFetchRunning).count())
            co_return;
    }
    // Set before the request goes out, so that an overlapping call for this device sees the
    // running fetch. The insert may invalidate lastFetch, which is not used past this point.
    m_lastDeviceFetch.insert(deviceId, now);
    const LifetimeGuard self(this);
    const ChatService chat = *m_chatService;
    const RestResult<MessageListResponse> reply = co_await chat.getPrivateMessages(1, deviceId);
    if (!self)
        co_return;
    QJsonObject latest;
    if (reply) {
        const QJsonArray messages = reply.value().value(QStringLiteral("messages")).toArray();
        if (!messages.isEmpty())
            latest = messages.first().toObject();
    } else {
        DebugConfig::errorPrint(
            QStringLiteral("获取与设备") + deviceName + QStringLiteral("的最新消息失败: ") + reply.errorText());
    }
    // Stores an empty object when there is no message or the request failed, replacing any earlier
    // entry; readers of latestMessages must expect one. It counts as present for the freshness
    // test above.
    m_latestMessages.insert(deviceId, latest);
}
