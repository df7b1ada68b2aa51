#pragma once

#include "utils/clock.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <QCoroTask>

class LocalStorageService;
class PreferencesStore;

// The records of shared text and files that this device sent into a group
// outside a conversation screen (the share sender at start, the home window's
// shared content), put into the group's local conversation as its own sent
// messages. The catch-up leaves the device's own records from the server out,
// so these records are how the conversation shows what was shared, at once in
// an open conversation and after a restart; each record carries the server's
// message id, so a copy of it that arrives later is known.
// lifetime: held by the caller
class SentShareRecords
{
public:
    struct Services
    {
        LocalStorageService &storage;
        PreferencesStore &preferences;
        QUrl serverRoot;
        Clock clock = systemClock();
    };

    explicit SentShareRecords(Services services);

    // A sent file: a copy in the file cache indexed under its address, and the
    // record. False when the conversation holds the record's id already.
    QCoro::Task<bool> recordFile(
        QString groupId, QString fileName, QString localPath, QString fileType, QJsonObject reply) const;
    // A sent text, marked as shared. False when its id is there already.
    QCoro::Task<bool> recordText(QString groupId, QString text, QJsonObject reply) const;
    // The "id" of the stored "server_device_data", or null.
    QJsonValue sourceDeviceId() const;

private:
    // The record at the end of the conversation unless its id is there already.
    QCoro::Task<bool> appendRecord(QString conversationId, QJsonObject record) const;

    Services m_services;
};
