#include "storage/conversation_tail.h"
#include "storage/local_storage_service.h"
#include "storage/message_list_codec.h"
#include "storage/preferences_store.h"
#include "support/file_contents.h"
#include "utils/console.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimeZone>
#include <QtTest>

#include <memory>

using MessageList = LocalStorageService::MessageList;

namespace {
QJsonObject message(int i, const QString &text = {})
{
    return QJsonObject { { "id", QStringLiteral("msg_%1").arg(i) },
        { "text", text.isEmpty() ? QStringLiteral("message %1").arg(i) : text },
        { "timestamp", QStringLiteral("2024-05-01T08:%1:00.000Z").arg(i % 60, 2, 10, QLatin1Char('0')) },
        { "isMe", i % 2 == 0 }, { "status", "sent" } };
}

MessageList messages(int count, int from = 0)
{
    MessageList list;
    for (int i = from; i < from + count; ++i)
        list.append(message(i));
    return list;
}

QByteArray jsonText(const MessageList &list)
{
    QJsonArray array;
    for (const QJsonObject &item : list)
        array.append(item);
    return QJsonDocument(array).toJson();
}
} // namespace

class TestConversationStore : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PreferencesStore> m_preferences;
    std::unique_ptr<LocalStorageService> m_storage;
    QStringList m_console;

    Paths paths() const { return Paths::underRoot(m_dir->path()); }
    QString chatFile(const QString &id) const
    {
        return paths().appDataDir() + "/chat_data/" + ConversationStore::fileNameFor(id);
    }
    // A new service on the same disk: it knows only what is stored.
    void restart()
    {
        QCoro::waitFor(m_storage->flush());
        m_storage = std::make_unique<LocalStorageService>(paths(), *m_preferences);
    }
    MessageList load(const QString &id) { return QCoro::waitFor(m_storage->loadChatMessages(id)); }
    void save(const QString &id, const MessageList &list) { QCoro::waitFor(m_storage->saveChatMessages(id, list)); }
    qsizetype consoleCount(const QString &start) const
    {
        return std::count_if(
            m_console.cbegin(), m_console.cend(), [&](const QString &l) { return l.startsWith(start); });
    }
    // Runs a statement on the preferences file through a connection of its own.
    void execOnPreferences(const QString &statement)
    {
        {
            QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "test_other");
            other.setDatabaseName(paths().preferencesFile());
            QVERIFY(other.open());
            QSqlQuery query(other);
            QVERIFY2(query.exec(statement), qPrintable(statement));
            other.close();
        }
        QSqlDatabase::removeDatabase("test_other");
    }
    QStringList asideFiles(const QString &id) const
    {
        return QDir(paths().appDataDir() + "/chat_data")
            .entryList({ ConversationStore::fileNameFor(id) + ".unreadable-*" }, QDir::Files);
    }

private slots:
    void initTestCase()
    {
        Console::setSink([this](const QString &line) { m_console.append(line); });
    }
    void cleanupTestCase() { Console::setSink({}); }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_preferences = std::make_unique<PreferencesStore>(paths().preferencesFile());
        m_storage = std::make_unique<LocalStorageService>(paths(), *m_preferences);
        m_console.clear();
    }
    void cleanup()
    {
        QCoro::waitFor(m_storage->flush());
        m_storage.reset();
    }

    void savedListLoadsBackInOrder()
    {
        MessageList list = messages(5);
        list[1].insert("text", "第二行\n\"quoted\" \\ \t tab 😀");
        list[2].insert("fileSize", 123456789);
        list[2].insert("uploadProgress", 0.5);
        list[3].insert("nested", QJsonObject { { "a", QJsonArray { 1, "two", QJsonValue::Null } } });
        list[4].remove("id");
        save("group_g1", list);

        // The file and the backup hold the same JSON array.
        const QByteArray text = readFile(chatFile("group_g1"));
        QCOMPARE(QJsonDocument::fromJson(text).array().size(), 5);
        QCOMPARE(m_preferences->readBytes("backup_chat_group_g1"), std::optional<QByteArray>(text));
        QVERIFY(!m_preferences->containsKey("chat_messages_group_g1"));

        restart();
        QCOMPARE(load("group_g1"), list);
    }

    void conversationIdInTheFileName_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("plain id kept") << "group_Ab-9.x"
                                       << "chat_group_Ab-9.x.json";
        QTest::newRow("separator") << "group_a/b"
                                   << "chat_group_a%2Fb.json";
        QTest::newRow("dot dot") << "group_..x"
                                 << "chat_group_%2E%2Ex.json";
        QTest::newRow("escape from the directory") << "../../x"
                                                   << "chat_%2E%2E%2F%2E%2E%2Fx.json";
        QTest::newRow("space and percent") << "group_a b%"
                                           << "chat_group_a%20b%25.json";
        QTest::newRow("Chinese") << "group_家"
                                 << "chat_group_%E5%AE%B6.json";
    }

    void conversationIdInTheFileName()
    {
        QFETCH(QString, id);
        QFETCH(QString, fileName);
        QCOMPARE(ConversationStore::fileNameFor(id), fileName);
        save(id, messages(1));
        QVERIFY(QFile::exists(paths().appDataDir() + "/chat_data/" + fileName));
        QCOMPARE(QDir(paths().appDataDir() + "/chat_data").entryList(QDir::Files).size(), 1);
        QVERIFY(m_preferences->containsKey("backup_chat_" + id));
    }

    void missingFileFallsBackToThePreferenceCopies()
    {
        // Nothing stored: an empty list, and the directory exists afterwards.
        QVERIFY(load("group_none").isEmpty());
        QVERIFY(QFileInfo(paths().appDataDir() + "/chat_data").isDir());

        m_preferences->setString("backup_chat_group_b", jsonText(messages(3)));
        QCOMPARE(load("group_b"), messages(3));
        QCOMPARE(QJsonDocument::fromJson(readFile(chatFile("group_b"))).array().size(), 3);

        // The legacy copy is written back, and then retired: the file and the backup are newer.
        m_preferences->setString("chat_messages_group_c", jsonText(messages(2)));
        QCOMPARE(load("group_c"), messages(2));
        QVERIFY(QFile::exists(chatFile("group_c")));
        QVERIFY(m_preferences->containsKey("backup_chat_group_c"));
        QVERIFY(!m_preferences->containsKey("chat_messages_group_c"));
        restart();
        QCOMPARE(load("group_c"), messages(2));
    }

    void undecodableFileIsMovedAsideAndTheBackupUsed_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("[{\"id\":");
        QTest::newRow("an object") << QByteArray("{\"id\":\"x\"}");
        QTest::newRow("an element that is no object") << QByteArray("[{\"id\":\"a\"}, 3]");
        QTest::newRow("empty file") << QByteArray();
    }

    void undecodableFileIsMovedAsideAndTheBackupUsed()
    {
        QFETCH(QByteArray, content);
        save("group_x", messages(4));
        restart();
        writeFile(chatFile("group_x"), content);

        QCOMPARE(load("group_x"), messages(4));
        const QStringList aside = asideFiles("group_x");
        QCOMPARE(aside.size(), 1);
        QCOMPARE(readFile(paths().appDataDir() + "/chat_data/" + aside.first()), content);
        restart();
        QCOMPARE(load("group_x"), messages(4));
    }

    void undecodableFileWithoutBackupIsKeptAside()
    {
        writeFile(chatFile("group_y"), "[garbage");
        QVERIFY(load("group_y").isEmpty());
        QCOMPARE(asideFiles("group_y").size(), 1);
        save("group_y", messages(1));
        QCOMPARE(readFile(paths().appDataDir() + "/chat_data/" + asideFiles("group_y").first()), "[garbage");
    }

    void otherLayoutsOfTheSameArrayLoad_data()
    {
        QTest::addColumn<QByteArray>("content");
        const MessageList list = messages(3);
        QTest::newRow("indented") << jsonText(list);
        QJsonArray array;
        for (const QJsonObject &item : list)
            array.append(item);
        QTest::newRow("compact") << QJsonDocument(array).toJson(QJsonDocument::Compact);
        QTest::newRow("one per line, raw newline in a string")
            << QByteArray("[\n{\"id\":\"msg_0\",\"text\":\"a\nb\"},\n{\"id\":\"msg_1\"}\n]");
    }

    void otherLayoutsOfTheSameArrayLoad()
    {
        QFETCH(QByteArray, content);
        writeFile(chatFile("group_l"), content);
        const MessageList expected = QJsonDocument::fromJson(content).isArray() ? [&] {
            MessageList list;
            for (const QJsonValue &value : QJsonDocument::fromJson(content).array())
                list.append(value.toObject());
            return list;
        }()
                                                                                : MessageList();
        QVERIFY(!expected.isEmpty());
        QCOMPARE(load("group_l"), expected);
        // A save after the load writes the same messages again.
        save("group_l", load("group_l"));
        restart();
        QCOMPARE(load("group_l"), expected);
    }

    void theLineLayoutIsReadInPlace_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("brokenAt"); // an object written over two lines there, or -1
        QTest::newRow("a few lines") << 3 << -1;
        QTest::newRow("megabytes, in parts") << 12000 << -1;
        QTest::newRow("megabytes, one object over two lines") << 12000 << 6000;
    }

    // A text of one message per line is cut into lines that share its buffer,
    // however many parts its line breaks are found in; a text that only looks
    // like it (one object over two lines) is read whole, with the same messages.
    void theLineLayoutIsReadInPlace()
    {
        QFETCH(int, count);
        QFETCH(int, brokenAt);
        MessageList list;
        QList<QByteArray> lines;
        for (int i = 0; i < count; ++i) {
            list.append(message(i, QStringLiteral("第%1条 ").arg(i) + QString(300, QLatin1Char('x'))));
            lines.append(MessageListCodec::encodeMessage(list.last()));
        }
        if (brokenAt >= 0)
            lines[brokenAt].replace("\"text\":", "\n\"text\":");
        const QByteArray text = MessageListCodec::join(StoredLines(lines));
        QThreadPool pool;
        QString error;
        const std::optional<MessageListCodec::Decoded> decoded
            = MessageListCodec::decode(text, &pool, &error, MessageListCodec::Keep::LinesAndMessages);
        QVERIFY2(decoded, qPrintable(error));
        QCOMPARE(decoded->messages, list);
        QCOMPARE(decoded->ids.size(), count);
        const qsizetype lastRow = decoded->encodedMessages.size() - 1;
        QCOMPARE(decoded->ids.last().text(decoded->encodedMessages.view(lastRow)), list.last().value("id").toString());
        const char *first = decoded->encodedMessages.view(0).data();
        const bool inPlace = first == text.constData() + 2;
        QCOMPARE(inPlace, brokenAt < 0);
        if (inPlace) {
            const char *last = decoded->encodedMessages.view(lastRow).data();
            QCOMPARE(last, text.constData() + text.size() - 2 - lines.last().size());
        }
    }

    // A conversation file of megabytes is read whole into one buffer that its
    // lines share; its document answers every record, and a change saved from
    // it rewrites the file with only that record different.
    void largeConversationOpensAndSavesThroughItsLines()
    {
        MessageList list;
        const QDateTime start(QDate(2024, 5, 1), QTime(8, 0), QTimeZone::utc());
        for (int i = 0; i < 20000; ++i) {
            QJsonObject record = message(i, QStringLiteral("第%1条 ").arg(i) + QString(240, QLatin1Char('x')));
            record.insert("timestamp", start.addSecs(i).toString(Qt::ISODateWithMs)); // in order
            list.append(record);
        }
        save("group_big", list);
        restart();
        const QByteArray stored = readFile(chatFile("group_big"));
        QVERIFY(stored.size() > 5 * 1024 * 1024);

        const std::shared_ptr<ConversationDocument> document = QCoro::waitFor(m_storage->openConversation("group_big"));
        QCOMPARE(document->size(), list.size());
        for (const int row : { 0, 1, 9999, 19999 }) {
            QCOMPARE(document->idAt(row), list.at(row).value("id").toString());
            QCOMPARE(document->at(row), list.at(row));
        }
        QCOMPARE(MessageListCodec::join(document->lines()), stored);

        QVERIFY(document->update("msg_5", QJsonObject { { "status", "read" } }));
        list[5].insert("status", "read");
        QCoro::waitFor(document->save());
        restart();
        QCOMPARE(load("group_big"), list);
        QCOMPARE(document->at(6), list.at(6));
    }

    void changedMessagesAreWrittenAnew()
    {
        MessageList list = messages(3000);
        save("group_e", list);
        list[10].insert("status", "read"); // changed in place
        list.insert(0, message(99999, "inserted")); // everything moves
        list.removeAt(2000);
        list.append(QJsonObject { { "text", "no id" } });
        save("group_e", list);
        restart();
        QCOMPARE(load("group_e"), list);

        // After a load the encoded forms come from the file; a change still shows.
        MessageList loaded = load("group_e");
        loaded[11].insert("status", "failed");
        loaded[0] = message(99999, "same id, new text");
        save("group_e", loaded);
        restart();
        QCOMPARE(load("group_e"), loaded);
    }

    void savesOfOneConversationKeepTheirOrderAndTheNewestWins()
    {
        QSignalSpy changed(m_storage.get(), &LocalStorageService::conversationChanged);
        std::vector<QCoro::Task<>> saves;
        for (int i = 1; i <= 40; ++i)
            saves.push_back(m_storage->saveChatMessages("group_o", messages(i)));
        QCoro::Task<MessageList> loaded = m_storage->loadChatMessages("group_o");
        for (auto &task : saves)
            QCoro::waitFor(std::move(task));
        QCOMPARE(QCoro::waitFor(std::move(loaded)), messages(40));

        // The queued saves were folded into fewer writes.
        const qsizetype writes = consoleCount("聊天消息已保存到永久存储");
        QVERIFY2(writes >= 1 && writes < 40, qPrintable(QString::number(writes)));
        QCOMPARE(changed.size(), writes);
        QCOMPARE(changed.first().first().toString(), "group_o");
        restart();
        QCOMPARE(load("group_o"), messages(40));
    }

    void updatesSeeEachOther()
    {
        save("group_u", messages(1));
        QSignalSpy changed(m_storage.get(), &LocalStorageService::conversationChanged);
        std::vector<QCoro::Task<MessageList>> updates;
        bool onCallingThread = true;
        for (int i = 1; i <= 30; ++i) {
            updates.push_back(m_storage->updateChatMessages("group_u", [i, &onCallingThread](MessageList list) {
                onCallingThread = onCallingThread && QThread::currentThread() == QCoreApplication::instance()->thread();
                list.append(message(i));
                return list;
            }));
            if (i % 10 == 0)
                m_storage->saveChatMessages("group_other", messages(i));
        }
        MessageList last;
        for (auto &task : updates)
            last = QCoro::waitFor(std::move(task));
        QCOMPARE(last, messages(31));
        QVERIFY(onCallingThread);
        // The updates queued behind a running one were folded into its
        // successor's one load and one write. How many ran alone depends on
        // how soon the workers finish: on an idle machine only the first.
        qsizetype writes = 0;
        for (const QList<QVariant> &signal : std::as_const(changed))
            writes += signal.first().toString() == "group_u";
        QVERIFY2(writes >= 2 && writes < 30, qPrintable(QString::number(writes)));
        restart();
        QCOMPARE(load("group_u"), messages(31));
    }

    void failedFileWriteKeepsTheListInBothPreferences()
    {
        // A directory where the file should be: the backup is written, the file cannot be.
        QVERIFY(QDir().mkpath(chatFile("group_f")));
        save("group_f", messages(2));
        QVERIFY(m_preferences->readBytes("backup_chat_group_f"));
        QCOMPARE(m_preferences->readBytes("backup_chat_group_f"), m_preferences->readBytes("chat_messages_group_f"));
        QCOMPARE(consoleCount("保存聊天消息失败: "), 1);
    }

    void refusedBackupLeavesNoStaleCopyAndRecoveryTakesTheFullList()
    {
        save("group_big", messages(1));
        // The preferences refuse a backup beyond a size, as they do for a
        // history too large for them; the legacy copy is another key.
        execOnPreferences("CREATE TRIGGER refuse_large_backup BEFORE INSERT ON preferences "
                          "WHEN NEW.key = 'backup_chat_group_big' AND length(NEW.value) > 2000 "
                          "BEGIN SELECT RAISE(ABORT, 'too large'); END");
        m_console.clear();
        for (int count = 300; count <= 303; ++count)
            save("group_big", messages(count));
        QVERIFY(!m_preferences->containsKey("backup_chat_group_big")); // no one-message backup left
        // The file holds every list: only the backup's failure is said, once.
        QCOMPARE(consoleCount("保存聊天消息备份失败: 无法写入偏好设置备份 backup_chat_group_big"), 1);
        QCOMPARE(consoleCount("保存聊天消息失败"), 0);
        QCOMPARE(consoleCount("聊天消息已保存到永久存储: "), 4);

        writeFile(chatFile("group_big"), "[{\"id\":");
        restart();
        m_console.clear();
        QCOMPARE(load("group_big"), messages(303));
        QCOMPARE(consoleCount("从旧版存储迁移了303条聊天消息"), 1);

        // Once the backup fits again it is written, and its failure is said anew.
        save("group_big", messages(5));
        QCOMPARE(m_preferences->readBytes("backup_chat_group_big"), readFile(chatFile("group_big")));
        m_console.clear();
        save("group_big", messages(310));
        QCOMPARE(consoleCount("保存聊天消息备份失败: "), 1);
    }

    // Which stored copy a load takes: the file while it can be read, unless
    // the backup's stamp is later than the file's (the file's last write
    // failed), else the backup (every save writes it, or removes it when it
    // cannot), else the legacy copy; never merely the longest, since messages
    // are deleted too. Whatever is taken is written back, and the older
    // copies retired. Copies stored by an older version carry no stamp.
    void recoveryTakesTheNewestCopy_data()
    {
        const QByteArray unreadable("[{\"id\":");
        const MessageList shortened = messages(2) + messages(1, 10); // msg_0, msg_1, msg_10
        QTest::addColumn<QByteArray>("file"); // empty: absent
        QTest::addColumn<QByteArray>("backup");
        QTest::addColumn<QString>("backupStamp"); // against the file's time; empty: none
        QTest::addColumn<QByteArray>("legacy");
        QTest::addColumn<MessageList>("expected");
        QTest::newRow("file, over longer copies")
            << jsonText(messages(1)) << jsonText(messages(3)) << "" << jsonText(messages(5)) << messages(1);
        QTest::newRow("file, newer than the backup")
            << jsonText(messages(1)) << jsonText(messages(3)) << "earlier" << QByteArray() << messages(1);
        QTest::newRow("file, as new as the backup")
            << jsonText(messages(1)) << jsonText(messages(3)) << "same" << QByteArray() << messages(1);
        QTest::newRow("backup, newer than the file")
            << jsonText(messages(5)) << jsonText(shortened) << "later" << QByteArray() << shortened;
        QTest::newRow("file, the newer backup unreadable")
            << jsonText(messages(1)) << unreadable << "later" << QByteArray() << messages(1);
        QTest::newRow("file, a stamp that is no time")
            << jsonText(messages(1)) << jsonText(messages(3)) << "soon" << QByteArray() << messages(1);
        QTest::newRow("backup newer and shorter than legacy")
            << QByteArray() << jsonText(shortened) << "" << jsonText(messages(5)) << shortened;
        QTest::newRow("backup longer than legacy")
            << QByteArray() << jsonText(messages(5)) << "" << jsonText(messages(2)) << messages(5);
        QTest::newRow("unreadable file, backup shorter")
            << unreadable << jsonText(shortened) << "" << jsonText(messages(5)) << shortened;
        QTest::newRow("no backup: legacy")
            << QByteArray() << QByteArray() << "" << jsonText(messages(3)) << messages(3);
        QTest::newRow("unreadable file, no backup: legacy")
            << unreadable << QByteArray() << "" << jsonText(messages(3)) << messages(3);
        QTest::newRow("unreadable backup: legacy")
            << QByteArray() << unreadable << "" << jsonText(messages(2)) << messages(2);
        QTest::newRow("backup alone") << QByteArray() << jsonText(messages(4)) << "" << QByteArray() << messages(4);
        QTest::newRow("nothing") << QByteArray() << QByteArray() << "" << QByteArray() << MessageList();
    }

    void recoveryTakesTheNewestCopy()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, backup);
        QFETCH(QString, backupStamp);
        QFETCH(QByteArray, legacy);
        QFETCH(MessageList, expected);
        const QDateTime fileTime = QDateTime::currentDateTime().addSecs(-60);
        if (!file.isEmpty()) {
            writeFile(chatFile("group_r"), file);
            QFile written(chatFile("group_r"));
            QVERIFY(written.open(QIODevice::ReadWrite));
            QVERIFY(written.setFileTime(fileTime, QFileDevice::FileModificationTime));
        }
        const QHash<QString, QString> stamps { { "earlier", QString::number(fileTime.toMSecsSinceEpoch() - 1) },
            { "same", QString::number(fileTime.toMSecsSinceEpoch()) },
            { "later", QString::number(fileTime.toMSecsSinceEpoch() + 1) }, { "soon", "soon" } };
        if (!backupStamp.isEmpty())
            m_preferences->setString("chat_backup_stamp_group_r", stamps.value(backupStamp));
        // The backup as an older version stored it (a string), the legacy copy as bytes.
        if (!backup.isEmpty())
            m_preferences->setString("backup_chat_group_r", QString::fromUtf8(backup));
        if (!legacy.isEmpty())
            m_preferences->setBytes("chat_messages_group_r", legacy);
        QCOMPARE(load("group_r"), expected);
        restart();
        QCOMPARE(load("group_r"), expected);
        if (expected.isEmpty() || file == jsonText(expected))
            return; // nothing to write back
        QCOMPARE(m_preferences->readBytes("backup_chat_group_r"), readFile(chatFile("group_r")));
        QVERIFY(!m_preferences->containsKey("chat_messages_group_r"));
    }

    // A legacy copy left by a failed save never outlives the list it held:
    // the next save that succeeds retires it, so messages deleted since do not
    // come back when the file is lost.
    void staleLegacyCopyNeverOutlivesItsList()
    {
        // A directory where the file should be: the save fails and leaves the legacy copy.
        QVERIFY(QDir().mkpath(chatFile("group_s")));
        save("group_s", messages(5));
        QVERIFY(m_preferences->containsKey("chat_messages_group_s"));
        QVERIFY(QDir(chatFile("group_s")).removeRecursively());

        const MessageList shortened = messages(2) + messages(1, 10);
        save("group_s", shortened);
        QVERIFY(!m_preferences->containsKey("chat_messages_group_s"));
        QVERIFY(QFile::remove(chatFile("group_s")));
        restart();
        QCOMPARE(load("group_s"), shortened);
    }

    void pendingSavesAreWrittenWhenTheServiceGoes()
    {
        for (int i = 1; i <= 5; ++i)
            m_storage->saveChatMessages("group_d", messages(i));
        m_storage = std::make_unique<LocalStorageService>(paths(), *m_preferences);
        QCOMPARE(load("group_d"), messages(5));
    }

    // An update whose read has begun when the service goes resumes after it
    // and writes its list with workers of its own, never with the store's memory.
    // (Read from the disk, the list takes long enough that the update waits for it.)
    void startedUpdateIsWrittenWhenTheServiceGoes()
    {
        save("group_w", messages(300));
        restart();
        QCoro::Task<MessageList> updating = m_storage->updateChatMessages("group_w", [](MessageList list) {
            list.append(message(300));
            return list;
        });
        m_storage.reset();
        QCOMPARE(QCoro::waitFor(std::move(updating)), messages(301));
        m_storage = std::make_unique<LocalStorageService>(paths(), *m_preferences);
        QCOMPARE(load("group_w"), messages(301));
    }

    // A flush waits for one busy conversation after the other; when the
    // service goes while it waits for the first, the flush ends without
    // asking the gone store about the second, whose save is written anyway.
    void flushEndsWhenTheServiceGoesWhileItWaits()
    {
        m_storage->saveChatMessages("group_f1", messages(3));
        m_storage->saveChatMessages("group_f2", messages(4));
        QCoro::Task<> flushing = m_storage->flush();
        m_storage.reset();
        QCoro::waitFor(std::move(flushing));
        m_storage = std::make_unique<LocalStorageService>(paths(), *m_preferences);
        QCOMPARE(load("group_f1"), messages(3));
        QCOMPARE(load("group_f2"), messages(4));
    }

    // The newest records from the end of a file alone: the whole lines of its
    // last bytes, or nothing when the file is in another form.
    void tailOfAFile_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<QStringList>("ids");
        const QByteArray a = R"({"id":"a","text":"one"})";
        const QByteArray b = R"({"id":"b","text":"two"})";
        const QByteArray c = R"({"id":"c","text":"three"})";
        const QByteArray lines = "[\n" + a + ",\n" + b + ",\n" + c + "\n]";
        QTest::newRow("the whole of a short file") << lines << qint64(65536) << QStringList { "a", "b", "c" };
        QTest::newRow("cut inside a line: that line is left out")
            << lines << qint64(b.size() + c.size() + 8) << QStringList { "b", "c" };
        QTest::newRow("cut at a line's start") << lines << qint64(c.size() + 2) << QStringList {};
        QTest::newRow("one record longer than the tail") << lines << qint64(c.size() - 4) << QStringList {};
        QTest::newRow("an empty list") << QByteArray("[]") << qint64(65536) << QStringList {};
        QTest::newRow("one line") << QByteArray("[" + a + "," + b + "]") << qint64(65536) << QStringList {};
        QTest::newRow("indented") << QJsonDocument(
            QJsonArray { QJsonDocument::fromJson(a).object(), QJsonDocument::fromJson(b).object() })
                                         .toJson(QJsonDocument::Indented)
                                  << qint64(65536) << QStringList {};
        QTest::newRow("a bad line among the last")
            << QByteArray("[\n" + a + ",\n{\"id\":\"b\",\n" + c + "\n]") << qint64(65536) << QStringList {};
        QTest::newRow("a line without its separator")
            << QByteArray("[\n" + a + "\n" + b + "\n]") << qint64(65536) << QStringList {};
        QTest::newRow("cut off before its end") << lines.chopped(3) << qint64(65536) << QStringList {};
    }
    void tailOfAFile()
    {
        QFETCH(QByteArray, text);
        QFETCH(qint64, maxBytes);
        QFETCH(QStringList, ids);
        const QString path = m_dir->filePath("list.json");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
        file.close();
        const MessageListCodec::Decoded tail = ConversationTail::read(path, maxBytes);
        QStringList idTexts;
        for (qsizetype k = 0; k < tail.ids.size(); ++k)
            idTexts.append(tail.ids.at(k).text(tail.encodedMessages.at(k)));
        QCOMPARE(idTexts, ids);
        QCOMPARE(tail.messages.size(), ids.size());
        QCOMPARE(tail.encodedMessages.size(), ids.size());
        if (!ids.isEmpty())
            QCOMPARE(tail.messages.last().value("id").toString(), ids.last());
        QVERIFY(ConversationTail::read(m_dir->filePath("missing.json")).ids.isEmpty());
    }

    // What the store wrote is read back from the end as the newest records;
    // a list held in memory is not read from the end at all.
    void newestRecordsOfAStoredConversation()
    {
        MessageList list;
        for (int i = 0; i < 2000; ++i)
            list.append(QJsonObject { { "id", QString("n%1").arg(i) }, { "text", QString("message %1").arg(i) },
                { "timestamp",
                    QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).addSecs(i).toString(Qt::ISODateWithMs) } });
        QCoro::waitFor(m_storage->saveChatMessages("group_t", list));
        QCoro::waitFor(m_storage->flush());
        QVERIFY(QCoro::waitFor(m_storage->readConversationTail("group_t")).ids.isEmpty());

        m_storage = std::make_unique<LocalStorageService>(paths(), *m_preferences);
        const MessageListCodec::Decoded tail = QCoro::waitFor(m_storage->readConversationTail("group_t"));
        QVERIFY(tail.ids.size() > 100 && tail.ids.size() < 2000);
        const qsizetype older = 2000 - tail.ids.size();
        for (qsizetype k = 0; k < tail.ids.size(); ++k)
            QCOMPARE(tail.messages.at(k), list.at(older + k));
        QVERIFY(QCoro::waitFor(m_storage->readConversationTail("group_none")).ids.isEmpty());
    }

    void booleanPreferences()
    {
        QVERIFY(!m_storage->getBool("terms_accepted"));
        QVERIFY(m_storage->setBool("terms_accepted", true));
        QCOMPARE(m_storage->getBool("terms_accepted"), std::optional<bool>(true));
    }
};

QTEST_GUILESS_MAIN(TestConversationStore)
#include "tst_conversation_store.moc"
