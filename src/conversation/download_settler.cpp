/*
 * Turns the end of a download, which is known only by its URL, into changes on the message records
 * that asked for that URL. track() collects conversation and message ids under the URL, and the
 * first ending signal takes the whole list out, so a later signal finds nothing until track() is
 * called again. A stored file opens the conversations from storage and saves them, while a failure
 * or cancel changes only documents that are already open.
 */
#include "conversation/download_settler.h"

#include "storage/local_storage_service.h"
#include "utils/app_lifetime.h"

#include <QPointer>

namespace {
// Made outside the coroutine: GCC cannot build braced JSON objects inside one.
QJsonObject storedChanges(const QString &path)
{
    // The failure flag is written back to false because an earlier attempt at the same URL may
    // have left it true.
    return QJsonObject { { QStringLiteral("downloadProgress"), QJsonValue() }, { QStringLiteral("transferSpeed"), 0.0 },
        { QStringLiteral("eta"), QJsonValue() }, { QStringLiteral("localFilePath"), path },
        { QStringLiteral("filePath"), path }, { QStringLiteral("downloadCompleted"), true },
        { QStringLiteral("downloadFailed"), false } };
}
} // namespace

DownloadSettler::DownloadSettler(DownloadService &downloads, LocalStorageService &storage, QObject *parent)
    : QObject(parent)
    , m_storage(storage)
{
    connect(&downloads, &DownloadService::stored, this,
        [this](const QString &url, const QString &path) { settleStored(url, path); });
    connect(&downloads, &DownloadService::failed, this,
        [this](const QString &url, const TransferError &, const QString &reason) {
            settleInMemory(url,
                QJsonObject { { QStringLiteral("downloadProgress"), QJsonValue() },
                    { QStringLiteral("transferSpeed"), 0.0 }, { QStringLiteral("eta"), QJsonValue() },
                    { QStringLiteral("downloadFailed"), true }, { QStringLiteral("failureReason"), reason } });
        });
    connect(&downloads, &DownloadService::cancelled, this, [this](const QString &url) {
        settleInMemory(url, QJsonObject { { QStringLiteral("downloadProgress"), QJsonValue() } });
    });
    // The watchdog and a reset leave the record as it was: not on disk, asked for again.
    connect(&downloads, &DownloadService::timedOut, this, [this](const QString &url) { m_waiting.remove(url); });
}

DownloadSettler &DownloadSettler::instance()
{
    static DownloadSettler *settler
        = AppLifetime::adopt(new DownloadSettler(DownloadService::instance(), LocalStorageService::instance()));
    return *settler;
}

void DownloadSettler::track(const QString &url, const QString &conversationId, const QString &messageId)
{
    // operator[] creates an empty list for a URL not seen before. Two messages that share a URL
    // both wait in it, but the same pair tracked twice is kept once.
    QList<Waiting> &waiting = m_waiting[url];
    const Waiting entry { conversationId, messageId };
    if (!waiting.contains(entry))
        waiting.append(entry);
}

QCoro::Task<> DownloadSettler::settleStored(QString url, QString path)
{
    // Taken out before the first wait, so a track() call made during a save starts a fresh list
    // instead of changing the one being walked.
    const QList<Waiting> waiting = m_waiting.take(url);
    const QJsonObject changes = storedChanges(path);
    // The loop goes through this local reference, so no member is read after a wait.
    LocalStorageService &storage = m_storage;
    for (const Waiting &each : waiting) {
        // Read from storage when no screen holds the conversation any more.
        const std::shared_ptr<ConversationDocument> document = co_await storage.openConversation(each.conversationId);
        if (document && document->update(each.messageId, changes))
            co_await document->save();
    }
}

void DownloadSettler::settleInMemory(const QString &url, const QJsonObject &changes)
{
    for (const Waiting &each : m_waiting.take(url)) {
        if (const std::shared_ptr<ConversationDocument> document = m_storage.openedConversation(each.conversationId))
            document->update(each.messageId, changes);
    }
}
