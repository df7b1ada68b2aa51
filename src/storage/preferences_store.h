#pragma once

#include <QByteArray>
#include <QHash>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

class QSqlError;
class QThread;

#include <atomic>
#include <mutex>
#include <optional>
#include <variant>

// The key-value preferences store: strings, booleans, lists of strings, and
// byte values. Strings, booleans and lists are loaded once when the store opens
// and read from memory after that; byte values (a conversation's backup), and
// strings too long to be worth holding, stay in the file and are read from it
// only when asked for. Every write goes to its own row of an SQLite table, so
// writing one key never rewrites the others, however large they are. The file
// is private to the user (0600): it holds the bearer token where the desktop
// has no secret store to keep it.
//
// Only a file that SQLite reports damaged (not a database, corrupt, a quick
// check that fails) is set aside, and only once what can still be read from it
// is in a new file that took its place. A file that cannot be opened for
// writing (a full disk, permissions, an I/O error) is read as it is.
//
// Every member may be called from any thread. Values live in memory behind a
// lock; a write from another thread than the one that opened the store goes
// through a connection of that thread, so a worker that stores a large value
// (a conversation backup) keeps the UI thread free.
class PreferencesStore
{
public:
    explicit PreferencesStore(const QString &filePath);
    ~PreferencesStore();
    PreferencesStore(const PreferencesStore &) = delete;
    PreferencesStore &operator=(const PreferencesStore &) = delete;

    static PreferencesStore &instance();

    // False when the file could not be opened; the store then works in memory only.
    bool isPersistent() const { return m_database.isOpen(); }
    // True when the file could only be read (a data directory without write
    // access): values load, and every write fails and is logged.
    bool isReadOnly() const { return m_readOnly; }
    // True while the file could not be opened for writing as usual (a full
    // disk, an I/O error) and is held by the store's own thread alone: values
    // load, writes fail while the cause lasts (other threads' until a write of
    // the store's own thread has reached the file).
    bool isHeldAlone() const { return m_heldAlone; }
    const QString &filePath() const { return m_filePath; }

    // Each getter answers nullopt for a missing key and for a value of another type.
    // A long string is read from the file.
    std::optional<QString> getString(const QString &key) const;
    std::optional<bool> getBool(const QString &key) const;
    std::optional<QStringList> getStringList(const QString &key) const;

    bool containsKey(const QString &key) const;
    QStringList keys() const;

    // Each setter answers whether the value reached the file. A value the file
    // refuses (a full disk) leaves the one stored before, in memory as well.
    bool setString(const QString &key, const QString &value);
    // As setString, and on the disk itself once it answers true, so that a
    // power cut keeps it too: for a value that must be there before something
    // outside the file happens (every other write reaches the disk a little
    // later, and a crash of the process alone loses none of them).
    bool setStringOnDisk(const QString &key, const QString &value);
    // Stores the bytes as they are and keeps nothing of them in memory.
    bool setBytes(const QString &key, const QByteArray &bytes);
    // The stored bytes of a byte value, or the UTF-8 of a string; read from the file.
    std::optional<QByteArray> readBytes(const QString &key) const;
    bool setBool(const QString &key, bool value);
    bool setStringList(const QString &key, const QStringList &value);
    bool remove(const QString &key);
    // Removes the key and leaves none of its bytes in the file or its journal,
    // as a secret's removal must; false when the file could not be written.
    bool erase(const QString &key);
    // Holds a string for this run only: read like any other value, never
    // written to the file. A row that the file held under the key is erased;
    // false when it could not be.
    bool keepInMemory(const QString &key, const QString &value);

private:
    // A value that lives only in the file: its kind.
    struct InFile
    {
        int kind;
    };
    // Bytes held here because there is no file to keep them in.
    struct Bytes
    {
        QByteArray bytes;
    };
    using Value = std::variant<QString, bool, QStringList, InFile, Bytes>;

    enum class Opening { Opened, Damaged, Unwritable };
    Opening open();
    bool openReadOnly();
    // Opens the file for this connection alone, as a full disk still allows.
    bool openHeldAlone();
    // After a write that reached the file of a connection held alone: the
    // disk has room again, and the file is opened for every thread once more.
    void leaveHeldAloneOnceWritten();
    bool isWritableHere() const;
    bool prepareSchema(QSqlError &failure);
    bool passesQuickCheck();
    // What can still be read from a damaged file, by key: kind and stored bytes.
    QHash<QString, std::pair<int, QByteArray>> readableRows();
    // Carries what the damaged file still holds into a new one, which takes its place.
    void replaceDamagedFile();
    static bool writeWholeFile(const QString &path, const QHash<QString, std::pair<int, QByteArray>> &rows);
    // The path the file was moved to; empty when it could not be moved.
    QString moveAside(const QString &logText);
    void loadAll();
    enum class Sync { Later, Now };
    bool write(const QString &key, const Value &value, Sync sync = Sync::Later);
    bool writeRow(const QString &key, int kind, const QByteArray &bytes, Sync sync = Sync::Later);
    std::optional<QByteArray> readRow(const QString &key) const;
    // The connection of the calling thread, opened on first use; invalid when none can be had.
    QSqlDatabase connectionForThisThread() const;

    QString m_filePath;
    QString m_connectionName;
    QSqlDatabase m_database;
    QThread *m_ownerThread = nullptr;
    bool m_readOnly = false;
    // Read by every thread; changed by the store's own.
    std::atomic<bool> m_heldAlone { false };
    mutable std::mutex m_connectionsMutex;
    mutable QHash<QThread *, QString> m_threadConnections;
    mutable std::mutex m_valuesMutex;
    QHash<QString, Value> m_values;
};
