#include "platform/desktop_entry.h"
#include "platform/gallery_saver.h"
#include "platform/paths.h"
#include "share/sent_share_records.h"
#include "storage/conversation_document.h"
#include "storage/conversation_store.h"
#include "storage/local_storage_service.h"
#include "storage/preferences_store.h"
#include "support/await_task.h"
#include "support/console_capture.h"
#include "support/file_contents.h"
#include "support/small_file_system.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtConcurrent>
#include <QtTest>

#include <memory>

namespace {
QJsonObject record(const QString &id, const QString &text, bool isMe)
{
    return { { "id", id }, { "text", text }, { "timestamp", "2024-05-01T08:00:00.000Z" }, { "isMe", isMe },
        { "status", "sent" } };
}

// The ids of the records a conversation file holds, in order.
QStringList idsIn(const QByteArray &text)
{
    QStringList ids;
    for (const QJsonValue &item : QJsonDocument::fromJson(text).array())
        ids.append(item["id"].toString());
    return ids;
}
} // namespace

// Every file the app writes whole, on a file system that is full: the old
// file stays as it was, the caller hears of the failure, and what could not
// be written is written once there is room again.
class TestFullDisk : public QObject
{
    Q_OBJECT

    std::unique_ptr<SmallFileSystem> m_disk;
    std::unique_ptr<PreferencesStore> m_preferences;
    std::unique_ptr<LocalStorageService> m_storage;

    Paths paths() const { return Paths::underRoot(m_disk->path()); }
    QString chatFile(const QString &id) const
    {
        return paths().appDataDir() + "/chat_data/" + ConversationStore::fileNameFor(id);
    }
    QString cacheDirectory() const { return paths().appDataDir() + "/files_cache"; }
    QStringList cacheListing() const { return QDir(cacheDirectory()).entryList(QDir::Files | QDir::Hidden); }
    void fill() { QVERIFY2(m_disk->fill(), "the small file system did not fill"); }

private slots:
    void init()
    {
        m_disk = std::make_unique<SmallFileSystem>();
        QVERIFY2(m_disk->isMounted(), qPrintable(m_disk->error()));
        m_preferences = std::make_unique<PreferencesStore>(paths().preferencesFile());
        QVERIFY(m_preferences->isPersistent());
        m_storage = std::make_unique<LocalStorageService>(paths(), *m_preferences);
    }
    void cleanup()
    {
        if (m_storage)
            QCoro::waitFor(m_storage->flush());
        m_storage.reset();
        m_preferences.reset();
        m_disk.reset();
    }

    // The open conversation while the disk is full: the file keeps the last
    // list written, no save is logged as done, and the records received and
    // sent meanwhile reach the file with the next save once there is room,
    // or when the app ends.
    void conversationKeepsItsRecordsUntilThereIsRoom_data()
    {
        QTest::addColumn<bool>("atTheEnd");
        QTest::newRow("next save") << false;
        QTest::newRow("at the end") << true;
    }
    void conversationKeepsItsRecordsUntilThereIsRoom()
    {
        QFETCH(bool, atTheEnd);
        const QString id = "group_g";
        std::shared_ptr<ConversationDocument> document = QCoro::waitFor(m_storage->openConversation(id));
        document->append(record("peer_1", "before", false));
        QCoro::waitFor(document->save());
        const QByteArray before = readFile(chatFile(id));
        QCOMPARE(idsIn(before), QStringList { "peer_1" });

        fill();
        {
            ConsoleCapture console;
            document->insertByTime({ record("peer_2", "while full", false) });
            QCoro::waitFor(document->save());
            document->append(record("own_1", "my own text while full", true));
            QCoro::waitFor(document->save());
            QCOMPARE(readFile(chatFile(id)), before);
            // Nothing of the refused writes is left beside it.
            QCOMPARE(QFileInfo(chatFile(id)).dir().entryList(QDir::Files | QDir::Hidden),
                QStringList { QFileInfo(chatFile(id)).fileName() });
            QVERIFY2(console.lines.filter("聊天消息已保存到永久存储").isEmpty(), qPrintable(console.lines.join('\n')));
            QVERIFY(!console.lines.filter("保存聊天消息失败: ").isEmpty());
        }
        m_disk->makeRoom();

        QStringList expected { "peer_1", "peer_2", "own_1" };
        if (atTheEnd) {
            document.reset();
            m_storage.reset();
        } else {
            document->append(record("peer_3", "after", false));
            expected.append("peer_3");
            QCoro::waitFor(document->save());
        }
        QCOMPARE(idsIn(readFile(chatFile(id))), expected);
        QVERIFY(readFile(chatFile(id)).contains("my own text while full"));
    }

    // A file for the cache is refused whole on a full disk, and the index
    // stays as it was, also for a change of the index alone.
    void cacheRefusesWhatItCannotStore()
    {
        const QString first = "http://127.0.0.1:1/api/files/first";
        const QString gone = "http://127.0.0.1:1/api/files/gone";
        const QString second = "http://127.0.0.1:1/api/files/second";
        QVERIFY(awaitTask(m_storage->saveFileToCache(first, "first file", "first.txt")));
        const std::optional<QString> gonePath = awaitTask(m_storage->saveFileToCache(gone, "gone", "gone.txt"));
        QVERIFY(gonePath);
        QVERIFY(QFile::remove(*gonePath));
        const QString indexPath = cacheDirectory() + "/file_mapping.json";
        const QByteArray indexBefore = readFile(indexPath);
        const QStringList listingBefore = cacheListing();

        fill();
        const QByteArray bytes(500, 'b');
        QCOMPARE(awaitTask(m_storage->saveFileToCache(second, bytes, "second.txt")), std::nullopt);
        // The lookup of a file that is gone removes its entry: an index change alone.
        QCOMPARE(awaitTask(m_storage->getFileFromCache(gone)), std::nullopt);
        QCOMPARE(readFile(indexPath), indexBefore);
        QCOMPARE(cacheListing(), listingBefore);

        m_disk->makeRoom();
        const std::optional<QString> stored = awaitTask(m_storage->saveFileToCache(second, bytes, "second.txt"));
        QVERIFY(stored);
        QCOMPARE(readFile(*stored), bytes);
        QCOMPARE(awaitTask(m_storage->getFileFromCache(second)), stored);
        QVERIFY(awaitTask(m_storage->getFileFromCache(first)));
    }

    // The records of what this device shared go into the group's conversation.
    void shareRecordsWaitForRoom()
    {
        const SentShareRecords records({ *m_storage, *m_preferences, QUrl("http://127.0.0.1:1") });
        QVERIFY(awaitTask(records.recordText("g", "first share", { { "id", "share_1" } })));
        const QByteArray before = readFile(chatFile("group_g"));
        QCOMPARE(idsIn(before), QStringList { "share_1" });

        fill();
        awaitTask(records.recordText("g", "shared while full", { { "id", "share_2" } }));
        QCOMPARE(readFile(chatFile("group_g")), before);

        m_disk->makeRoom();
        QVERIFY(awaitTask(records.recordText("g", "shared after", { { "id", "share_3" } })));
        QCOMPARE(idsIn(readFile(chatFile("group_g"))), (QStringList { "share_1", "share_2", "share_3" }));
    }

    // A value the preferences file refuses is not answered either: what is
    // read is what the next start reads.
    void preferencesKeepTheirOldValues()
    {
        QVERIFY(m_preferences->setString("note", "old"));
        QVERIFY(m_preferences->setStringList("list", { "a", "b" }));
        // Larger than anything the file's journal has room for already.
        const QString large(256 * 1024, 'n');

        fill();
        QVERIFY(!m_preferences->setString("note", large));
        QVERIFY(!m_preferences->setStringList("list", { large }));
        QCOMPARE(m_preferences->getString("note"), "old");
        QCOMPARE(m_preferences->getStringList("list"), (QStringList { "a", "b" }));

        m_disk->makeRoom();
        {
            const PreferencesStore reopened(paths().preferencesFile());
            QCOMPARE(reopened.getString("note"), "old");
            QCOMPARE(reopened.getStringList("list"), (QStringList { "a", "b" }));
        }
        QVERIFY(m_preferences->setString("note", large));
        QCOMPARE(m_preferences->getString("note"), large);
        const PreferencesStore reopened(paths().preferencesFile());
        QCOMPARE(reopened.getString("note"), large);
    }

    // A disk that is full when the app starts is not a damaged file: the
    // preferences file is read as it is, so the session, the terms agreement
    // and the history are there; changes fail while the disk is full and are
    // kept once it has room, from the store's own thread and then from others.
    void aFullDiskAtStartKeepsTheSession()
    {
        QVERIFY(m_preferences->setString("auth_token", "the-session"));
        QVERIFY(m_preferences->setBool("terms_accepted", true));
        QVERIFY(m_preferences->setString("server_device_data", R"({"id":"server-1"})"));
        QCoro::waitFor(m_storage->saveChatMessages("group_g", { record("peer_1", "kept", false) }));
        QCoro::waitFor(m_storage->flush());
        m_storage.reset();
        m_preferences.reset();
        const QString file = paths().preferencesFile();
        const QByteArray original = readFile(file);

        fill();
        m_preferences = std::make_unique<PreferencesStore>(file);
        m_storage = std::make_unique<LocalStorageService>(paths(), *m_preferences);
        QVERIFY(m_preferences->isPersistent());
        QVERIFY(!m_preferences->isReadOnly());
        QCOMPARE(m_preferences->getString("auth_token"), "the-session");
        QCOMPARE(m_preferences->getBool("terms_accepted"), std::optional<bool>(true));
        QCOMPARE(m_preferences->getString("server_device_data"), R"({"id":"server-1"})");
        const LocalStorageService::MessageList history = QCoro::waitFor(m_storage->loadChatMessages("group_g"));
        QCOMPARE(history.size(), 1);
        QCOMPARE(history.first().value("id").toString(), "peer_1");
        QCOMPARE(QDir(paths().appDataDir()).entryList({ "preferences.sqlite.*" }), QStringList());
        QCOMPARE(readFile(file), original);

        const QString large(256 * 1024, 'n');
        QVERIFY(!m_preferences->setString("note", large));
        QVERIFY(!m_preferences->getString("note"));
        QCOMPARE(m_preferences->getString("auth_token"), "the-session");

        m_disk->makeRoom();
        QVERIFY(m_preferences->setString("note", large));
        QVERIFY(QtConcurrent::run([this] { return m_preferences->setString("from a worker", "kept"); }).result());
        m_storage.reset();
        m_preferences.reset();
        const PreferencesStore reopened(file);
        QCOMPARE(reopened.getString("note"), large);
        QCOMPARE(reopened.getString("from a worker"), "kept");
        QCOMPARE(reopened.getString("auth_token"), "the-session");
    }

    // The desktop entry and a picture saved to the gallery are new files:
    // on a full disk there is none, not an empty one.
    void newFilesAreWholeOrAbsent()
    {
        const QString applications = m_disk->path() + "/applications";
        const QString entry = applications + "/" + DesktopEntry::kFileName;
        const QString pictures = m_disk->path() + "/pictures";
        const QString picture = m_disk->path() + "/picture.jpg";
        QVERIFY(QDir().mkpath(applications));
        QVERIFY(QDir().mkpath(pictures));
        writeFile(picture, QByteArray(500, 'p'));
        DesktopGallerySaver gallery(pictures, pictures);

        // The entry is written only for a program that exists: this test's own.
        const QString program = QCoreApplication::applicationFilePath();
        fill();
        QVERIFY(!DesktopEntry::installIfAbsent({ m_disk->path() }, program));
        QVERIFY(!awaitTask(gallery.saveAsPicture(picture)).ok());
        QCOMPARE(QDir(applications).entryList(QDir::Files | QDir::Hidden), QStringList());
        QCOMPARE(QDir(pictures).entryList(QDir::Files | QDir::Hidden), QStringList());

        m_disk->makeRoom();
        QVERIFY(DesktopEntry::installIfAbsent({ m_disk->path() }, program));
        QCOMPARE(readFile(entry), DesktopEntry::text(program).toUtf8());
        const GallerySaveResult saved = awaitTask(gallery.saveAsPicture(picture));
        QVERIFY(saved.ok());
        QCOMPARE(readFile(saved.savedPath), QByteArray(500, 'p'));
    }
};

QTEST_GUILESS_MAIN(TestFullDisk)
#include "tst_full_disk.moc"
