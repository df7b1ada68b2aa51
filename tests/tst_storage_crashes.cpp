#include "platform/paths.h"
#include "platform/whole_file_writer.h"
#include "storage/conversation_store.h"
#include "storage/file_cache.h"
#include "storage/local_storage_service.h"
#include "storage/preferences_store.h"
#include "support/record_ids.h"
#include "support/small_file_system.h"
#include "utils/console.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

using MessageList = ConversationStore::MessageList;

namespace {
constexpr int kLong = 60000; // a sanitizer build's child starts slowly on a busy machine

// Set in the environment of a child run of this test: what it does, with the
// storage below the root and the preferences file named beside it.
constexpr char kChildVariable[] = "PALIMO_TEST_STORAGE_CHILD";
constexpr char kRootVariable[] = "PALIMO_TEST_STORAGE_ROOT";
constexpr char kPreferencesVariable[] = "PALIMO_TEST_STORAGE_PREFERENCES";
const QString kConversation = QStringLiteral("group_g");

QJsonObject message(qsizetype i)
{
    return QJsonObject { { "id", QStringLiteral("msg_%1").arg(i) },
        { "text", QStringLiteral("message %1, long enough to make a conversation file of some size").arg(i) },
        { "timestamp", QDateTime(QDate(2024, 5, 1), QTime(8, 0), Qt::UTC).addSecs(i).toString(Qt::ISODateWithMs) },
        { "isMe", i % 2 == 0 }, { "status", "sent" } };
}

MessageList messages(qsizetype count)
{
    MessageList list;
    for (qsizetype i = 0; i < count; ++i)
        list.append(message(i));
    return list;
}

// --- The child: saves, and is killed while it does ----------------------------

void say(const QString &line)
{
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

// Blocks until the parent sends a line (or ends).
void awaitParent()
{
    std::string line;
    std::getline(std::cin, line);
}

// "saves": saves a long conversation again and again, one message more each
// time, saying "saved N" after each. "full disk": saves three messages, then,
// when told, five, saying "saved" and whether the file took each. "writer
// POINT": saves three messages, then writes four through a writer up to the
// point ("opened", "half", "written") and says "ready". "cache": stores 4 MiB
// files in the file cache one after another, saying "cached N" after each.
int runChild(int &argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    Console::setSink([](const QString &) {});
    const QStringList mode = qEnvironmentVariable(kChildVariable).split(u' ');
    const QString appData = Paths::underRoot(qEnvironmentVariable(kRootVariable)).appDataDir();
    PreferencesStore preferences(qEnvironmentVariable(kPreferencesVariable));
    if (mode.first() == u"cache") {
        FileCache cache([appData] { return appData; }, systemClock());
        const QByteArray bytes(4 << 20, 'c');
        for (int i = 0;; ++i) {
            QCoro::waitFor(cache.saveFileToCache(QStringLiteral("/api/files/%1").arg(i), bytes, "photo.jpg"));
            say(QStringLiteral("cached %1").arg(i));
        }
    }
    ConversationStore store(preferences, [appData] { return appData; });
    if (mode.first() == u"saves") {
        for (MessageList list = messages(20000);; list.append(message(list.size()))) {
            QCoro::waitFor(store.saveChatMessages(kConversation, list));
            say(QStringLiteral("saved %1").arg(list.size()));
        }
    }
    const bool firstSaved = QCoro::waitFor(store.saveChatMessages(kConversation, messages(3)));
    if (mode.first() == u"full") {
        say(QStringLiteral("saved %1").arg(firstSaved));
        awaitParent();
        say(QStringLiteral("saved %1").arg(QCoro::waitFor(store.saveChatMessages(kConversation, messages(5)))));
        awaitParent();
        return 0;
    }
    const MessageList next = messages(4);
    QJsonArray array;
    for (const QJsonObject &item : next)
        array.append(item);
    const QByteArray text = QJsonDocument(array).toJson();
    WholeFileWriter writer(store.filePathFor(kConversation), WholeFileWriter::Sync::ToDisk);
    const QString point = mode.value(1);
    bool ready = writer.open();
    if (point != u"opened")
        ready = ready && writer.write(QByteArrayView(text).first(text.size() / 2));
    if (point == u"written")
        ready = ready && writer.write(QByteArrayView(text).sliced(text.size() / 2));
    say(ready ? QStringLiteral("ready") : writer.errorString());
    awaitParent();
    return 0;
}

// --- The parent's side -------------------------------------------------------

// A child run of this test over a storage root.
class Child
{
public:
    Child(const QString &mode, const QString &root, const QString &preferences)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kChildVariable, mode);
        environment.insert(kRootVariable, root);
        environment.insert(kPreferencesVariable, preferences);
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationFilePath(), {});
    }
    ~Child()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kLong);
        }
    }

    // The next line the child says; none when it ended or said nothing in time.
    std::optional<QString> line()
    {
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(kLong))
                return std::nullopt;
        }
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }
    void tell() { m_process.write("go\n"); }
    void kill()
    {
        m_process.kill(); // SIGKILL
        QVERIFY(m_process.waitForFinished(kLong));
        QCOMPARE(m_process.exitStatus(), QProcess::CrashExit);
    }
    // Every line said so far, once the child has ended.
    QStringList remainingLines()
    {
        return QString::fromUtf8(m_process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    }

    // Stops the child where it is and answers once it no longer runs.
    bool pause()
    {
        ::kill(pid_t(m_process.processId()), SIGSTOP);
        const QString statPath = QStringLiteral("/proc/%1/stat").arg(m_process.processId());
        return QTest::qWaitFor(
            [&statPath] {
                QFile stat(statPath);
                if (!stat.open(QIODevice::ReadOnly))
                    return false;
                // The state follows the program's name in parentheses.
                const QByteArray fields = stat.readAll();
                return fields.mid(fields.lastIndexOf(')') + 2, 1) == "T";
            },
            kLong);
    }
    void resume() { ::kill(pid_t(m_process.processId()), SIGCONT); }

private:
    QProcess m_process;
};

// The names of a directory's files.
QStringList filesIn(const QString &directory)
{
    return QDir(directory).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// Whether one of the directory's files is a writer's new file whose target
// (a file of that directory) is one `isTarget` takes.
bool hasNewFileOf(const QString &directory, const std::function<bool(const QFileInfo &)> &isTarget)
{
    const QStringList names = filesIn(directory);
    return std::any_of(names.cbegin(), names.cend(), [&](const QString &name) {
        const QString target = WholeFileWriter::targetOfNewFile(name);
        return !target.isEmpty() && isTarget(QFileInfo(directory + u'/' + target));
    });
}
} // namespace

// Real crashes of a process that writes the conversations and the file cache
// (kill -9 of a child run of this test), then a start over what it left.
class TestStorageCrashes : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    QString root() const { return m_dir->path(); }
    Paths paths() const { return Paths::underRoot(root()); }
    QString chatDirectory() const { return paths().appDataDir() + "/chat_data"; }
    QString chatFileName() const { return ConversationStore::fileNameFor(kConversation); }
    QString cacheDirectory() const { return paths().appDataDir() + "/files_cache"; }
    // A save of the conversation is under way.
    bool savingConversation() const
    {
        return hasNewFileOf(
            chatDirectory(), [this](const QFileInfo &target) { return target.fileName() == chatFileName(); });
    }
    // A file is being written into the cache.
    bool cachingAFile() const
    {
        return hasNewFileOf(
            cacheDirectory(), [](const QFileInfo &target) { return target.fileName() != "file_mapping.json"; });
    }
    // Copies and empty files a person keeps beside the program's, which no upkeep takes.
    static QStringList putPersonsFiles(const QString &directory, const QStringList &names)
    {
        QDir().mkpath(directory);
        for (const QString &name : names) {
            QFile file(directory + u'/' + name);
            if (!file.open(QIODevice::WriteOnly))
                return {};
            file.write(name.endsWith(".txt") ? QByteArray() : QByteArray("[]"));
        }
        return names;
    }

    // Stops the child in a moment when `caught` holds (a write under way);
    // false when no moment was caught in time.
    static bool killWhen(Child &child, const std::function<bool()> &caught)
    {
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (!QTest::qWaitFor(caught, kLong) || !child.pause())
                return false;
            if (caught()) {
                child.kill();
                return true;
            }
            child.resume();
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        Console::setSink([](const QString &) {});
    }
    void cleanupTestCase() { Console::setSink({}); }
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    // A save killed at any point leaves the list saved before it: the next
    // start removes the writer's new file (a whole copy of the conversation)
    // and keeps a person's copy, and the conversation parses and holds the
    // last saved list.
    void aSaveCutShortLeavesTheLastSavedList_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("new file made") << "writer opened";
        QTest::newRow("half written") << "writer half";
        QTest::newRow("written, not yet renamed") << "writer written";
        QTest::newRow("among saves of 20,000 messages") << "saves";
    }
    void aSaveCutShortLeavesTheLastSavedList()
    {
        QFETCH(QString, mode);
        qsizetype lastSaved = 3;
        const QStringList persons = putPersonsFiles(chatDirectory(), { chatFileName() + ".backup" });
        QVERIFY(!persons.isEmpty());
        {
            Child child(mode, root(), paths().preferencesFile());
            if (mode == "saves") {
                const std::optional<QString> first = child.line();
                QVERIFY(first);
                QVERIFY(killWhen(child, [this] { return savingConversation(); }));
                // "saved N" for each save done, the first included.
                for (const QString &said : QStringList { *first } + child.remainingLines())
                    lastSaved = said.section(u' ', 1).toLongLong();
            } else {
                QCOMPARE(child.line().value_or(QString()), QString("ready"));
                child.kill();
            }
        }
        // The crash left the new file beside the conversation.
        QVERIFY2(savingConversation(), qPrintable(filesIn(chatDirectory()).join(", ")));

        PreferencesStore preferences(paths().preferencesFile());
        LocalStorageService storage(paths(), preferences);
        QCoro::waitFor(storage.cleanupOldData());
        QCOMPARE(filesIn(chatDirectory()), QStringList { chatFileName() } + persons);
        QCOMPARE(idsOf(QCoro::waitFor(storage.loadChatMessages(kConversation))), idsOf(messages(lastSaved)));
    }

    // On a full disk the conversation file keeps its older list while the
    // backup (on another disk) takes the newer one; after a crash the next
    // start takes the backup's list, writes it back, and later saves go on from it.
    void theNewestListComesBackAfterAFullDiskAndACrash()
    {
        SmallFileSystem disk;
        QVERIFY2(disk.isMounted(), qPrintable(disk.error()));
        const Paths onDisk = Paths::underRoot(disk.path());
        const QString chatFile = onDisk.appDataDir() + "/chat_data/" + chatFileName();
        const QString preferencesFile = m_dir->filePath("preferences.sqlite");
        {
            Child child("full", disk.path(), preferencesFile);
            QCOMPARE(child.line().value_or(QString()), QString("saved 1"));
            QVERIFY2(disk.fill(), "the small file system did not fill");
            child.tell();
            // The file refused the list, the backup took it.
            QCOMPARE(child.line().value_or(QString()), QString("saved 0"));
            child.kill();
        }
        disk.makeRoom();
        QCOMPARE(filesIn(onDisk.appDataDir() + "/chat_data"), QStringList { chatFileName() });

        for (int start = 0; start < 2; ++start) {
            PreferencesStore preferences(preferencesFile);
            LocalStorageService storage(onDisk, preferences);
            QCOMPARE(idsOf(QCoro::waitFor(storage.loadChatMessages(kConversation))), idsOf(messages(5)));
            QCoro::waitFor(storage.flush());
            QFile file(chatFile);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(QJsonDocument::fromJson(file.readAll()).array().size(), 5);
        }
        PreferencesStore preferences(preferencesFile);
        LocalStorageService storage(onDisk, preferences);
        QCoro::waitFor(storage.saveChatMessages(kConversation, messages(6)));
        QCoro::waitFor(storage.flush());
        PreferencesStore reopened(preferencesFile);
        LocalStorageService restarted(onDisk, reopened);
        QCOMPARE(idsOf(QCoro::waitFor(restarted.loadChatMessages(kConversation))), idsOf(messages(6)));
    }

    // A file cut short on its way into the cache: the writer's new file goes
    // at the next start's upkeep, the indexed files and a person's copies and
    // empty files stay, and the storage figure counts the kept files only,
    // before the upkeep and after it.
    void aCacheWriteCutShortLeavesOnlyKeptFiles()
    {
        const QStringList persons
            = putPersonsFiles(cacheDirectory(), { "file_mapping.json.backup", "notes.txt", "photo.jpg.backup" });
        QVERIFY(!persons.isEmpty());
        {
            Child child("cache", root(), paths().preferencesFile());
            QVERIFY(child.line()); // one file is stored and indexed
            QVERIFY(killWhen(child, [this] { return cachingAFile(); }));
        }
        const QStringList left = filesIn(cacheDirectory());

        PreferencesStore preferences(paths().preferencesFile());
        LocalStorageService storage(paths(), preferences);
        QFile indexFile(cacheDirectory() + "/file_mapping.json");
        QVERIFY(indexFile.open(QIODevice::ReadOnly));
        const QJsonObject index = QJsonDocument::fromJson(indexFile.readAll()).object();
        QVERIFY(!index.isEmpty());
        QStringList kept = persons + QStringList { "file_mapping.json" };
        qint64 keptBytes = indexFile.size();
        for (const QString &name : persons)
            keptBytes += QFileInfo(cacheDirectory() + u'/' + name).size();
        for (const QJsonValue &entry : index) {
            const QFileInfo file(entry["path"].toString());
            QCOMPARE(file.size(), 4 << 20);
            kept.append(file.fileName());
            keptBytes += file.size();
        }
        kept.sort();
        QVERIFY2(left.size() == kept.size() + 1, qPrintable(left.join(", "))); // the new file

        QCOMPARE(QCoro::waitFor(storage.getStorageInfo()).fileCacheSize, keptBytes);
        QCoro::waitFor(storage.cleanupOldData());
        QCOMPARE(filesIn(cacheDirectory()), kept);
        QCOMPARE(QCoro::waitFor(storage.getStorageInfo()).fileCacheSize, keptBytes);
        for (auto it = index.constBegin(); it != index.constEnd(); ++it)
            QCOMPARE(QCoro::waitFor(storage.getFileFromCache(it.key())),
                std::optional(it.value().toObject().value("path").toString()));
    }
};

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(kChildVariable))
        return runChild(argc, argv);
    QCoreApplication application(argc, argv);
    TestStorageCrashes test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_storage_crashes.moc"
