// What the parts of one conversation engine share, and the rules of its document.
#include "conversation/conversation_state.h"

#include "storage/local_storage_service.h"
#include "storage/message_record.h"
#include "utils/json_id.h"
#include "utils/lifetime_guard.h"

#include <QCoroSignal>

using MessageRecordKeys::kFileUrl;
using MessageRecordKeys::kId;
using MessageRecordKeys::kIsMe;

namespace {
constexpr qreal kFollowDistance = 150;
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

ConversationState::ConversationState(ConversationTarget target, LocalStorageService &storage, WebSocketService &socket,
    PreferencesStore &preferences, QUrl serverRoot, Clock clock)
    : m_target(std::move(target))
    , m_storage(storage)
    , m_socket(socket)
    , m_preferences(preferences)
    , m_serverRoot(std::move(serverRoot))
    , m_clock(std::move(clock))
    , m_model(m_serverRoot)
{ }

std::optional<QString> ConversationState::ownDeviceId() const
{
    return MessageRecord::ownDeviceId(m_preferences);
}

void ConversationState::dispose()
{
    m_disposed = true;
    // A load that waits for the release ends.
    releaseDocumentRead();
    if (m_document)
        disconnect(m_document.get(), nullptr, this, nullptr);
}

QCoro::Task<std::shared_ptr<ConversationDocument>> ConversationState::openDocument()
{
    // While a view draws the newest records first, every read of the whole
    // waits for it: the catch-up's and the live intake's as well as the loader's.
    if (m_documentReadHeld) {
        const LifetimeGuard self(this);
        co_await qCoro(this, &ConversationState::documentReadReleased);
        if (!self || !alive())
            co_return std::shared_ptr<ConversationDocument>();
    }
    co_return co_await m_storage.openConversation(m_target.id);
}

void ConversationState::takeDocument(std::shared_ptr<ConversationDocument> document)
{
    m_document = std::move(document);
    connect(m_document.get(), &ConversationDocument::rowsInserted, this, [this](qsizetype first, qsizetype last) {
        if (!m_ownInsert && alive())
            emit foreignRowsInserted(first, last);
    });
    m_model.setDocument(m_document);
    // What was asked of the newest records while the document was read.
    for (const auto &[id, changes] : std::exchange(m_updatesWhileReading, {}))
        m_document->update(id, changes);
    if (std::exchange(m_saveWhenRead, false))
        m_document->save();
    emit documentOpened();
}

void ConversationState::showNewest(MessageListCodec::Decoded newest)
{
    m_model.showNewest(std::move(newest));
    if (m_documentReadHeld)
        emit newestRecordsShown();
}

bool ConversationState::updateRecord(const QString &id, const QJsonObject &changes)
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

QCoro::Task<> ConversationState::save()
{
    if (!m_document) {
        // The list is still being read: it is saved once it is.
        m_saveWhenRead = alive();
        co_return;
    }
    const std::shared_ptr<ConversationDocument> document = m_document;
    co_await document->save();
}

QList<QJsonObject> ConversationState::insertOwnRecords(
    ConversationDocument &document, const QList<QJsonObject> &records)
{
    // The flag tells the document's change signal that the engine already
    // knows about these rows.
    m_ownInsert = true;
    const QList<QJsonObject> inserted = document.insertByTime(records);
    m_ownInsert = false;
    return inserted;
}

bool ConversationState::appendOwnRecord(const QJsonObject &record)
{
    if (!m_document)
        return false;
    m_ownInsert = true;
    const bool added = m_document->append(record);
    m_ownInsert = false;
    return added;
}

void ConversationState::releaseDocumentRead()
{
    if (std::exchange(m_documentReadHeld, false))
        emit documentReadReleased();
}

void ConversationState::setScrollState(bool laidOut, qreal distanceToEnd)
{
    m_listLaidOut = laidOut;
    m_distanceToEnd = distanceToEnd;
}

bool ConversationState::followsTheEnd() const
{
    return !m_listLaidOut || m_distanceToEnd <= kFollowDistance;
}

void ConversationState::requestInitialScroll()
{
    if (!alive() || m_initialScrollDone)
        return;
    m_initialScrollDone = true;
    emit initialScrollRequested();
}

void ConversationState::requestAutoDownloads(const QList<QJsonObject> &records)
{
    for (const QJsonObject &record : records) {
        if (record.value(kFileUrl).isString() && record.value(kIsMe) != QJsonValue(true))
            emit autoDownloadRequested(record);
    }
}
