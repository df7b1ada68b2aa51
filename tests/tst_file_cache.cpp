/*
 * Tests the file cache and the storage upkeep against a real temporary directory. Before each
 * test, init() builds a new directory, preferences store and storage service, and the service
 * takes its time from m_now, so a test ages data by moving that field or by setting file times.
 * Most tests plant files or index entries by hand, run a storage call to its end by blocking on
 * its coroutine task, and then compare the returned value with the files and the JSON index on
 * disk. The index is read back from its file rather than asked of the service, so what was really
 * persisted is checked.
 */
#include "platform/whole_file_writer.h"
#include "storage/file_cache.h"
#include "storage/local_storage_service.h"
#include "storage/preferences_store.h"
#include "support/console_capture.h"
#include "support/file_contents.h"
#include "utils/console.h"
#include "utils/iso_time.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// Setting the length without writing data lets file systems that support sparse files hold a file
// of over 100 MB at almost no cost. QVERIFY returns only from this helper: a failure is recorded,
// but the calling test goes on.
void makeSparseFile(const QString &path, qint64 size)
{
    // QFile::open() does not create missing folders.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.resize(size));
}
} // namespace

class TestFileCache : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Declared before m_storage, which is built with a reference to it, so that it is also
    // destroyed after it.
    std::unique_ptr<PreferencesStore> m_preferences;
    std::unique_ptr<LocalStorageService> m_storage;
    // The service's clock: the lambda given in init() reads this field at each call, so an
    // assignment here takes effect at once, without rebuilding the service.
    QDateTime m_now;

    QString root() const { return Paths::underRoot(m_dir->path()).appDataDir(); }
    QString cacheDir() const { return root() + "/files_cache"; }
    QString indexPath() const { return cacheDir() + "/file_mapping.json"; }
    // Reads the file afresh at each call. A missing or malformed index gives an empty object too,
    // so an empty result alone does not prove that a valid index exists.
    QJsonObject index() const
    {
        QFile file(indexPath());
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    }
    // Goes past the service and puts a whole index on disk, as another writer would.
    void writeIndex(const QJsonObject &entries) const { writeFile(indexPath(), QJsonDocument(entries).toJson()); }
    // Builds an index entry dated back from m_now: with the date set in init(), 31 days ago gives
    // 2024-03-31T12:00:00.000. The size is fixed at 3, whatever the file holds.
    QJsonObject entry(const QString &path, int daysAgo) const
    {
        return QJsonObject { { "path", path }, { "fileName", QFileInfo(path).fileName() }, { "fileSize", 3 },
            { "cachedAt", IsoTime::toLocalString(m_now.addDays(-daysAgo)) } };
    }
    // waitFor() runs an event loop until the task ends, so the tests can be written as plain
    // sequences of calls.
    std::optional<QString> save(const QString &url, const QByteArray &bytes, const QString &name)
    {
        return QCoro::waitFor(m_storage->saveFileToCache(url, bytes, name));
    }
    std::optional<QString> lookup(const QString &url) { return QCoro::waitFor(m_storage->getFileFromCache(url)); }

private slots:
    void initTestCase()
    {
        // Drops console output during the run. Tests that check messages put a ConsoleCapture in
        // their own scope.
        Console::setSink([](const QString &) {});
    }
    void cleanupTestCase() { Console::setSink({}); }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        // A fixed time keeps the expected stamps and dates the same on every run. It is local
        // time, so the milliseconds since the epoch depend on the machine's time zone.
        m_now = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::LocalTime);
        const Paths paths = Paths::underRoot(m_dir->path());
        m_preferences = std::make_unique<PreferencesStore>(paths.preferencesFile());
        m_storage = std::make_unique<LocalStorageService>(paths, *m_preferences, [this] { return m_now; });
    }

    void cachedFileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("cached");
        // The stamp goes in before the last dot only: "archive.tar" + "_1714550400000" + ".gz".
        QTest::newRow("last extension") << "archive.tar.gz"
                                        << "archive.tar_1714550400000.gz";
        QTest::newRow("no extension") << "README"
                                      << "README_1714550400000";
        // A dot at the very start does not begin an extension, so the stamp goes at the end.
        QTest::newRow("leading dot only") << ".env"
                                          << ".env_1714550400000";
        // Only what follows the last slash is used, so a received name cannot lead out of the
        // cache directory. The next row asks the same of backslashes, on each platform.
        QTest::newRow("slashes") << "../../etc/passwd"
                                 << "passwd_1714550400000";
        QTest::newRow("backslashes") << "C:\\Users\\me\\photo.jpg"
                                     << "photo_1714550400000.jpg";
        // Nothing usable is left of this name, nor of the empty one below, so the stem becomes
        // "file".
        QTest::newRow("dot dot alone") << ".."
                                       << "file_1714550400000";
        QTest::newRow("empty") << ""
                               << "file_1714550400000";
        QTest::newRow("control characters") << QString("a\nb\x01.txt") << "ab_1714550400000.txt";
    }

    void cachedFileNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, cached);
        QCOMPARE(FileCache::cachedFileName(name, 1714550400000), cached);
    }

    // The limit counts UTF-8 bytes, not characters, as many file systems do for names. The suffix
    // "_1714550400000.pdf" takes 18 of the 240 bytes, which leaves at most 222 for the stem: 222
    // letters "a", 74 of the three-byte characters or 55 of the four-byte emoji.
    void overlongNamesKeepTheirExtension()
    {
        for (const QString &base : { QString(300, 'a'), QString(200, QChar(0x5BB6)), QString("😀").repeated(150) }) {
            const QString cached = FileCache::cachedFileName(base + ".pdf", 1714550400000);
            QVERIFY2(cached.toUtf8().size() <= 240, qPrintable(QString::number(cached.toUtf8().size())));
            QVERIFY(cached.endsWith("_1714550400000.pdf"));
            QVERIFY(!cached.contains(QChar::ReplacementCharacter));
            // An emoji is two UTF-16 units. A cut between them would leave half a pair, which does
            // not survive the conversion to UTF-8 and back, so this comparison would fail.
            QVERIFY(QString::fromUtf8(cached.toUtf8()) == cached);
        }
        // Such a name really can be created.
        QVERIFY(save("u-long", "abc", QString(400, 'x') + ".txt").has_value());
    }

    void savedFilesAreFoundByTheirUrl()
    {
        const std::optional<QString> path = save("/api/files/1", "abc", "photo.jpg");
        QVERIFY(path);
        // The stamp is computed here because it varies with the time zone, whereas the cachedAt
        // text below is local time and can be spelled out.
        QCOMPARE(*path, cacheDir() + "/photo_" + QString::number(m_now.toMSecsSinceEpoch()) + ".jpg");
        QCOMPARE(lookup("/api/files/1"), path);
        QVERIFY(!lookup("/api/files/2"));
        const QJsonObject recorded = index().value("/api/files/1").toObject();
        // Compares the whole object, so an added, missing or renamed key fails as well as a wrong
        // value.
        QCOMPARE(recorded,
            (QJsonObject { { "path", *path }, { "fileName", "photo.jpg" }, { "fileSize", 3 },
                { "cachedAt", "2024-05-01T12:00:00.000" } }));

        // The same name in the same millisecond gets a file of its own.
        const std::optional<QString> second = save("/api/files/3", "defg", "photo.jpg");
        QVERIFY(second && *second != *path);
        QVERIFY(QFile::exists(*path) && QFile::exists(*second));

        // An entry whose file is gone is dropped.
        QFile::remove(*path);
        QVERIFY(!lookup("/api/files/1"));
        // The lookup itself must have written the change, since index() reads the file and not the
        // service's memory.
        QVERIFY(!index().contains("/api/files/1"));
    }

    // Lookups answer from the index kept in memory; a change of the file on
    // disk (its time or size) is read again.
    void lookupsUseTheIndexInMemory()
    {
        const std::optional<QString> path = save("/api/files/m", "abc", "memo.txt");
        QVERIFY(path);
        QCOMPARE(lookup("/api/files/m"), path);

        // Same size and time, other bytes: not read again.
        QFile file(indexPath());
        // ReadWrite matters here: WriteOnly alone would truncate the file.
        QVERIFY(file.open(QIODevice::ReadWrite));
        const QDateTime written = QFileInfo(indexPath()).lastModified();
        const qint64 size = file.size();
        // Blanks are not valid JSON, so if the index were read again, the lookup below would find
        // nothing.
        QVERIFY(file.write(QByteArray(size, ' ')) == size);
        // The bytes must reach the file before its time is set back, or the later write would move
        // the time again.
        QVERIFY(file.flush());
        QVERIFY(file.setFileTime(written, QFileDevice::FileModificationTime));
        file.close();
        QCOMPARE(lookup("/api/files/m"), path);

        // Another writer's index of another size is read.
        writeIndex(QJsonObject { { "/api/files/other", entry(*path, 0) } });
        // The index read from disk replaces the one in memory and is not merged with it: this URL
        // is gone although its file still exists.
        QVERIFY(!lookup("/api/files/m"));
        QCOMPARE(lookup("/api/files/other"), path);
    }

    void copiesIntoTheCache()
    {
        const QString source = m_dir->filePath("outside/report.pdf");
        writeFile(source, "pdf-bytes");
        const std::optional<QString> copy = QCoro::waitFor(m_storage->copyFileToPermanentStorage(source, "report.pdf"));
        QVERIFY(copy && copy->startsWith(cacheDir()));
        QCOMPARE(QFileInfo(*copy).size(), 9);
        // Without a URL there is no key to record the copy under, so not even an index file is
        // created.
        QVERIFY(!QFile::exists(indexPath()));

        const std::optional<QString> indexed
            = QCoro::waitFor(m_storage->copyFileToPermanentStorage(source, "report.pdf", QString("/api/files/9")));
        QCOMPARE(lookup("/api/files/9"), indexed);
        QCOMPARE(index().value("/api/files/9").toObject().value("fileSize").toInteger(), 9);
        // The source is copied, not moved.
        QVERIFY(QFile::exists(source));

        QVERIFY(!QCoro::waitFor(m_storage->copyFileToPermanentStorage(m_dir->filePath("missing"), "x")));
    }

    void overlappingSavesLoseNoEntries()
    {
        // QCoro tasks start when they are created and run up to their first suspension, so all
        // twenty saves are under way before the first is waited for. With the clock standing still
        // and one name for all, they compete both for file names and for updates of the index.
        std::vector<QCoro::Task<std::optional<QString>>> saves;
        for (int i = 0; i < 20; ++i)
            saves.push_back(m_storage->saveFileToCache(QString("/api/files/%1").arg(i), "x", "same.bin"));
        QSet<QString> paths;
        for (auto &task : saves)
            paths.insert(*QCoro::waitFor(std::move(task)));
        // The set merges equal paths, so 20 means that no two saves were given the same file.
        QCOMPARE(paths.size(), 20);
        QCOMPARE(index().size(), 20);
    }

    // Operations whose file work has started end, and index what they wrote,
    // also when the cache goes before they resume (the app's end, a test's
    // cleanup): they go on with workers of their own, never with the cache's memory.
    void operationsOutliveTheirCache()
    {
        const QString source = m_dir->filePath("outside/notes.txt");
        writeFile(source, "notes");
        FileCache &cache = m_storage->fileCache();
        const std::optional<CacheReservation> reservation = cache.reserveDownload("download.bin");
        QVERIFY(reservation);
        // The test plays the part of the download: it fills the reserved part file with 8 bytes,
        // the size that commitDownload() is told below.
        writeFile(reservation->partPath, "12345678");
        QCoro::Task<std::optional<QString>> saved = cache.saveFileToCache("/api/files/s", "abc", "saved.bin");
        QCoro::Task<std::optional<QString>> copied
            = cache.copyFileToPermanentStorage(source, "notes.txt", QString("/api/files/c"));
        QCoro::Task<std::optional<QString>> committed
            = cache.commitDownload("/api/files/d", *reservation, "download.bin", 8);
        QCoro::Task<> cleaned = cache.cleanupOldData();
        // The reference cache dangles from here on, so every call on it has to come before. The
        // test runs no event loop between starting the tasks and this reset.
        m_storage.reset();

        // Pointers, because tasks can be moved but not copied, and an initializer list would copy
        // them.
        for (auto *task : { &saved, &copied, &committed })
            QVERIFY(QCoro::waitFor(std::move(*task)));
        QCoro::waitFor(std::move(cleaned));
        const QJsonObject entries = index();
        // QJsonObject returns its keys sorted, so the order in which the operations finished does
        // not matter.
        QCOMPARE(entries.keys(), (QStringList { "/api/files/c", "/api/files/d", "/api/files/s" }));
    }

    void cleanupDropsPartsLeftLongAgo()
    {
        QDir().mkpath(cacheDir());
        writeFile(cacheDir() + "/old_1.bin.part", "ab");
        writeFile(cacheDir() + "/new_2.bin.part", "ab");
        QFile old(cacheDir() + "/old_1.bin.part");
        QVERIFY(old.open(QIODevice::ReadWrite));
        // A file just written bears the machine's real time, while its age is judged by m_now, so
        // the time is set explicitly. 25 hours and 1 hour lie on either side of the one-day limit.
        QVERIFY(old.setFileTime(m_now.addSecs(-25 * 3600), QFileDevice::FileModificationTime));
        old.close();
        QFile fresh(cacheDir() + "/new_2.bin.part");
        QVERIFY(fresh.open(QIODevice::ReadWrite));
        QVERIFY(fresh.setFileTime(m_now.addSecs(-3600), QFileDevice::FileModificationTime));
        fresh.close();
        QCoro::waitFor(m_storage->cleanupFileCache());
        QVERIFY(!QFile::exists(cacheDir() + "/old_1.bin.part"));
        QVERIFY(QFile::exists(cacheDir() + "/new_2.bin.part"));
    }

    // The upkeep deletes only the parts of its own downloads, once they are a
    // day old: those in its folder of parts, and those of the old naming beside
    // the files when no entry names them and the index could be read. Every
    // received file keeps to the 30-day rule, whatever its name.
    void cleanupDeletesOnlyItsOwnParts_data()
    {
        QTest::addColumn<QString>("received"); // a file received under this name, or
        QTest::addColumn<QString>("leftover"); // one left at this path below the cache directory
        QTest::addColumn<int>("hoursOld");
        QTest::addColumn<bool>("brokenIndex");
        QTest::addColumn<bool>("kept");
        // The stamp goes in before the extension, so the cached file's name still ends in ".part"
        // like an old-style part. Its index entry is what tells it apart, and it outlives the
        // one-day limit.
        QTest::newRow("received notes.part, two days old") << "notes.part"
                                                           << "" << 48 << false << true;
        QTest::newRow("received notes.part, 31 days old") << "notes.part"
                                                          << "" << 31 * 24 << false << false;
        QTest::newRow("own part, a day old") << ""
                                             << ".partial/big_1.bin" << 25 << false << false;
        QTest::newRow("own part, an hour old") << ""
                                               << ".partial/big_1.bin" << 1 << false << true;
        QTest::newRow("old-style part, a day old") << ""
                                                   << "big_1.bin.part" << 25 << false << false;
        // With a broken index, nothing can show whether an entry names this file, so it is kept.
        QTest::newRow("old-style part, index unreadable") << ""
                                                          << "big_1.bin.part" << 25 << true << true;
    }
    void cleanupDeletesOnlyItsOwnParts()
    {
        QFETCH(QString, received);
        QFETCH(QString, leftover);
        QFETCH(int, hoursOld);
        QFETCH(bool, brokenIndex);
        QFETCH(bool, kept);
        const QDateTime then = m_now;
        QString path = cacheDir() + "/" + leftover;
        if (!received.isEmpty())
            path = *save("/api/files/notes", "abc", received);
        else
            writeFile(path, "ab");
        if (brokenIndex)
            writeFile(indexPath(), "{ not json");
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // The two kinds age differently. A leftover has its file time set back from a clock that
        // stands still. A received file keeps the present time and the clock is moved on below, so
        // that the cachedAt in its entry ages as well: with 31 * 24 = 744 hours it ends up 31 days
        // old, past the 30-day rule.
        QVERIFY(file.setFileTime(
            then.addSecs(-3600LL * (received.isEmpty() ? hoursOld : 0)), QFileDevice::FileModificationTime));
        file.close();
        if (!received.isEmpty())
            m_now = then.addSecs(3600LL * hoursOld);
        QCoro::waitFor(m_storage->cleanupOldData());
        QCOMPARE(QFile::exists(path), kept);
        // File and entry share one fate: either both are still there, or the lookup finds nothing.
        if (!received.isEmpty())
            QCOMPARE(lookup("/api/files/notes"), kept ? std::optional<QString>(path) : std::nullopt);
    }

    void cleanupKeepsFreshEntriesWithTheirFiles()
    {
        const QString outside = m_dir->filePath("outside/keep.txt");
        writeFile(outside, "mine");
        QDir().mkpath(cacheDir());
        for (const char *name : { "old.txt", "fresh.txt", "undated.txt", "target-of-link.txt" })
            writeFile(cacheDir() + "/" + name, "abc");
        // The link lies inside the cache directory but leads out of it, so a check of the path's
        // text alone would take it for a cached file.
        QVERIFY(QFile::link(outside, cacheDir() + "/link.txt"));

        QJsonObject undated = entry(cacheDir() + "/undated.txt", 0);
        undated.remove("cachedAt");
        // This entry names the same file as the entry "fresh" below, so dropping it must not
        // delete the file.
        QJsonObject badDate = entry(cacheDir() + "/fresh.txt", 0);
        badDate.insert("cachedAt", "soon");
        // Only "fresh" is to remain. The others are too old, lack their file, have no readable
        // date, or lead out of the cache directly, through "..", or through the link. The last
        // names the index file itself, at an age where a cached file would be deleted.
        writeIndex({ { "old", entry(cacheDir() + "/old.txt", 31) }, { "fresh", entry(cacheDir() + "/fresh.txt", 29) },
            { "gone", entry(cacheDir() + "/gone.txt", 29) }, { "undated", undated }, { "bad date", badDate },
            { "outside", entry(outside, 1) }, { "climbing", entry(cacheDir() + "/../outside/keep.txt", 40) },
            { "link", entry(cacheDir() + "/link.txt", 40) }, { "index itself", entry(indexPath(), 40) } });

        QCoro::waitFor(m_storage->cleanupFileCache());
        QCOMPARE(index().keys(), QStringList { "fresh" });
        QVERIFY(!QFile::exists(cacheDir() + "/old.txt"));
        QVERIFY(QFile::exists(cacheDir() + "/fresh.txt"));
        // An entry without a usable date is dropped, but its file stays, since its age is unknown.
        QVERIFY(QFile::exists(cacheDir() + "/undated.txt"));
        QVERIFY(QFile::exists(outside));
        // isSymLink() looks at the link itself, whereas exists() would follow it to its target.
        QVERIFY(QFileInfo(cacheDir() + "/link.txt").isSymLink());

        // Nothing to drop: the index is not rewritten.
        const QDateTime written = QFileInfo(indexPath()).lastModified();
        // A rewrite would be dated later: a file written now, beside the app's
        // folders, shows the file system's clock past the index's time.
        QTRY_VERIFY(QFileInfo(writeFile(m_dir->filePath("clock"), "x")).lastModified() > written);
        QCoro::waitFor(m_storage->cleanupFileCache());
        QCOMPARE(QFileInfo(indexPath()).lastModified(), written);
    }

    void anEntryPointingOutsideIsDroppedOnLookup()
    {
        const QString outside = m_dir->filePath("outside/keep.txt");
        writeFile(outside, "mine");
        writeIndex({ { "u", entry(outside, 0) } });
        // The entry is fresh and its file exists, so its location alone makes the lookup refuse
        // it. The entry goes, the file stays.
        QVERIFY(!lookup("u"));
        QVERIFY(index().isEmpty());
        QVERIFY(QFile::exists(outside));
    }

    void corruptIndexIsMovedAsideAndANewOneStarted()
    {
        writeFile(indexPath(), "{broken");
        QVERIFY(!lookup("u"));
        // Checked before the save below, which shows that the lookup already set the broken file
        // aside.
        const QStringList aside = QDir(cacheDir()).entryList({ "file_mapping.json.unreadable-*" });
        QCOMPARE(aside.size(), 1);
        QVERIFY(save("u", "abc", "a.txt"));
        QCOMPARE(index().keys(), QStringList { "u" });
        QFile kept(cacheDir() + "/" + aside.first());
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), "{broken");
    }

    void startupCleanupDeletesOnlyOversizedFilesAndNeverConversations()
    {
        // This is 100 * 1024 * 1024 bytes. One byte more still rounds to the "100.0MB" expected in
        // the message below.
        const qint64 limit = 104'857'600;
        makeSparseFile(root() + "/chat_data/at_limit.json", limit);
        makeSparseFile(root() + "/chat_data/above.json", limit + 1);
        makeSparseFile(root() + "/chat_data/sub/deep.json", limit + 1);
        makeSparseFile(root() + "/memory_data/memory.bin", limit + 1);
        // Over the limit as well, but it is kept: its index entry is only a day old.
        makeSparseFile(cacheDir() + "/big.bin", limit + 1);
        writeIndex({ { "big", entry(cacheDir() + "/big.bin", 1) }, { "old", entry(cacheDir() + "/old.bin", 31) } });

        ConsoleCapture console;
        QCoro::waitFor(m_storage->cleanupOldData());
        QVERIFY(QFile::exists(root() + "/chat_data/at_limit.json"));
        // A conversation is history whatever its size: logged and kept.
        QVERIFY(QFile::exists(root() + "/chat_data/above.json"));
        QVERIFY(console.lines.contains("聊天文件较大，予以保留: " + root() + "/chat_data/above.json (100.0MB)"));
        // The figure is at_limit.json plus above.json, 209,715,201 bytes. The file in the
        // subfolder is kept but not counted.
        QCOMPARE(QCoro::waitFor(m_storage->getStorageInfo()).chatSize, 2 * limit + 1);
        QVERIFY(QFile::exists(root() + "/chat_data/sub/deep.json"));
        QVERIFY(!QFile::exists(root() + "/memory_data/memory.bin"));
        QVERIFY(QFile::exists(cacheDir() + "/big.bin"));
        // The cache cleanup ran as its last step.
        QCOMPARE(index().keys(), QStringList { "big" });
    }

    // What a crash left below the storage root goes at the upkeep: the new
    // files of writers, which bear their mark (a save's, a whole copy of its
    // conversation; the index's; a cached file's), and of earlier versions,
    // which bore none, a cached file's new file with the empty file that
    // reserved its name. A person's copies and empty files stay, whatever
    // their names. Files that are kept, and only those, count in the storage
    // figure, before the upkeep and after it.
    void upkeepRemovesWhatACrashLeft_data()
    {
        QTest::addColumn<QString>("path"); // below the storage root
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("indexed");
        QTest::addColumn<QString>("beside"); // an empty file planted beside it
        QTest::addColumn<bool>("kept");
        QTest::newRow("a save's new file")
            << "chat_data/chat_group_g.json.palimo-Ab12Cd" << 3000 << false << "" << false;
        QTest::newRow("a conversation") << "chat_data/chat_group_g.json" << 3000 << false << "" << true;
        QTest::newRow("a conversation set aside")
            << "chat_data/chat_group_g.json.unreadable-1714550400000" << 3000 << false << "" << true;
        QTest::newRow("a person's copy of a conversation")
            << "chat_data/chat_group_g.json.backup" << 3000 << false << "" << true;
        // Without the mark, this name has the same form as the copy above, since "backup" is six
        // letters too. It therefore stays.
        QTest::newRow("an earlier version's save's new file")
            << "chat_data/chat_group_g.json.Ab12Cd" << 3000 << false << "" << true;
        QTest::newRow("the index's new file")
            << "files_cache/file_mapping.json.palimo-x9Y8z7" << 300 << false << "" << false;
        QTest::newRow("a person's copy of the index")
            << "files_cache/file_mapping.json.backup" << 300 << false << "" << true;
        QTest::newRow("a cached file's new file")
            << "files_cache/photo_1714550400000.jpg.palimo-Qw3rTy" << 3000 << false << "" << false;
        // Here the empty file beside it, named like a cached file with its stamp, gives the
        // leftover away, and both are removed.
        QTest::newRow("an earlier version's cached file's new file, with its reservation")
            << "files_cache/photo_1714550400000.jpg.Qw3rTy" << 3000 << false << "files_cache/photo_1714550400000.jpg"
            << false;
        // Again a six-letter ending beside an empty file, but neither name bears a stamp, and both
        // stay.
        QTest::newRow("a person's copy beside an empty file")
            << "files_cache/notes.txt.backup" << 3000 << false << "files_cache/notes.txt" << true;
        QTest::newRow("an empty file, not indexed")
            << "files_cache/photo_1714550400000.jpg" << 0 << false << "" << true;
        QTest::newRow("a person's empty file") << "files_cache/notes.txt" << 0 << false << "" << true;
        QTest::newRow("an empty file received") << "files_cache/empty_1714550400000.txt" << 0 << true << "" << true;
        // Six letters follow the last dot here too, but the index names the file.
        QTest::newRow("received, a six-letter extension")
            << "files_cache/notes_1714550400000.backup" << 3 << true << "" << true;
        QTest::newRow("a copy of a file sent, not indexed")
            << "files_cache/db_1714550400000.sqlite" << 3 << false << "" << true;
    }
    void upkeepRemovesWhatACrashLeft()
    {
        QFETCH(QString, path);
        QFETCH(int, size);
        QFETCH(bool, indexed);
        QFETCH(QString, beside);
        QFETCH(bool, kept);
        const QString file = root() + "/" + path;
        writeFile(file, QByteArray(size, 'x'));
        if (!beside.isEmpty())
            writeFile(root() + "/" + beside, {});
        // A valid index is written in every case, so a file that is not indexed is judged against
        // a readable index and not a missing one.
        writeIndex(indexed ? QJsonObject { { "/api/files/u", entry(file, 1) } } : QJsonObject());
        const qint64 indexSize = QFileInfo(indexPath()).size();
        // The index lies in the cache directory and counts towards the total. The file planted
        // beside is empty and adds nothing.
        const qint64 keptSize = indexSize + (kept ? size : 0);

        QCOMPARE(QCoro::waitFor(m_storage->getStorageInfo()).totalSize, keptSize);
        ConsoleCapture console;
        QCoro::waitFor(m_storage->cleanupOldData());
        QCOMPARE(QFile::exists(file), kept);
        if (!beside.isEmpty())
            QCOMPARE(QFile::exists(root() + "/" + beside), kept);
        QCOMPARE(QCoro::waitFor(m_storage->getStorageInfo()).totalSize, keptSize);
        // The message is expected exactly when the file is removed, and must be absent when it is
        // kept.
        QCOMPARE(console.lines.contains("删除崩溃遗留的文件: " + file), !kept);
        QCOMPARE(QFileInfo(indexPath()).size(), indexSize);
    }

    // What this process is writing stays through the upkeep and is committed
    // after it: a save's new file, a cached file's.
    void upkeepLeavesRunningWritesAlone()
    {
        const QString conversation = root() + "/chat_data/chat_group_g.json";
        const QString cached = cacheDir() + "/photo_1714550400000.jpg";
        QDir().mkpath(root() + "/chat_data");
        QDir().mkpath(cacheDir());
        WholeFileWriter save(conversation, WholeFileWriter::Sync::Skip);
        QVERIFY(save.open());
        QVERIFY(save.write("[]"));
        WholeFileWriter caching(cached, WholeFileWriter::Sync::Skip);
        QVERIFY(caching.open());
        QVERIFY(caching.write("jpg"));
        // Until commit() the target does not exist, so the one file listed is the writer's new
        // file. targetOfNewFile() leads from its name back to the target's.
        const QStringList writing = QDir(root() + "/chat_data").entryList(QDir::Files);
        QCOMPARE(writing.size(), 1);
        QCOMPARE(WholeFileWriter::targetOfNewFile(writing.first()), QFileInfo(conversation).fileName());
        const QStringList caches = QDir(cacheDir()).entryList(QDir::Files);
        QCOMPARE(caches.size(), 1);
        QCOMPARE(WholeFileWriter::targetOfNewFile(caches.first()), QFileInfo(cached).fileName());

        QCoro::waitFor(m_storage->cleanupOldData());
        QCOMPARE(QDir(root() + "/chat_data").entryList(QDir::Files), writing);
        QCOMPARE(QDir(cacheDir()).entryList(QDir::Files), caches);
        // Neither counts: neither new file is kept yet.
        QCOMPARE(QCoro::waitFor(m_storage->getStorageInfo()).totalSize, 0);
        // Had the upkeep removed the new file, there would be nothing to put in place. After the
        // commit, only the target's name is listed.
        QVERIFY(save.commit());
        QVERIFY(caching.commit());
        QCOMPARE(QDir(root() + "/chat_data").entryList(QDir::Files), QStringList { "chat_group_g.json" });
        QCOMPARE(QDir(cacheDir()).entryList(QDir::Files), QStringList { "photo_1714550400000.jpg" });
    }

    void storageUsage()
    {
        StorageUsageRecord usage = QCoro::waitFor(m_storage->getStorageInfo());
        QCOMPARE(usage.totalSize, 0);
        QCOMPARE(usage.toVariantMap().size(), 5);

        writeFile(root() + "/chat_data/a.json", QByteArray(10, 'a'));
        // Files in subfolders do not count: chatSize stays 10, and the total is 10 + 20 + 30 + 40
        // = 100.
        writeFile(root() + "/chat_data/sub/b.json", QByteArray(1000, 'b'));
        writeFile(root() + "/memory_data/m", QByteArray(20, 'm'));
        writeFile(root() + "/user_data/u", QByteArray(30, 'u'));
        writeFile(cacheDir() + "/f", QByteArray(40, 'f'));
        usage = QCoro::waitFor(m_storage->getStorageInfo());
        QCOMPARE(usage.chatSize, 10);
        QCOMPARE(usage.memorySize, 20);
        QCOMPARE(usage.userDataSize, 30);
        QCOMPARE(usage.fileCacheSize, 40);
        QCOMPARE(usage.totalSize, 100);
    }

    void cacheStatistics()
    {
        QVERIFY(save("a", "12345", "a.bin"));
        QVERIFY(save("b", "123", "b.bin"));
        const std::optional<QString> c = save("c", "1", "c.bin");
        // Removed behind the cache's back, so the entry remains without its file. It still counts
        // among the total files but as invalid, and adds nothing to the size: 5 + 3 = 8.
        QFile::remove(*c);
        const FileCacheStats stats = QCoro::waitFor(m_storage->getFileCacheInfo());
        QCOMPARE(stats.totalFiles, 3);
        QCOMPARE(stats.validFiles, 2);
        QCOMPARE(stats.invalidFiles, 1);
        QCOMPARE(stats.totalSize, 8);
    }
};

// Creates a QCoreApplication, which gives waitFor() its event loop without needing a display.
QTEST_GUILESS_MAIN(TestFileCache)
#include "tst_file_cache.moc"
