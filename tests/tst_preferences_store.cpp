/*
 * Checks PreferencesStore against real SQLite files, each test in a temporary directory of its
 * own. The usual path is to write through one store inside a block, let the end of the block close
 * it, and open a second store on the same file, so that the values compared have gone through the
 * disk. Between the two, some tests overwrite pages, take away permissions or change the rows over
 * another connection. Others look at one open store: its strictness about types, its file
 * permissions and its use from a second thread.
 */
#include "storage/preferences_store.h"
#include "support/console_capture.h"
#include "support/without_file_override.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

class TestPreferencesStore : public QObject
{
    Q_OBJECT

private slots:
    void typedRoundTripSurvivesRestart()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("prefs.sqlite");
        {
            PreferencesStore store(file);
            QVERIFY(store.isPersistent());
            QVERIFY(store.setString("auth_token", "secret"));
            QVERIFY(store.setBool("terms_accepted", true));
            // The elements hold quotes, an empty string and non-ASCII text, so a list stored by
            // joining with a plain separator or by dropping empty parts would not come back equal.
            QVERIFY(store.setStringList("favorite_messages", { "{\"a\":1}", "", "中文" }));
            QVERIFY(store.setString("empty", ""));
            QVERIFY(store.setString("removed", "x"));
            QVERIFY(store.remove("removed"));
        }
        PreferencesStore store(file);
        QCOMPARE(store.getString("auth_token"), std::optional<QString>("secret"));
        QCOMPARE(store.getBool("terms_accepted"), std::optional<bool>(true));
        QCOMPARE(store.getStringList("favorite_messages"),
            std::optional<QStringList>(QStringList { "{\"a\":1}", "", "中文" }));
        // An empty string is a stored value, distinct from a missing key.
        QCOMPARE(store.getString("empty"), std::optional<QString>(""));
        QVERIFY(!store.containsKey("removed"));
    }

    // A getter gives a value just for a key stored with its own type. The text "true" is not read
    // as a boolean, and nothing is converted on the way.
    void missingOrOtherTypeIsAbsent()
    {
        QTemporaryDir dir;
        PreferencesStore store(dir.filePath("prefs.sqlite"));
        store.setString("text", "true");
        store.setBool("flag", false);
        QVERIFY(!store.getString("nothing"));
        QVERIFY(!store.getBool("text"));
        QVERIFY(!store.getStringList("text"));
        QVERIFY(!store.getString("flag"));
        // A stored false has to come back as a value, or callers could not tell it from a setting
        // that was never made.
        QCOMPARE(store.getBool("flag"), std::optional<bool>(false));
        // Overwriting with another type replaces the value.
        store.setStringList("text", { "a" });
        QVERIFY(!store.getString("text"));
        QCOMPARE(store.getStringList("text"), std::optional<QStringList>(QStringList { "a" }));
    }

    void fileIsPrivateToTheUser()
    {
        QTemporaryDir dir;
        // The directory "nested" does not exist yet, so the store has to create it before it can
        // open the file.
        const QString file = dir.filePath("nested/prefs.sqlite");
        PreferencesStore store(file);
        store.setString("auth_token", "secret");
        // The mask keeps the owner, group and other bits and drops Qt's separate "user" bits,
        // which describe whoever runs the test. What is left must be exactly read and write for
        // the owner.
        QCOMPARE(QFile::permissions(file) & QFileDevice::Permissions(0x7077),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // SQLite's companions carry the token too.
        QFileDevice::Permissions others
            = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther;
        // Looked at while the store is open, as SQLite normally removes these files when the last
        // connection closes. One that does not exist is skipped.
        for (const char *suffix : { "-wal", "-shm" }) {
            if (QFile::exists(file + suffix))
                QCOMPARE(QFile::permissions(file + suffix) & others, QFileDevice::Permissions());
        }
    }

    // Bytes that are no SQLite database must not stop the store from working: it starts on a new
    // file and keeps the old one under another name, at its full 4096 bytes.
    void unreadableFileIsKeptAsideNotDeleted()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("prefs.sqlite");
        {
            QFile garbage(file);
            QVERIFY(garbage.open(QIODevice::WriteOnly));
            garbage.write(QByteArray(4096, 'x'));
        }
        PreferencesStore store(file);
        QVERIFY(store.isPersistent());
        QVERIFY(store.setString("k", "v"));
        // The name has a varying end, hence the pattern. Exactly one match means that the file was
        // moved once.
        const QStringList aside = QDir(dir.path()).entryList({ "prefs.sqlite.unreadable-*" });
        QCOMPARE(aside.size(), 1);
        QCOMPARE(QFileInfo(dir.filePath(aside.first())).size(), 4096);
    }

    // A file whose pages were overwritten opens at the next start: moved
    // aside, with what can still be read carried into a new, writable one.
    void damagedFileIsReplacedWithWhatCanBeRead_data()
    {
        // Pages count from 1, as in SQLite. The second column says whether the values are expected
        // to survive the damage.
        QTest::addColumn<int>("page");
        QTest::addColumn<bool>("valuesCarried");
        // The rows themselves stand on page 2, so losing it loses the values. Page 3 holds just
        // the index over them, and the rows can still be read without it.
        QTest::newRow("the table's page") << 2 << false;
        QTest::newRow("the index page") << 3 << true;
    }

    void damagedFileIsReplacedWithWhatCanBeRead()
    {
        QFETCH(int, page);
        QFETCH(bool, valuesCarried);
        QTemporaryDir dir;
        const QString file = dir.filePath("prefs.sqlite");
        {
            PreferencesStore store(file);
            QVERIFY(store.setString("auth_token", "secret"));
            QVERIFY(store.setString("server_device_data", R"({"id":"d1"})"));
            QVERIFY(store.setBool("terms_accepted", true));
        }
        // Makes sure of the layout that the page numbers rely on: 12288 bytes in three pages. It
        // also shows that the values are in the main file and not in a log beside it, where
        // overwriting a page would miss them.
        QCOMPARE(QFileInfo(file).size(), 3 * 4096); // checkpointed: header, table, index
        {
            QFile damaged(file);
            QVERIFY(damaged.open(QIODevice::ReadWrite));
            // Page 2 starts at byte 4096 and page 3 at 8192. The first page with the file header
            // stays whole, so the file still looks like a database, unlike the garbage in the test
            // above.
            QVERIFY(damaged.seek((page - 1) * 4096));
            // Seeded with the page number, so every run writes the same bytes and a failure can be
            // repeated.
            QRandomGenerator noise(page);
            QByteArray bytes(4096, Qt::Uninitialized);
            for (char &byte : bytes)
                byte = char(noise.bounded(256));
            damaged.write(bytes);
        }

        // Starts capturing before the damaged file is opened, since the message about moving it is
        // written during that opening.
        ConsoleCapture console;
        {
            PreferencesStore store(file);
            QVERIFY(store.isPersistent());
            QVERIFY(!store.isReadOnly());
            QCOMPARE(store.getString("auth_token").has_value(), valuesCarried);
            if (valuesCarried) {
                QCOMPARE(store.getString("auth_token"), std::optional<QString>("secret"));
                QCOMPARE(store.getString("server_device_data"), std::optional<QString>(R"({"id":"d1"})"));
                QCOMPARE(store.getBool("terms_accepted"), std::optional<bool>(true));
            }
            // The new file must take changes in both rows, whether or not the old values could be
            // carried over.
            QVERIFY(store.setString("auth_token", "new"));
        }
        const QStringList aside = QDir(dir.path()).entryList({ "prefs.sqlite.unreadable-*" });
        QCOMPARE(aside.size(), 1);
        QCOMPARE(QFileInfo(dir.filePath(aside.first())).size(), 3 * 4096);
        QVERIFY(std::any_of(console.lines.cbegin(), console.lines.cend(),
            [](const QString &line) { return line.contains("偏好设置文件已损坏，已移至: "); }));

        // The next start finds a sound file with the new value.
        console.lines.clear();
        PreferencesStore again(file);
        QCOMPARE(again.getString("auth_token"), std::optional<QString>("new"));
        QCOMPARE(again.getBool("terms_accepted").has_value(), valuesCarried);
        // Still one file set aside: the replacement was sound, so this opening moved nothing and,
        // as the next check shows, reported nothing.
        QCOMPARE(QDir(dir.path()).entryList({ "prefs.sqlite.unreadable-*" }).size(), 1);
        QVERIFY(console.lines.isEmpty());
    }

    // Without write access to the data directory the stored session is still
    // read; a change fails and says so, and nothing stored is lost.
    void readOnlyDirectoryKeepsTheStoredValues()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("prefs.sqlite");
        {
            PreferencesStore store(file);
            QVERIFY(store.setString("auth_token", "secret"));
        }
        // The execute bit stays because a directory cannot be entered without it. With the write
        // bit gone, no file can be created beside the database, which SQLite does for its journal
        // or log.
        const QFileDevice::Permissions readable
            = QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup;
        QVERIFY(QFile::setPermissions(dir.path(), readable));
        QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner));
        ConsoleCapture console;
        {
            // Declared before the store and so destroyed after it: it covers the opening, both
            // refused changes and the closing.
            WithoutFileOverride asAUser;
            PreferencesStore store(file);
            // Read-only still counts as persistent, because the values come from the file. The two
            // flags have to be read together to know whether a change will last.
            QVERIFY(store.isPersistent());
            QVERIFY(store.isReadOnly());
            QCOMPARE(store.getString("auth_token"), std::optional<QString>("secret"));
            QVERIFY(!store.setString("auth_token", "other"));
            QVERIFY(!store.remove("auth_token"));
        }
        QVERIFY(console.lines.contains("[ERROR] 偏好设置文件不可写，以只读方式打开，更改不会保存: " + file));
        QVERIFY(std::any_of(console.lines.cbegin(), console.lines.cend(),
            [](const QString &line) { return line.contains("保存偏好设置失败: auth_token"); }));
        // This message belongs to another fallback, where values live in memory alone. It must not
        // appear when the file can be read.
        QVERIFY(!console.lines.contains("[ERROR] 偏好设置无法保存到文件，仅保存在内存中: " + file));

        // The write permission is given back so that the next store opens normally and the
        // temporary directory can be emptied at the end.
        QVERIFY(QFile::setPermissions(dir.path(), readable | QFileDevice::WriteOwner));
        QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        PreferencesStore again(file);
        QCOMPARE(again.getString("auth_token"), std::optional<QString>("secret"));
        // A file that cannot be written is not taken for a damaged one, so nothing was moved
        // aside.
        QVERIFY(QDir(dir.path()).entryList({ "prefs.sqlite.unreadable-*" }).isEmpty());
    }

    void writesFromAWorkerThreadReachTheFile()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("prefs.sqlite");
        {
            PreferencesStore store(file);
            store.setString("ui", "before");
            const QByteArray large(3 * 1024 * 1024, 'j');
            // The lambda uses the store and the buffer by reference, so the thread has to end
            // before this block does; the wait below sees to that. A failing QVERIFY in here
            // records the failure and leaves the lambda, not the test.
            QThread *worker = QThread::create([&] {
                QVERIFY(store.setBytes("backup_chat_group_1", large));
                QVERIFY(store.setString("from_worker", "中文"));
                QVERIFY(store.remove("ui"));
            });
            worker->start();
            QVERIFY(worker->wait(10000));
            // QThread::create hands the thread object to the caller.
            delete worker;
            // The worker's values are visible at once on the owning thread.
            QCOMPARE(store.getString("from_worker"), std::optional<QString>("中文"));
            // The worker has just removed this key. Finding "after" in the reopened file shows
            // that the writes of both threads arrive there in the order they were made.
            QVERIFY(store.setString("ui", "after"));
        }
        PreferencesStore store(file);
        QCOMPARE(store.readBytes("backup_chat_group_1")->size(), 3 * 1024 * 1024);
        QCOMPARE(store.getString("from_worker"), std::optional<QString>("中文"));
        QCOMPARE(store.getString("ui"), std::optional<QString>("after"));
    }

    void largeValuesAreReadFromTheFileWhenAsked()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("prefs.sqlite");
        const QByteArray bytes = QByteArray("[\n{\"text\":\"中文\"}\n]") + QByteArray(200 * 1024, ' ');
        // 102400 characters of three UTF-8 bytes each, about 300 KiB once stored, so the size in
        // characters and the size in bytes differ clearly.
        const QString longText = QString(100 * 1024, QChar(0x4E2D));
        {
            PreferencesStore store(file);
            QVERIFY(store.setBytes("backup_chat_group_1", bytes));
            QCOMPARE(store.readBytes("backup_chat_group_1"), std::optional<QByteArray>(bytes));
            // What an older version stored: the backup as a string.
            QVERIFY(store.setString("backup_chat_group_2", longText));
            QVERIFY(store.setString("short", "x"));
        }
        PreferencesStore store(file);
        // Large values are listed like small ones, although their contents are fetched later.
        QVERIFY(store.containsKey("backup_chat_group_1"));
        QVERIFY(store.keys().contains("backup_chat_group_2"));
        QVERIFY(!store.getString("backup_chat_group_1")); // bytes are no string
        QCOMPARE(store.getString("backup_chat_group_2"), std::optional<QString>(longText));
        // Reading a string as bytes gives its UTF-8 form; the opposite direction, bytes as a
        // string, is refused above.
        QCOMPARE(store.readBytes("backup_chat_group_2"), std::optional<QByteArray>(longText.toUtf8()));
        QCOMPARE(store.readBytes("short"), std::optional<QByteArray>("x"));
        QVERIFY(!store.readBytes("missing"));

        // Both large values come from the file, not from a copy loaded at start.
        {
            // The inner block ends the lives of the query and the database handle before
            // removeDatabase is called. Qt warns about a connection still in use otherwise.
            QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other");
            other.setDatabaseName(file);
            QVERIFY(other.open());
            QSqlQuery change(other);
            // The pattern matches both backup keys and leaves "short" alone. Both values become
            // blobs, yet the second key is still read as a string below, so its type does not
            // follow from how SQLite stores the value.
            QVERIFY(change.exec("UPDATE preferences SET value = CAST('[]' AS BLOB) WHERE key LIKE 'backup_chat_%'"));
            other.close();
        }
        QSqlDatabase::removeDatabase("other");
        QCOMPARE(store.readBytes("backup_chat_group_1"), std::optional<QByteArray>("[]"));
        QCOMPARE(store.getString("backup_chat_group_2"), std::optional<QString>("[]"));

        // Removing and overwriting must also hold for values that are fetched on demand. In
        // particular, a short text replacing a long one must be what the next read returns, not
        // the earlier contents of the file.
        QVERIFY(store.remove("backup_chat_group_1"));
        QVERIFY(!store.readBytes("backup_chat_group_1"));
        QVERIFY(store.setString("backup_chat_group_2", "now short"));
        QCOMPARE(store.readBytes("backup_chat_group_2"), std::optional<QByteArray>("now short"));
    }
};

QTEST_GUILESS_MAIN(TestPreferencesStore)
#include "tst_preferences_store.moc"
