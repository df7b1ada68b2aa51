#pragma once

#include <QCache>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <optional>

class ConversationState;

// The conversation's local store as one engine sees it: opens the shared
// document on the first load, converts the records stored in the backend's
// form, repairs file paths and seeds the URL cache (on every load, and for
// rows other writers insert while it is shown), fails this device's sends
// that an earlier run left on their way (SendsInFlight), noting them for the
// catch-up to settle by what the backend holds (SendsLeftBehind), and keeps the file
// states of the list in step with the URL cache.
//
// Part of a ConversationEngine; works on its ConversationState, which owns
// the document and outlives it; every step first checks that the engine is
// still in use. Its coroutines and deferred calls hold on to the loader itself.
class ConversationLoader : public QObject
{
    Q_OBJECT

public:
    explicit ConversationLoader(ConversationState &state);

    // Opens the document (first time), converts records stored in the backend's
    // form, repairs file paths, seeds the URL cache, fails the sends that no
    // send of this process carries; saves when it changed anything.
    QCoro::Task<> loadLocalMessages();
    // Attaches cached local copies to file records that lack them.
    void forceRefreshFileStates();
    // Attaches a local copy to the record with this id (a finished download).
    void updateMessageFilePath(const QString &id, const QString &localPath);
    void addToCache(const QString &fileUrl, const QString &localPath);
    std::optional<QString> getFromCache(const QString &fileUrl);

private:
    // Shows the newest records from the end of the file before the document is
    // read, while a view holds that read.
    QCoro::Task<> showNewestFirst();
    // Records other writers inserted into the document while it was shown.
    void onDocumentRowsInserted(qsizetype first, qsizetype last);
    void convertForeignRecords();
    QString cacheDirectory() const;

    ConversationState &m_state;
    QSet<QString> m_foreignIds;
    // File URL (completed) -> local copy, the least recently used dropped beyond 100.
    QCache<QString, QString> m_urlPathCache;
};
