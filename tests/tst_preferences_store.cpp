#include "services/preferences_store.h"

#include <QFile>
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
            QVERIFY(store.setStringList("favorite_messages", {"{\"a\":1}", "", "中文"}));
            QVERIFY(store.setString("empty", ""));
            QVERIFY(store.setString("removed", "x"));
            QVERIFY(store.remove("removed"));
        }
        PreferencesStore store(file);
        QCOMPARE(store.getString("auth_token"), std::optional<QString>("secret"));
        QCOMPARE(store.getBool("terms_accepted"), std::optional<bool>(true));
        QCOMPARE(store.getStringList("favorite_messages"),
                 std::optional<QStringList>(QStringList{"{\"a\":1}", "", "中文"}));
        QCOMPARE(store.getString("empty"), std::optional<QString>(""));
        QVERIFY(!store.containsKey("removed"));
    }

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
        QCOMPARE(store.getBool("flag"), std::optional<bool>(false));
        // Overwriting with another type replaces the value.
        store.setStringList("text", {"a"});
        QVERIFY(!store.getString("text"));
        QCOMPARE(store.getStringList("text"), std::optional<QStringList>(QStringList{"a"}));
    }

    void fileIsPrivateToTheUser()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("nested/prefs.sqlite");
        PreferencesStore store(file);
        store.setString("auth_token", "secret");
        QCOMPARE(QFile::permissions(file) & QFileDevice::Permissions(0x7077), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // SQLite's companions carry the token too.
        QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
                                          | QFileDevice::WriteOther;
        for (const char *suffix : {"-wal", "-shm"}) {
            if (QFile::exists(file + suffix))
                QCOMPARE(QFile::permissions(file + suffix) & others, QFileDevice::Permissions());
        }
    }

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
        const QStringList aside = QDir(dir.path()).entryList({"prefs.sqlite.unreadable-*"});
        QCOMPARE(aside.size(), 1);
        QCOMPARE(QFileInfo(dir.filePath(aside.first())).size(), 4096);
    }

    void writesFromAWorkerThreadReachTheFile()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("prefs.sqlite");
        {
            PreferencesStore store(file);
            store.setString("ui", "before");
            const QByteArray large(3 * 1024 * 1024, 'j');
            QThread *worker = QThread::create([&] {
                QVERIFY(store.setStringUtf8("backup_chat_group_1", large));
                QVERIFY(store.setString("from_worker", "中文"));
                QVERIFY(store.remove("ui"));
            });
            worker->start();
            QVERIFY(worker->wait(10000));
            delete worker;
            // The worker's values are visible at once on the owning thread.
            QCOMPARE(store.getString("from_worker"), std::optional<QString>("中文"));
            QVERIFY(store.setString("ui", "after"));
        }
        PreferencesStore store(file);
        QCOMPARE(store.getString("backup_chat_group_1")->size(), 3 * 1024 * 1024);
        QCOMPARE(store.getString("from_worker"), std::optional<QString>("中文"));
        QCOMPARE(store.getString("ui"), std::optional<QString>("after"));
    }
};

QTEST_GUILESS_MAIN(TestPreferencesStore)
#include "tst_preferences_store.moc"
