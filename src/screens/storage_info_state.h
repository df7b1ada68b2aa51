#pragma once

#include "conversation/conversation_diagnostics.h"

#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>

class LocalStorageService;

// The storage information dialog's side: load() reads the storage figures
// (measured off the UI thread) and then the dialog shows the path and the
// lines, with the screen's counters as they are when it is built. Also the
// rows of the download error dialog.
class StorageInfoState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(QString permanentStoragePath READ permanentStoragePath NOTIFY changed)
    Q_PROPERTY(QStringList lines READ lines NOTIFY changed)
    Q_PROPERTY(int processedMessageIds MEMBER m_processedMessageIds NOTIFY changed)
    Q_PROPERTY(int timestampRecords MEMBER m_timestampRecords NOTIFY changed)
    Q_PROPERTY(int interfaceMessages MEMBER m_interfaceMessages NOTIFY changed)
    Q_PROPERTY(bool connected MEMBER m_connected NOTIFY changed)
    Q_PROPERTY(QDateTime lastMessageReceived MEMBER m_lastMessageReceived NOTIFY changed)

public:
    using ByteFormatter = std::function<QString(qint64)>;

    explicit StorageInfoState(QObject *parent = nullptr);
    StorageInfoState(LocalStorageService &storage, ByteFormatter formatBytes, QObject *parent = nullptr);

    bool loaded() const { return m_loaded; }
    QString permanentStoragePath() const { return m_info.permanentStoragePath; }
    QStringList lines() const;

    Q_INVOKABLE void load();
    QCoro::Task<> loadTask();
    // {label, value} rows of the download error dialog for a file message.
    Q_INVOKABLE static QVariantList downloadErrorRows(const QVariantMap &message, const QVariantMap &retryCounts,
        const QVariantMap &failureTimes, const QUrl &serverRoot);

signals:
    void changed();

private:
    LocalStorageService &m_storage;
    ByteFormatter m_formatBytes;
    StorageInfo m_info;
    bool m_loaded = false;
    int m_processedMessageIds = 0;
    int m_timestampRecords = 0;
    int m_interfaceMessages = 0;
    bool m_connected = false;
    QDateTime m_lastMessageReceived;
};
