// The engine's local store: the load with its repairs (planned on workers),
// the records other writers insert, the file states and the URL cache.
#include "conversation/conversation_loader.h"

#include "config/delay_scale.h"
#include "conversation/conversation_state.h"
#include "conversation/sends_in_flight.h"
#include "conversation/sends_left_behind.h"
#include "storage/local_storage_service.h"
#include "storage/message_list_codec.h"
#include "storage/message_record.h"
#include "utils/json_id.h"
#include "utils/lifetime_guard.h"
#include "utils/parallel_chunks.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QtConcurrent>

#include <QCoroFuture>

#include <mutex>

using namespace std::chrono_literals;
using MessageRecordKeys::kFileName;
using MessageRecordKeys::kFileUrl;
using MessageRecordKeys::kIsMe;

namespace {
constexpr auto kFirstScrollDelay = 100ms;
constexpr int kUrlCacheSize = 100;

const QLatin1String kFileType("fileType");
const QLatin1String kFilePath("filePath");
const QLatin1String kLocalFilePath("localFilePath");

bool hasValue(const QJsonObject &record, QLatin1String key)
{
    const QJsonValue value = record.value(key);
    return !value.isUndefined() && !value.isNull();
}

// What a load changes: per record the keys to set, the URL cache's seeds, and
// the sends on their way, which fail unless a send of this process carries them.
struct LoadRepairs
{
    QList<std::pair<QString, QJsonObject>> changes;
    QList<std::pair<QString, QString>> cachedFiles; // completed file URL, local path
    QStringList sendsOnTheirWay;
};

// Whether a stored line may need a repair at all: only a record in the
// backend's form, one with a file or one still on its way does. Their keys
// and words are looked for in the line's bytes, so that the plain text
// records are never decoded; a line with a \u escape (which could spell one)
// is always read.
bool mayNeedRepair(QByteArrayView line)
{
    for (const char *marker : { "\"file", "\"createdAt\"", "\"content\"", "\"sending\"", "\"uploading\"", "\\u" }) {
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
            if (!mayNeedRepair(lines.view(row)))
                continue;
            QJsonObject record = MessageListCodec::decodeMessage(lines.view(row));
            const QString id = idOf(record);
            if (id.isEmpty())
                continue;
            if (SendsInFlight::isOnItsWay(record))
                found.sendsOnTheirWay.append(id);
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
        repairs.sendsOnTheirWay.append(found.sendsOnTheirWay);
    });
    return repairs;
}
} // namespace

ConversationLoader::ConversationLoader(ConversationState &state)
    : m_state(state)
    , m_urlPathCache(kUrlCacheSize)
{
    connect(&state, &ConversationState::foreignRowsInserted, this,
        [this](qsizetype first, qsizetype last) { onDocumentRowsInserted(first, last); });
}

QString ConversationLoader::cacheDirectory() const
{
    return m_state.storage().getPermanentStoragePath() + QStringLiteral("/files_cache");
}

QCoro::Task<> ConversationLoader::showNewestFirst()
{
    const LifetimeGuard self(this);
    MessageListCodec::Decoded newest = co_await m_state.storage().readConversationTail(m_state.target().id);
    if (!self || !m_state.alive())
        co_return;
    if (m_state.document() || newest.messages.isEmpty()) {
        // Nothing is shown that a frame should draw first.
        m_state.releaseDocumentRead();
        co_return;
    }
    // What no send carries is shown failed from the first frame on, and
    // stored so once the document is read.
    QList<std::pair<QString, QJsonObject>> failedSends;
    for (const QJsonObject &record : std::as_const(newest.messages)) {
        if (const std::optional<QJsonObject> failed = SendsInFlight::failedUnlessCarried(m_state.target().id, record)) {
            failedSends.append({ idOf(record), *failed });
            SendsLeftBehind::note(m_state.target().id, idOf(record));
        }
    }
    m_state.showNewest(std::move(newest));
    for (const auto &[id, failed] : std::as_const(failedSends))
        m_state.updateRecord(id, failed);
    if (!failedSends.isEmpty())
        m_state.save();
}

QCoro::Task<> ConversationLoader::loadLocalMessages()
{
    const LifetimeGuard self(this);
    // A long conversation takes a while to read whole; its newest records,
    // read from the end of its file, are shown first. Everything that
    // changes the list waits for the whole document.
    if (!m_state.document() && !m_state.storage().openedConversation(m_state.target().id))
        co_await showNewestFirst();
    else
        m_state.releaseDocumentRead();
    if (!self || !m_state.alive())
        co_return;
    const std::shared_ptr<ConversationDocument> document = co_await m_state.openDocument();
    if (!self || !m_state.alive() || !document)
        co_return;
    if (!m_state.document())
        m_state.takeDocument(document);
    // Every stored id is known through the document's index; the set keeps
    // only what the catch-up passes recorded beyond it.
    m_state.clearKnownIds();

    // The records are read on workers; the changes are applied here by id, so
    // whatever changed the list meanwhile stays.
    QFuture<LoadRepairs> planning = QtConcurrent::run(planLoadRepairs, document->lines(), m_state.ownDeviceId(),
        cacheDirectory(), m_state.now(), m_state.serverRoot());
    const LoadRepairs repairs = co_await planning;
    if (!self || !m_state.alive())
        co_return;
    bool changed = false;
    for (const auto &[id, change] : repairs.changes)
        changed = document->update(id, change) || changed;
    for (const auto &[url, path] : repairs.cachedFiles)
        addToCache(url, path);
    // Whether a send carries its record is asked now: one may have settled
    // while the list was read on the workers.
    for (const QString &id : std::as_const(repairs.sendsOnTheirWay)) {
        if (const qsizetype row = document->rowOf(id); row >= 0) {
            if (const std::optional<QJsonObject> failed
                = SendsInFlight::failedUnlessCarried(m_state.target().id, document->at(row))) {
                changed = document->update(id, *failed) || changed;
                // The backend may hold it: the catch-up passes look for it there.
                SendsLeftBehind::note(m_state.target().id, id);
            }
        }
    }

    if (!document->isEmpty() && !m_state.initialScrollDone()) {
        QTimer::singleShot(DelayScale::scaled(kFirstScrollDelay), this, [this] { m_state.requestInitialScroll(); });
    }
    if (changed)
        co_await document->save();
}

void ConversationLoader::onDocumentRowsInserted(qsizetype first, qsizetype last)
{
    // Another writer (the start-up catch-up, the share sender) added rows:
    // they are shown at once; those in the backend's form are converted, and
    // received files offered for download, once the insert is over.
    const ConversationDocument &document = *m_state.document();
    bool queued = false;
    bool own = false;
    for (qsizetype row = first; row <= last; ++row) {
        own = own || document.at(row).value(QLatin1String("isMe")).toBool();
        const QString &id = document.idAt(row);
        if (id.isEmpty())
            continue;
        m_foreignIds.insert(id);
        queued = true;
    }
    if (queued)
        QTimer::singleShot(0, this, [this] { convertForeignRecords(); });
    // A message this device sent from elsewhere (a share handed to the window)
    // is followed as an own send is, by a list that stands at its end. Where
    // the list stood is read now, before it lays the new rows out.
    if (own && m_state.listLaidOut() && m_state.followsTheEnd()) {
        QTimer::singleShot(0, this, [this] {
            if (m_state.alive())
                emit m_state.jumpToEndRequested();
        });
    }
}

void ConversationLoader::convertForeignRecords()
{
    const std::shared_ptr<ConversationDocument> &document = m_state.document();
    if (!m_state.alive() || !document || m_foreignIds.isEmpty())
        return;
    const QSet<QString> ids = std::exchange(m_foreignIds, {});
    const std::optional<QString> ownId = m_state.ownDeviceId();
    bool changed = false;
    QList<QJsonObject> downloads;
    for (const QString &id : ids) {
        const qsizetype row = document->rowOf(id);
        if (row < 0)
            continue;
        const QJsonObject record = document->at(row);
        if (MessageRecord::isBackendForm(record)) {
            if (std::optional<QJsonObject> converted = MessageRecord::fromServer(record, ownId, m_state.now())) {
                converted->insert(QLatin1String("content"), QJsonValue());
                converted->insert(QLatin1String("createdAt"), QJsonValue());
                changed = document->update(id, *converted) || changed;
            }
        }
        const QJsonObject &current = document->at(document->rowOf(id));
        if (current.value(kFileUrl).isString() && current.value(kIsMe) != QJsonValue(true))
            downloads.append(current);
    }
    m_state.requestAutoDownloads(downloads);
    if (changed)
        m_state.save();
}

void ConversationLoader::forceRefreshFileStates()
{
    const std::shared_ptr<ConversationDocument> &document = m_state.document();
    if (!m_state.alive() || !document)
        return;
    for (qsizetype row = 0; row < document->size(); ++row) {
        // Only a line that names the key can hold a file record: the rest is not decoded.
        if (!document->lines().view(row).contains("\"fileUrl\""))
            continue;
        const QJsonObject record = document->at(row);
        const QJsonValue url = record.value(kFileUrl);
        if (!url.isString())
            continue;
        const std::optional<QString> path
            = getFromCache(MessageRecord::completeFileUrl(url.toString(), m_state.serverRoot()));
        if (!path || !QFileInfo::exists(*path))
            continue;
        if (record.value(kLocalFilePath).toString() == *path
            && record.value(QLatin1String("downloadCompleted")).toBool())
            continue;
        document->update(idOf(record),
            QJsonObject { { kLocalFilePath, *path }, { QLatin1String("downloadCompleted"), true },
                { QLatin1String("downloadProgress"), QJsonValue() }, { QLatin1String("transferSpeed"), 0.0 },
                { QLatin1String("eta"), QJsonValue() } });
    }
}

void ConversationLoader::updateMessageFilePath(const QString &id, const QString &localPath)
{
    m_state.updateRecord(id,
        QJsonObject { { kLocalFilePath, localPath }, { kFilePath, localPath },
            { QLatin1String("downloadCompleted"), true }, { QLatin1String("downloadFailed"), false },
            { QLatin1String("downloadProgress"), QJsonValue() } });
}

void ConversationLoader::addToCache(const QString &fileUrl, const QString &localPath)
{
    m_urlPathCache.insert(fileUrl, new QString(localPath));
}

std::optional<QString> ConversationLoader::getFromCache(const QString &fileUrl)
{
    // A lookup counts as a use: it moves the entry to the most recent end.
    if (const QString *path = m_urlPathCache.object(fileUrl))
        return *path;
    return std::nullopt;
}
