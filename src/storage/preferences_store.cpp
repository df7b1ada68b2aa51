#include "storage/preferences_store.h"

#include "config/debug_config.h"
#include "platform/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUrl>

#include <atomic>

namespace {
enum Kind { KindString = 0, KindBool = 1, KindStringList = 2, KindBytes = 3 };

// Strings longer than this (a conversation backup written by an older
// version) are left in the file when the store opens.
constexpr int kLongStringBytes = 64 * 1024;

// Most of the file is conversation backups, each written and read whole, for
// which cached pages are never read again; SQLite's default of 2 MiB a
// connection would stay filled with them (the quick check at every start reads
// every page of the file).
const QString kBoundPageCache = QStringLiteral("PRAGMA cache_size=-256");

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// SQLite's own word that a file is damaged: not a database, or corrupt.
// Every other failure (a full disk, permissions, an I/O error) is not.
bool reportsDamage(const QSqlError &error)
{
    constexpr int kCorrupt = 11; // SQLITE_CORRUPT
    constexpr int kNotADatabase = 26; // SQLITE_NOTADB
    const int primaryCode = error.nativeErrorCode().toInt() & 0xff;
    return primaryCode == kCorrupt || primaryCode == kNotADatabase;
}

QString nextConnectionName()
{
    static std::atomic<int> counter { 0 };
    return QStringLiteral("palimo_preferences_%1").arg(counter.fetch_add(1));
}

QByteArray encodeList(const QStringList &list)
{
    return QJsonDocument(QJsonArray::fromStringList(list)).toJson(QJsonDocument::Compact);
}

std::optional<QStringList> decodeList(const QByteArray &bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isArray())
        return std::nullopt;
    QStringList list;
    for (const QJsonValue &item : document.array()) {
        if (!item.isString())
            return std::nullopt;
        list.append(item.toString());
    }
    return list;
}
} // namespace

PreferencesStore::PreferencesStore(const QString &filePath)
    : m_filePath(filePath)
    , m_connectionName(nextConnectionName())
    , m_ownerThread(QThread::currentThread())
{
    switch (open()) {
    case Opening::Opened:
        if (!passesQuickCheck())
            replaceDamagedFile();
        break;
    case Opening::Damaged:
        // Not a database at all: nothing in it can be read.
        m_database.close();
        if (!moveAside(QStringLiteral("偏好设置文件无法读取，已移至: ")).isEmpty())
            open();
        break;
    case Opening::Unwritable:
        // A full disk, a folder or file the user may not write to, an I/O
        // error: the file still holds the user's session and is read as it
        // is, never set aside.
        m_database.close();
        if (QFile::exists(m_filePath) && !(isWritableHere() && openHeldAlone()))
            openReadOnly();
        break;
    }
    if (m_database.isOpen())
        loadAll();
    else
        DebugConfig::errorPrint(QStringLiteral("偏好设置无法保存到文件，仅保存在内存中: ") + m_filePath);
}

bool PreferencesStore::isWritableHere() const
{
    // Tried, not looked up: access() answers for the real user id, not for
    // the permissions the process actually has.
    QFile file(m_filePath);
    return file.open(QIODevice::ReadWrite);
}

bool PreferencesStore::openReadOnly()
{
    // Without write access SQLite can create no -shm for a WAL database;
    // "immutable" reads the file as it is when "mode=ro" cannot open it.
    const QString uri = QUrl::fromLocalFile(m_filePath).toString(QUrl::FullyEncoded);
    if (!m_database.isValid())
        m_database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_database.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
    for (const char *mode : { "?mode=ro", "?immutable=1" }) {
        m_database.setDatabaseName(uri + QLatin1String(mode));
        if (m_database.open() && QSqlQuery(m_database).exec(QStringLiteral("SELECT count(*) FROM preferences"))) {
            m_readOnly = true;
            DebugConfig::errorPrint(QStringLiteral("偏好设置文件不可写，以只读方式打开，更改不会保存: ") + m_filePath);
            return true;
        }
        m_database.close();
    }
    return false;
}

bool PreferencesStore::openHeldAlone()
{
    // SQLite keeps the index of its journal in a file beside the database,
    // which a full disk cannot take: a connection in exclusive locking mode
    // keeps it in its own memory instead and reads the journal as it is. It
    // writes as soon as the disk has room again.
    m_database.setDatabaseName(m_filePath);
    m_database.setConnectOptions(QString());
    if (!m_database.open())
        return false;
    QSqlQuery query(m_database);
    if (query.exec(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE")) && query.exec(kBoundPageCache)
        && query.exec(QStringLiteral("SELECT count(*) FROM preferences"))) {
        m_heldAlone = true;
        DebugConfig::errorPrint(
            QStringLiteral("偏好设置文件暂时无法写入 (磁盘已满或读写出错)，更改暂不保存: ") + m_filePath);
        return true;
    }
    m_database.close();
    return false;
}

void PreferencesStore::leaveHeldAloneOnceWritten()
{
    // Only the store's own thread may reopen its connection; the others
    // write again once it has.
    if (!m_heldAlone || QThread::currentThread() != m_ownerThread)
        return;
    m_database.close();
    if (open() == Opening::Opened) {
        m_heldAlone = false;
        return;
    }
    m_database.close();
    openHeldAlone();
}

bool PreferencesStore::passesQuickCheck()
{
    QSqlQuery query(m_database);
    if (query.exec(QStringLiteral("PRAGMA quick_check")) && query.next()
        && query.value(0).toString() == QLatin1String("ok"))
        return true;
    // A check that could not run for want of room or of a working disk says nothing of damage.
    if (query.lastError().isValid() && !reportsDamage(query.lastError()))
        return true;
    DebugConfig::errorPrint(QStringLiteral("偏好设置文件已损坏: ")
        + (query.lastError().isValid() ? query.lastError().text() : query.value(0).toString()));
    return false;
}

QHash<QString, std::pair<int, QByteArray>> PreferencesStore::readableRows()
{
    // The table read whole past its index, up to the first damaged page; then
    // key by key through the index for what that scan missed.
    QHash<QString, std::pair<int, QByteArray>> rows;
    QSqlQuery scan(m_database);
    scan.setForwardOnly(true);
    if (scan.exec(QStringLiteral("SELECT key, kind, value FROM preferences NOT INDEXED"))) {
        while (scan.next())
            rows.insert(scan.value(0).toString(), { scan.value(1).toInt(), scan.value(2).toByteArray() });
    }
    QStringList keys;
    QSqlQuery listing(m_database);
    listing.setForwardOnly(true);
    if (listing.exec(QStringLiteral("SELECT key FROM preferences"))) {
        while (listing.next())
            keys.append(listing.value(0).toString());
    }
    for (const QString &key : std::as_const(keys)) {
        if (rows.contains(key))
            continue;
        QSqlQuery row(m_database);
        row.prepare(QStringLiteral("SELECT kind, value FROM preferences WHERE key = ?"));
        row.addBindValue(key);
        if (row.exec() && row.next())
            rows.insert(key, { row.value(0).toInt(), row.value(1).toByteArray() });
    }
    return rows;
}

void PreferencesStore::replaceDamagedFile()
{
    // The new file is written whole beside the damaged one and checked before
    // it takes its place. Where it cannot be (a full disk), the damaged file
    // stays in use as it is: it is the only copy of what it still holds.
    const QHash<QString, std::pair<int, QByteArray>> rows = readableRows();
    const QString rebuilt = m_filePath + QStringLiteral(".rebuilt");
    if (!writeWholeFile(rebuilt, rows)) {
        for (const QString &path : { rebuilt, rebuilt + QStringLiteral("-journal") })
            QFile::remove(path);
        DebugConfig::errorPrint(QStringLiteral("偏好设置文件已损坏，新文件无法写入，继续读取原文件"));
        return;
    }
    m_database.close();
    const QString aside = moveAside(QStringLiteral("偏好设置文件已损坏，已移至: "));
    if (aside.isEmpty() || !QFile::rename(rebuilt, m_filePath)) {
        if (!aside.isEmpty())
            QFile::rename(aside, m_filePath);
        QFile::remove(rebuilt);
        open();
        return;
    }
    open();
    DebugConfig::errorPrint(QStringLiteral("已从损坏的偏好设置文件恢复 %1 项").arg(rows.size()));
}

bool PreferencesStore::writeWholeFile(const QString &path, const QHash<QString, std::pair<int, QByteArray>> &rows)
{
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.setPermissions(kOwnerOnly))
            return false;
    }
    const QString name = nextConnectionName();
    bool whole = false;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        database.setDatabaseName(path);
        if (database.open()) {
            QSqlQuery query(database);
            whole = query.exec(
                        QStringLiteral("CREATE TABLE preferences ("
                                       "key TEXT PRIMARY KEY NOT NULL, kind INTEGER NOT NULL, value BLOB NOT NULL)"))
                && database.transaction();
            query.prepare(QStringLiteral("INSERT OR REPLACE INTO preferences (key, kind, value) VALUES (?, ?, ?)"));
            for (auto it = rows.cbegin(); whole && it != rows.cend(); ++it) {
                query.addBindValue(it.key());
                query.addBindValue(it->first);
                query.addBindValue(it->second);
                whole = query.exec();
            }
            whole = whole && database.commit() && query.exec(QStringLiteral("PRAGMA quick_check")) && query.next()
                && query.value(0).toString() == QLatin1String("ok");
            query.finish();
            database.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return whole;
}

QString PreferencesStore::moveAside(const QString &logText)
{
    // Kept for inspection, never deleted; the -wal and -shm companions go
    // with it, since the last writes may live only in the -wal.
    const QString aside
        = m_filePath + QStringLiteral(".unreadable-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    if (!QFile::rename(m_filePath, aside))
        return {};
    for (const char *suffix : { "-wal", "-shm" }) {
        const QString companion = m_filePath + QLatin1String(suffix);
        if (QFile::exists(companion) && !QFile::rename(companion, aside + QLatin1String(suffix)))
            QFile::remove(companion); // a companion left behind would be applied to the new file
    }
    DebugConfig::errorPrint(logText + aside);
    return aside;
}

PreferencesStore::~PreferencesStore()
{
    m_database.close();
    m_database = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
    for (const QString &name : std::as_const(m_threadConnections))
        QSqlDatabase::removeDatabase(name);
}

PreferencesStore &PreferencesStore::instance()
{
    static PreferencesStore store(Paths::instance().preferencesFile());
    return store;
}

PreferencesStore::Opening PreferencesStore::open()
{
    QDir().mkpath(QFileInfo(m_filePath).absolutePath());
    // Create the file private before SQLite opens it; SQLite gives its -wal and
    // -shm companions the permissions of the database file.
    {
        QFile file(m_filePath);
        if (!file.exists() && !file.open(QIODevice::WriteOnly))
            return Opening::Unwritable;
    }
    QFile::setPermissions(m_filePath, kOwnerOnly);

    if (!m_database.isValid())
        m_database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_database.setDatabaseName(m_filePath);
    // Connections of other threads may hold the write lock for a moment.
    m_database.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    if (!m_database.open())
        return reportsDamage(m_database.lastError()) ? Opening::Damaged : Opening::Unwritable;
    QSqlError failure;
    if (!prepareSchema(failure)) {
        m_database.close();
        return reportsDamage(failure) ? Opening::Damaged : Opening::Unwritable;
    }
    return Opening::Opened;
}

bool PreferencesStore::prepareSchema(QSqlError &failure)
{
    QSqlQuery query(m_database);
    // A rowid table: in a WITHOUT ROWID table a row whose value spills onto
    // overflow pages is read whole whenever a neighbouring key is looked up, so
    // one large value made every small write slow.
    const bool prepared = query.exec(QStringLiteral("PRAGMA journal_mode=WAL"))
        && query.exec(QStringLiteral("PRAGMA synchronous=NORMAL")) && query.exec(kBoundPageCache)
        && query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS preferences ("
                                     "key TEXT PRIMARY KEY NOT NULL, kind INTEGER NOT NULL, value BLOB NOT NULL)"));
    if (!prepared)
        failure = query.lastError();
    return prepared;
}

void PreferencesStore::loadAll()
{
    // Byte values and long strings are not read: length() of a blob does not
    // load its pages.
    QSqlQuery query(m_database);
    query.setForwardOnly(true);
    const QString inFile = QStringLiteral("(kind = %1 OR (kind = %2 AND length(value) > %3))")
                               .arg(int(KindBytes))
                               .arg(int(KindString))
                               .arg(kLongStringBytes);
    if (!query.exec(QStringLiteral("SELECT key, kind, %1, CASE WHEN %1 THEN NULL ELSE value END FROM preferences")
                        .arg(inFile))) {
        DebugConfig::errorPrint(QStringLiteral("读取偏好设置失败: ") + query.lastError().text());
        return;
    }
    while (query.next()) {
        const QString key = query.value(0).toString();
        const int kind = query.value(1).toInt();
        if (query.value(2).toBool()) {
            m_values.insert(key, InFile { kind });
            continue;
        }
        const QByteArray bytes = query.value(3).toByteArray();
        switch (kind) {
        case KindString:
            m_values.insert(key, QString::fromUtf8(bytes));
            break;
        case KindBool:
            m_values.insert(key, bytes == "1");
            break;
        case KindStringList:
            if (auto list = decodeList(bytes))
                m_values.insert(key, *list);
            break;
        default:
            break;
        }
    }
}

std::optional<QString> PreferencesStore::getString(const QString &key) const
{
    {
        std::lock_guard lock(m_valuesMutex);
        const auto it = m_values.constFind(key);
        if (it == m_values.cend())
            return std::nullopt;
        if (const auto *text = std::get_if<QString>(&*it))
            return *text;
        const auto *inFile = std::get_if<InFile>(&*it);
        if (!inFile || inFile->kind != KindString)
            return std::nullopt;
    }
    const std::optional<QByteArray> bytes = readRow(key);
    return bytes ? std::optional<QString>(QString::fromUtf8(*bytes)) : std::nullopt;
}

std::optional<QByteArray> PreferencesStore::readBytes(const QString &key) const
{
    {
        std::lock_guard lock(m_valuesMutex);
        const auto it = m_values.constFind(key);
        if (it == m_values.cend())
            return std::nullopt;
        if (const auto *text = std::get_if<QString>(&*it))
            return text->toUtf8();
        if (const auto *held = std::get_if<Bytes>(&*it))
            return held->bytes;
        if (!std::holds_alternative<InFile>(*it))
            return std::nullopt;
    }
    return readRow(key);
}

std::optional<QByteArray> PreferencesStore::readRow(const QString &key) const
{
    QSqlDatabase database = connectionForThisThread();
    if (!database.isOpen())
        return std::nullopt;
    QSqlQuery query(database);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT value FROM preferences WHERE key = ?"));
    query.addBindValue(key);
    if (!query.exec()) {
        DebugConfig::errorPrint(
            QStringLiteral("读取偏好设置失败: ") + key + QStringLiteral(" - ") + query.lastError().text());
        return std::nullopt;
    }
    if (!query.next())
        return std::nullopt;
    return query.value(0).toByteArray();
}

std::optional<bool> PreferencesStore::getBool(const QString &key) const
{
    std::lock_guard lock(m_valuesMutex);
    const auto it = m_values.constFind(key);
    if (it == m_values.cend() || !std::holds_alternative<bool>(*it))
        return std::nullopt;
    return std::get<bool>(*it);
}

std::optional<QStringList> PreferencesStore::getStringList(const QString &key) const
{
    std::lock_guard lock(m_valuesMutex);
    const auto it = m_values.constFind(key);
    if (it == m_values.cend() || !std::holds_alternative<QStringList>(*it))
        return std::nullopt;
    return std::get<QStringList>(*it);
}

bool PreferencesStore::containsKey(const QString &key) const
{
    std::lock_guard lock(m_valuesMutex);
    return m_values.contains(key);
}

QStringList PreferencesStore::keys() const
{
    std::lock_guard lock(m_valuesMutex);
    return m_values.keys();
}

bool PreferencesStore::setString(const QString &key, const QString &value)
{
    return write(key, value);
}

bool PreferencesStore::setStringOnDisk(const QString &key, const QString &value)
{
    return write(key, value, Sync::Now);
}

bool PreferencesStore::setBytes(const QString &key, const QByteArray &bytes)
{
    if (!connectionForThisThread().isOpen()) {
        // No file: memory is the only place the bytes can be kept.
        std::lock_guard lock(m_valuesMutex);
        m_values.insert(key, Bytes { bytes });
        return false;
    }
    // Known here only once the file holds them; a failed write leaves what
    // the file held before.
    if (!writeRow(key, KindBytes, bytes))
        return false;
    std::lock_guard lock(m_valuesMutex);
    m_values.insert(key, InFile { KindBytes });
    return true;
}

bool PreferencesStore::setBool(const QString &key, bool value)
{
    return write(key, value);
}

bool PreferencesStore::setStringList(const QString &key, const QStringList &value)
{
    return write(key, value);
}

QSqlDatabase PreferencesStore::connectionForThisThread() const
{
    QThread *thread = QThread::currentThread();
    if (thread == m_ownerThread)
        return m_database;
    // A connection held alone keeps the file from every other.
    if (!m_database.isOpen() || m_heldAlone)
        return {};

    std::lock_guard lock(m_connectionsMutex);
    if (const auto it = m_threadConnections.constFind(thread); it != m_threadConnections.cend()) {
        // A thread that ended may have left its address to a new one; its
        // connection then belongs to no living thread and is replaced.
        QSqlDatabase existing = QSqlDatabase::database(*it, false);
        if (existing.isOpen())
            return existing;
        existing = QSqlDatabase();
        QSqlDatabase::removeDatabase(*it);
    }
    const QString name = nextConnectionName();
    QSqlDatabase connection = QSqlDatabase::cloneDatabase(m_connectionName, name);
    if (!connection.open()) {
        connection = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        return {};
    }
    QSqlQuery(connection).exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    QSqlQuery(connection).exec(kBoundPageCache);
    m_threadConnections.insert(thread, name);
    return connection;
}

bool PreferencesStore::write(const QString &key, const Value &value, Sync sync)
{
    bool written = false;
    if (const auto *text = std::get_if<QString>(&value))
        written = writeRow(key, KindString, text->toUtf8(), sync);
    else if (const auto *flag = std::get_if<bool>(&value))
        written = writeRow(key, KindBool, *flag ? "1" : "0");
    else
        written = writeRow(key, KindStringList, encodeList(std::get<QStringList>(value)));
    // A write the file refused (a full disk) leaves the value it held, so what
    // is read now is what the next start reads. Without a file to write, the
    // session keeps the value in memory.
    if (written || m_readOnly || !m_database.isOpen()) {
        std::lock_guard lock(m_valuesMutex);
        m_values.insert(key, value);
    }
    return written;
}

bool PreferencesStore::writeRow(const QString &key, int kind, const QByteArray &bytes, Sync sync)
{
    QSqlDatabase database = connectionForThisThread();
    if (!database.isOpen())
        return false;
    // With synchronous=NORMAL a commit is in the journal, not yet on the
    // disk; FULL syncs the journal at this one commit.
    QString usualSync;
    if (sync == Sync::Now) {
        QSqlQuery setting(database);
        if (setting.exec(QStringLiteral("PRAGMA synchronous")) && setting.next())
            usualSync = setting.value(0).toString();
        setting.exec(QStringLiteral("PRAGMA synchronous=FULL"));
    }
    QSqlQuery query(database);
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO preferences (key, kind, value) VALUES (?, ?, ?)"));
    query.addBindValue(key);
    query.addBindValue(kind);
    query.addBindValue(bytes);
    const bool executed = query.exec();
    if (!usualSync.isEmpty())
        QSqlQuery(database).exec(QStringLiteral("PRAGMA synchronous=") + usualSync);
    if (!executed) {
        DebugConfig::errorPrint(
            QStringLiteral("保存偏好设置失败: ") + key + QStringLiteral(" - ") + query.lastError().text());
        return false;
    }
    leaveHeldAloneOnceWritten();
    return true;
}

bool PreferencesStore::remove(const QString &key)
{
    const auto forget = [this, &key] {
        std::lock_guard lock(m_valuesMutex);
        m_values.remove(key);
    };
    QSqlDatabase database = connectionForThisThread();
    if (m_readOnly || !database.isOpen())
        forget();
    if (!database.isOpen())
        return false;
    QSqlQuery query(database);
    query.prepare(QStringLiteral("DELETE FROM preferences WHERE key = ?"));
    query.addBindValue(key);
    if (!query.exec()) {
        // Still in a file that can be written, so still here.
        DebugConfig::errorPrint(
            QStringLiteral("删除偏好设置失败: ") + key + QStringLiteral(" - ") + query.lastError().text());
        return false;
    }
    forget();
    leaveHeldAloneOnceWritten();
    return true;
}

bool PreferencesStore::erase(const QString &key)
{
    // A plain delete leaves the row's bytes in its page and in the journal's
    // older copies of that page: the page is zeroed, and the journal emptied
    // into the file.
    QSqlDatabase database = connectionForThisThread();
    if (database.isOpen())
        QSqlQuery(database).exec(QStringLiteral("PRAGMA secure_delete=ON"));
    const bool deleted = remove(key);
    if (database.isOpen())
        QSqlQuery(database).exec(QStringLiteral("PRAGMA secure_delete=OFF"));
    if (!deleted)
        return false;
    QSqlQuery checkpoint(database);
    const bool emptied = checkpoint.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")) && checkpoint.next()
        && checkpoint.value(0).toInt() == 0;
    if (!emptied)
        DebugConfig::errorPrint(QStringLiteral("偏好设置日志未能清空: ") + key);
    return emptied;
}

bool PreferencesStore::keepInMemory(const QString &key, const QString &value)
{
    // Only a key already held can be in the file: a start that finds the
    // value elsewhere costs no delete and no emptying of the journal.
    const bool outOfFile = !containsKey(key) || erase(key) || !connectionForThisThread().isOpen();
    std::lock_guard lock(m_valuesMutex);
    m_values.insert(key, value);
    return outOfFile;
}
