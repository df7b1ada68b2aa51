/*
 * Supplies one dialog with storage figures read asynchronously and another with the rows
 * describing a download error. load() starts loadTask(), which clears m_loaded, awaits the read
 * and publishes the result through changed(). lines() keeps no text: each call combines that
 * result with the current counters and time.
 */
#include "screens/storage_info_state.h"

#include "conversation/conversation_downloads.h"
#include "storage/local_storage_service.h"
#include "utils/lifetime_guard.h"

// The C locale keeps sizes the same whatever the system language; units are steps of 1024, so
// 1572864 bytes reads 1.50 MB.
StorageInfoState::StorageInfoState(QObject *parent)
    : StorageInfoState(
        LocalStorageService::instance(),
        [](qint64 bytes) { return QLocale::c().formattedDataSize(bytes, 2, QLocale::DataSizeTraditionalFormat); },
        parent)
{ }

StorageInfoState::StorageInfoState(LocalStorageService &storage, ByteFormatter formatBytes, QObject *parent)
    : QObject(parent)
    , m_storage(storage)
    , m_formatBytes(std::move(formatBytes))
{ }

QStringList StorageInfoState::lines() const
{
    if (!m_loaded)
        return {};
    StorageInfo::Counters counters { m_processedMessageIds, m_timestampRecords, m_interfaceMessages, m_connected,
        std::nullopt };
    // A date that was not set is invalid and leaves the optional empty, so no invalid time reaches
    // the lines.
    if (m_lastMessageReceived.isValid())
        counters.lastMessageReceived = m_lastMessageReceived;
    return m_info.lines(counters, QDateTime::currentDateTime(), m_formatBytes);
}

void StorageInfoState::load()
{
    loadTask();
}

QCoro::Task<> StorageInfoState::loadTask()
{
    const LifetimeGuard self(this);
    // The dialog shows the figures of this read, not of an earlier one.
    if (m_loaded) {
        m_loaded = false;
        emit changed();
    }
    LocalStorageService &storage = m_storage;
    StorageInfo info = co_await StorageInfo::read(storage);
    // The dialog may close during the read, so no member is touched before this test.
    if (!self)
        co_return;
    m_info = std::move(info);
    m_loaded = true;
    emit changed();
}

QVariantList StorageInfoState::downloadErrorRows(
    const QVariantMap &message, const QVariantMap &retryCounts, const QVariantMap &failureTimes, const QUrl &serverRoot)
{
    // Values that do not convert become 0 retries here and an invalid time below.
    QHash<QString, int> retries;
    for (auto it = retryCounts.cbegin(); it != retryCounts.cend(); ++it)
        retries.insert(it.key(), it.value().toInt());
    QHash<QString, QDateTime> failures;
    for (auto it = failureTimes.cbegin(); it != failureTimes.cend(); ++it)
        failures.insert(it.key(), it.value().toDateTime());
    return DownloadErrorDetails::of(QJsonObject::fromVariantMap(message), retries, failures, serverRoot)
        .rows(QDateTime::currentDateTime());
}
