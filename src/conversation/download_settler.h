#pragma once

#include "conversation/download_service.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class LocalStorageService;

// Writes the end of each download into the records that asked for it, in the
// conversations' shared documents, whether or not their screens are still
// open: a stored file gives the record its local path (and the conversation is
// stored), a final failure marks it failed, a cancel clears its progress.
// One app-wide instance beside the download service.
class DownloadSettler : public QObject
{
    Q_OBJECT

public:
    DownloadSettler(DownloadService &downloads, LocalStorageService &storage, QObject *parent = nullptr);
    static DownloadSettler &instance();

    // The record `messageId` of conversation `conversationId` waits for `url`.
    void track(const QString &url, const QString &conversationId, const QString &messageId);

private:
    struct Waiting
    {
        QString conversationId;
        QString messageId;
        bool operator==(const Waiting &) const = default;
    };

    QCoro::Task<> settleStored(QString url, QString path);
    void settleInMemory(const QString &url, const QJsonObject &changes);

    LocalStorageService &m_storage;
    QHash<QString, QList<Waiting>> m_waiting;
};
