/*
 * Sends file messages through a local backend, lets a DownloadService fetch them and compares its
 * signals with the files on disk and with the backend's own log. The two servers and the
 * registered devices last for the whole run, while init() gives each test a reset main backend and
 * a new directory, cache and service. A test posts a file to get its URL, sets a rule or a
 * scripted reply, attaches its signal spies, calls request() and then waits for stored or failed.
 * The rule has to be in place before the request, and the spies too, or an early signal would be
 * missed. The service's long delays are scaled down for the run, so waits for stalls and retries
 * take seconds.
 */
#include "config/delay_scale.h"
#include "conversation/download_service.h"
#include "support/await_task.h"
#include "support/backend_devices.h"
#include "utils/console.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

// The process-wide downloads against the local backend: whole files land in
// the cache, at most three at once, with the token only for the server's own
// origin; broken, stalled and refused downloads are retried, restarted or
// failed by their rules, counting from the last bytes received.
class TestDownloadService : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    // A second server: another origin, which must never see the token.
    DevBackend m_otherHost;
    // The sender registered at the other host. The two servers register devices separately, so
    // files posted there need a sender of that server.
    QString m_otherPeerId;
    // Its token goes with the downloads, and m_peer sends the files.
    BackendDevice m_me;
    BackendDevice m_peer;
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<FileCache> m_cache;
    // Built on m_cache and declared after it, so it is also destroyed before it when the test
    // object goes.
    std::unique_ptr<DownloadService> m_service;

    QString cacheDir() const { return m_root->filePath("files_cache"); }

    // A file message of `size` bytes from the peer; its absolute URL.
    QString postFile(qint64 size, const QString &fileName = "data.bin", const DevBackend *backend = nullptr)
    {
        // Without a backend the file comes from m_peer on the main server. With one it comes from
        // the peer registered there.
        const DevBackend &target = backend ? *backend : m_backend;
        const QJsonObject record = target
                                       .post("/files",
                                           QJsonObject { { "senderId", backend ? m_otherPeerId : m_peer.serverId },
                                               { "groupId", "g1" }, { "fileName", fileName }, { "size", size } })
                                       .toObject();
        // The record holds only a path, so the root of the server that answered goes in front.
        // This is what gives the URL its origin.
        return target.serverRoot().toString() + record.value("fileUrl").toString();
    }
    // The content the backend is expected to produce for a file of this size. The operators run
    // from left to right: byte 8 is 8 * 31 % 251 = 248, byte 9 is 279 % 251 = 28, and at byte
    // 1048576 the pattern starts again with 0. The result stays below 251 and so fits into one
    // byte.
    static QByteArray expectedBytes(qint64 size)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        for (qint64 i = 0; i < size; ++i)
            bytes[i] = char((i % (1024 * 1024)) * 31 % 251);
        return bytes;
    }
    // A file that cannot be opened reads as empty, which then fails the comparison with any
    // expected content that is not empty.
    static QByteArray contents(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Unfinished downloads are looked for in two places: files in the .partial directory and
    // *.part files beside the finished ones. A directory that does not exist gives an empty list.
    QStringList partFiles() const
    {
        return QDir(cacheDir() + "/.partial").entryList(QDir::Files | QDir::Hidden)
            + QDir(cacheDir()).entryList({ "*.part" }, QDir::Files);
    }
    // Files kept in the cache, other than its index.
    QStringList cachedFiles() const
    {
        // Only files are listed, so the .partial directory does not count as a cached file.
        QStringList files = QDir(cacheDir()).entryList(QDir::Files | QDir::Hidden);
        files.removeAll("file_mapping.json");
        return files;
    }
    // One entry for each file request the backend served, telling among other things the bytes
    // sent, the outcome and whether the client closed the connection.
    QJsonArray downloadLog() const { return m_backend.get("/downloads").toArray(); }
    // Sets how the backend sends files from now on. A rule with "times" covers that many requests;
    // the tests that leave it out expect it to hold for each attempt.
    void downloadRule(const QJsonObject &rule) const { m_backend.post("/downloads", rule); }
    QString pathOf(const QString &url) const { return QUrl(url).path(); }

private slots:
    void initTestCase()
    {
        // The service's console lines are dropped, so they do not mix with the test output.
        Console::setSink([](const QString &) {});
        // The devices register within the real request limits.
        QVERIFY(m_backend.start());
        QVERIFY(registerPeersInGroup(m_backend, "g1", m_me, m_peer));
        QVERIFY(m_otherHost.start());
        BackendDevice otherPeer = registerBackendDevice(m_otherHost, "local-peer");
        putBackendGroup(m_otherHost, "g1", { otherPeer.serverId });
        m_otherPeerId = otherPeer.serverId;
        // 30 s checks every 600 ms, 2 minutes in 2.4 s, the 5 s retry in 100 ms.
        DelayScale::setFactorForTesting(0.02);
    }
    void cleanupTestCase()
    {
        // Both settings are static and outlive this object, so they are put back to normal.
        Console::setSink({});
        DelayScale::setFactorForTesting(1.0);
    }
    void init()
    {
        // Tests count log entries and requests from zero, which needs this reset. The devices have
        // to survive it, because the token from initTestCase is used throughout.
        m_backend.reset();
        m_root = std::make_unique<QTemporaryDir>();
        // The lambda owns a copy of the path and does not refer to m_root. The cache puts its
        // files into files_cache below that path.
        m_cache = std::make_unique<FileCache>([root = m_root->path()] { return root; }, systemClock());
        // The server root and the token are given as functions and not as values, so the service
        // asks for them when it needs them.
        m_service = std::make_unique<DownloadService>(
            [this] { return m_backend.serverRoot(); }, [this] { return std::optional<QString>(m_me.token); }, *m_cache);
    }
    void cleanup()
    {
        // The service works on the cache, so it has to go first. QtTest calls cleanup() after a
        // failed test too, so a download left running does not reach into the next test.
        m_service.reset();
        m_cache.reset();
    }

    void storesTheWholeFileUnderItsUrl_data()
    {
        QTest::addColumn<qint64>("size");
        // The odd 17 bytes keep the size off a round boundary, so a lost or doubled tail shows in
        // the comparison.
        QTest::newRow("a few megabytes") << qint64(3 * 1024 * 1024 + 17);
        // Its pages go to the disk in slices while it arrives, the last one short.
        QTest::newRow("several writeback slices") << qint64(17 * 1024 * 1024 + 17);
    }
    void storesTheWholeFileUnderItsUrl()
    {
        QFETCH(qint64, size);
        const QString url = postFile(size, "photo.jpg");
        QSignalSpy stored(m_service.get(), &DownloadService::stored);
        m_service->request(url, "photo.jpg");
        QTRY_COMPARE_WITH_TIMEOUT(stored.size(), 1, 30000);
        const QString path = stored.at(0).at(1).toString();
        // The second argument of stored is the path. The name keeps its stem and its extension,
        // with a part added between them: photo.jpg becomes photo_….jpg.
        QVERIFY(path.startsWith(cacheDir() + "/photo_"));
        QVERIFY(path.endsWith(".jpg"));
        QCOMPARE(contents(path), expectedBytes(size));
        // Looking up the URL in the cache has to lead to the same file that the signal announced.
        QCOMPARE(awaitTask(m_cache->getFileFromCache(url)), std::optional<QString>(path));
        QVERIFY(partFiles().isEmpty());
        // A finished download leaves no state behind: the URL is idle again and its slot is free.
        QCOMPARE(m_service->state(url), DownloadService::State::Idle);
        QCOMPARE(m_service->runningCount(), 0);
        const QJsonObject headers = m_backend.requests(pathOf(url)).last().toObject().value("headers").toObject();
        QCOMPARE(headers.value("authorization").toString(), "Bearer " + m_me.token);
    }

    void runsAtMostThreeAtOnce()
    {
        // At 400 KiB/s a file of 200 KiB takes about half a second. The first three are therefore
        // still running when the fourth and fifth are requested.
        downloadRule({ { "throttleBytesPerSecond", 400 * 1024 } });
        QStringList urls;
        for (int i = 0; i < 5; ++i)
            urls.append(postFile(200 * 1024, QString("f%1.bin").arg(i)));
        int highest = 0;
        // The count is sampled at each change of state, so a short moment with four downloads
        // would be caught, which a check at the end could not do.
        connect(m_service.get(), &DownloadService::stateChanged, this,
            [&] { highest = qMax(highest, m_service->runningCount()); });
        QSignalSpy stored(m_service.get(), &DownloadService::stored);
        for (const QString &url : urls)
            m_service->request(url, "f.bin");
        // A second request for a queued or running URL does nothing.
        m_service->request(urls.first(), "f.bin");
        m_service->request(urls.last(), "f.bin");
        // Checked without a wait: request() has started or queued the download by the time it
        // returns.
        QCOMPARE(m_service->runningCount(), 3);
        QCOMPARE(m_service->queuedCount(), 2);
        QCOMPARE(m_service->state(urls.last()), DownloadService::State::Queued);
        QTRY_COMPARE_WITH_TIMEOUT(stored.size(), 5, 60000);
        // Exactly 3 and not merely at most 3: the service also has to make use of its slots.
        QCOMPARE(highest, 3);
        QCOMPARE(m_service->runningCount(), 0);
        // Five entries for seven requests show that the two repeated ones reached no server.
        QCOMPARE(downloadLog().size(), 5);
    }

    // Each queued download knows its place, and the places move up as slots free.
    void tellsEachQueuedDownloadItsPlace()
    {
        downloadRule({ { "throttleBytesPerSecond", 400 * 1024 } });
        QStringList urls;
        for (int i = 0; i < 5; ++i)
            urls.append(postFile(200 * 1024, QString("p%1.bin").arg(i)));
        QList<QPair<int, int>> places;
        // Notes the places of the last two files, and only when the pair differs from the one
        // before, since the signal may also come for a change that does not touch them.
        connect(m_service.get(), &DownloadService::queueChanged, this, [&] {
            const QPair<int, int> now { m_service->queuePosition(urls[3]), m_service->queuePosition(urls[4]) };
            if (places.isEmpty() || places.last() != now)
                places.append(now);
        });
        QSignalSpy stored(m_service.get(), &DownloadService::stored);
        for (const QString &url : urls)
            m_service->request(url, "p.bin");
        // Places count from 1, and 0 means that the URL is not waiting, here because it is already
        // running.
        QCOMPARE(m_service->queuePosition(urls[0]), 0);
        QCOMPARE(m_service->queuePosition(urls[3]), 1);
        QCOMPARE(m_service->queuePosition(urls[4]), 2);
        QTRY_COMPARE_WITH_TIMEOUT(stored.size(), 5, 60000);
        // The pairs in order: neither file queued yet; the fourth waits first; the fifth waits
        // behind it; a slot frees, the fourth starts and the fifth moves up; the fifth starts.
        const QList<QPair<int, int>> expected { { 0, 0 }, { 1, 0 }, { 1, 2 }, { 0, 1 }, { 0, 0 } };
        QCOMPARE(places, expected);
    }

    void sendsTheTokenOnlyToTheServersOwnOrigin()
    {
        const QString foreign = postFile(1000, "x.bin", &m_otherHost);
        QSignalSpy ended(m_service.get(), &DownloadService::stateChanged);
        QSignalSpy failed(m_service.get(), &DownloadService::failed);
        m_service->request(foreign, "x.bin");
        // The other host refuses the request without a token.
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 30000);
        // init() does not reset the other host, so the requests are picked by the path of this
        // file.
        const QJsonArray requests = m_otherHost.requests(pathOf(foreign));
        // One request only: the 401 is final and is not tried again.
        QCOMPARE(requests.size(), 1);
        QVERIFY(!requests.first().toObject().value("headers").toObject().contains("authorization"));
        QVERIFY(failed.at(0).at(2).toString().contains("401"));
    }

    // A redirect within the server's origin is followed with the token; one
    // to another origin fails the download, and that origin hears nothing.
    void followsRedirectsWithinTheOriginOnly_data()
    {
        QTest::addColumn<bool>("toAnotherOrigin");
        QTest::newRow("within the origin") << false;
        QTest::newRow("to another origin") << true;
    }
    void followsRedirectsWithinTheOriginOnly()
    {
        QFETCH(bool, toAnotherOrigin);
        const QString url = postFile(3000, "a.bin");
        const QString target = postFile(3000, "b.bin", toAnotherOrigin ? &m_otherHost : nullptr);
        // The first URL answers with a redirect instead of its file. Within the origin the
        // Location is a bare path, to the other host it is the absolute URL, so both forms are
        // covered.
        m_backend.script({ { "path", pathOf(url) }, { "status", 307 }, { "rawBody", "" },
            { "headers", QJsonObject { { "Location", toAnotherOrigin ? target : pathOf(target) } } } });
        QSignalSpy stored(m_service.get(), &DownloadService::stored);
        QSignalSpy failed(m_service.get(), &DownloadService::failed);
        m_service->request(url, "a.bin", 3000);
        // Waits for either ending, so a wrong one fails at once in the checks below and not after
        // the full timeout.
        QTRY_COMPARE_WITH_TIMEOUT(stored.size() + failed.size(), 1, 30000);
        if (toAnotherOrigin) {
            QCOMPARE(failed.size(), 1);
            // The refused redirect is reported as a plain HTTP status, the 307 itself.
            QVERIFY(failed.at(0).at(2).toString().contains("307"));
            QVERIFY(m_otherHost.requests(pathOf(target)).isEmpty());
            QVERIFY(cachedFiles().isEmpty());
            return;
        }
        QCOMPARE(contents(stored.at(0).at(1).toString()), expectedBytes(3000));
        const QJsonArray followed = m_backend.requests(pathOf(target));
        QCOMPARE(followed.size(), 1);
        QCOMPARE(followed.first()["headers"]["authorization"].toString(), "Bearer " + m_me.token);
    }

    // The relative row has a path that looks right but no scheme, so there is no server to ask.
    // The others name a scheme that is not HTTP.
    void refusesAddressesOtherThanHttp_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("file") << "file:///etc/passwd";
        QTest::newRow("data") << "data:text/plain,hello";
        QTest::newRow("ftp") << "ftp://127.0.0.1/x";
        QTest::newRow("relative") << "/api/messages/files/x";
    }
    void refusesAddressesOtherThanHttp()
    {
        QFETCH(QString, url);
        QSignalSpy failed(m_service.get(), &DownloadService::failed);
        m_service->request(url, "passwd");
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 10000);
        QCOMPARE(failed.at(0).at(1).value<TransferError>().kind(), TransferError::Kind::UnsupportedAddress);
        // The refused address must not hold one of the three slots.
        QCOMPARE(m_service->runningCount(), 0);
        QVERIFY(QDir(cacheDir()).entryList(QDir::Files).isEmpty());
    }

    void hostileNamesStayInsideTheCache_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("parent") << "../../x";
        QTest::newRow("absolute") << "/etc/passwd";
        QTest::newRow("backslashes") << "..\\..\\evil.txt";
        // The length of 7 is given because a C string would end at the NUL and leave just "a".
        QTest::newRow("nul") << QString::fromUtf8("a\0b.txt", 7);
        QTest::newRow("only dots") << "..";
        // 300 letters and the extension make 304 bytes, more than common Linux file systems take
        // for one name (255).
        QTest::newRow("long") << QString(300, 'n') + ".pdf";
    }
    void hostileNamesStayInsideTheCache()
    {
        QFETCH(QString, name);
        const QString url = postFile(64);
        QSignalSpy stored(m_service.get(), &DownloadService::stored);
        m_service->request(url, name);
        QTRY_COMPARE_WITH_TIMEOUT(stored.size(), 1, 30000);
        const QFileInfo path(stored.at(0).at(1).toString());
        // The directories have to be equal. A mere prefix check would also accept a file in a
        // subdirectory, or a path that climbs out again with "..".
        QCOMPARE(path.absolutePath(), QFileInfo(cacheDir()).canonicalFilePath());
        QVERIFY(!path.fileName().contains(QChar(0)));
        // Counted in UTF-8 bytes, because the file system's limit is in bytes and not in
        // characters.
        QVERIFY(path.fileName().toUtf8().size() <= 240);
        // A long name is shortened in its stem, so the file type can still be told from the
        // extension.
        if (name.endsWith(".pdf"))
            QVERIFY(path.fileName().endsWith(".pdf"));
        QCOMPARE(contents(path.filePath()), expectedBytes(64));
    }

    void keepsADownloadThatKeepsReceiving()
    {
        // About 4 s of a body that never pauses long: past the scaled 2 minutes.
        downloadRule({ { "throttleBytesPerSecond", 256 * 1024 } });
        const QString url = postFile(1024 * 1024);
        QSignalSpy stored(m_service.get(), &DownloadService::stored);
        QSignalSpy retries(m_service.get(), &DownloadService::retryScheduled);
        QSignalSpy progressed(m_service.get(), &DownloadService::progressed);
        m_service->request(url, "slow.bin");
        QTRY_COMPARE_WITH_TIMEOUT(stored.size(), 1, 60000);
        // Waited for separately, since the backend may finish its log entry a little after the
        // client has stored the file.
        QTRY_COMPARE_WITH_TIMEOUT(downloadLog().first().toObject().value("outcome").toString(), "complete", 10000);
        // A single request and no retry: the time limit runs from the last bytes received and not
        // from the start of the download.
        QCOMPARE(downloadLog().size(), 1);
        QCOMPARE(retries.size(), 0);
        QVERIFY(progressed.size() > 1);
        // The last progress report has to know the full size and give a speed.
        const auto last = progressed.last().at(1).value<DownloadService::Progress>();
        QCOMPARE(last.total, 1024 * 1024);
        QVERIFY(last.sample.speedKBps > 0);
    }

    void restartsAStalledDownloadThenFailsIt()
    {
        // The rule has no "times", so each new attempt stalls after 100 KiB as well and the
        // restarts run out.
        downloadRule({ { "stallAfterBytes", 100 * 1024 } });
        const QString url = postFile(1024 * 1024);
        QSignalSpy failed(m_service.get(), &DownloadService::failed);
        QSignalSpy cleaned(m_service.get(), &DownloadService::stuckCleaned);
        m_service->request(url, "stall.bin");
        // The first restart closes the first connection at the backend.
        QTRY_VERIFY_WITH_TIMEOUT(downloadLog().size() >= 2, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(downloadLog().first().toObject().value("clientClosed").toBool(), 10000);
        // A restart after a stall uses up the same count as a retry after an error.
        QCOMPARE(m_service->retryCount(url) >= 1, true);
        // Three restarts, then the fourth stall fails it.
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 90000);
        QCOMPARE(failed.at(0).at(2).toString(), "下载超时，已自动清理");
        // stuckCleaned comes once for the whole cleanup and tells how many downloads were cleaned,
        // here 1.
        QCOMPARE(cleaned.size(), 1);
        QCOMPARE(cleaned.at(0).at(0).toInt(), 1);
        const QJsonArray log = downloadLog();
        // The first attempt and three restarts make four requests.
        QCOMPARE(log.size(), 4);
        // The last connection has to be closed as well, or the backend would hold a stalled
        // transfer that nobody reads.
        QTRY_VERIFY_WITH_TIMEOUT(downloadLog().last().toObject().value("clientClosed").toBool(), 10000);
        QCOMPARE(m_service->state(url), DownloadService::State::Idle);
        QCOMPARE(m_service->runningCount(), 0);
        QVERIFY(partFiles().isEmpty());
    }

    void retriesABrokenConnection()
    {
        // Only the first attempt is cut, after 5000 of 307200 bytes; the second gets the whole
        // file.
        downloadRule({ { "cutAfterBytes", 5000 }, { "times", 1 } });
        const QString url = postFile(300 * 1024);
        QSignalSpy stored(m_service.get(), &DownloadService::stored);
        QSignalSpy retries(m_service.get(), &DownloadService::retryScheduled);
        m_service->request(url, "cut.bin");
        QTRY_COMPARE_WITH_TIMEOUT(stored.size(), 1, 30000);
        QCOMPARE(retries.size(), 1);
        // The second argument is the number of the retry, counted from 1.
        QCOMPARE(retries.at(0).at(1).toInt(), 1);
        QVERIFY(retries.at(0).at(2).value<TransferError>().text().contains("network"));
        // Comparing the content shows that the 5000 bytes of the broken attempt were neither put
        // in twice nor left out.
        QCOMPARE(contents(stored.at(0).at(1).toString()), expectedBytes(300 * 1024));
        QVERIFY(partFiles().isEmpty());
    }

    // What the server sends in place of the message's file fails the attempt,
    // is retried by the rules and never stored; an endless body stops soon
    // after the message's size. The message tells 3,000 bytes.
    void checksTheBodyAgainstTheMessage_data()
    {
        const QString page = "<html><body>Proxy error</body></html>";
        // Padded with blanks to exactly 3000 bytes, so the size matches the message and just the
        // content type can give the page away.
        const QJsonObject htmlPage { { "rawBody", page + QString(3000 - page.size(), ' ') },
            { "headers", QJsonObject { { "Content-Type", "text/html; charset=utf-8" } } } };
        const auto body = [](int size) { return QJsonObject { { "rawBody", QString(size, 'x') } }; };
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QJsonObject>("reply"); // a scripted reply in place of the file; empty: the file itself
        QTest::addColumn<QJsonObject>("rule"); // how the file itself is sent
        QTest::addColumn<QJsonObject>("elsewhere"); // a scripted reply at another path of the origin
        QTest::addColumn<bool>("stored");
        QTest::addColumn<int>("kind"); // of the final failure
        // The data table carries the kinds as plain int, and the test turns them back into the
        // enum. Rows that end in a stored file have 0 there, which is not looked at.
        const int network = int(TransferError::Kind::Network);
        const int wrongBody = int(TransferError::Kind::WrongBody);
        // The connection ends before the announced length is reached, so this counts as a network
        // error and not as a wrong body.
        QTest::newRow("cut before its length") << "a.bin" << QJsonObject() << QJsonObject { { "cutAfterBytes", 1000 } }
                                               << QJsonObject() << false << network;
        QTest::newRow("500 short of the message")
            << "a.bin" << body(2500) << QJsonObject() << QJsonObject() << false << wrongBody;
        // The size in the message is not an exact limit. A body of 3100 bytes passes in the next
        // row, while 3000 + 71680 = 74680 bytes are too many.
        QTest::newRow("past the margin") << "a.bin" << body(3000 + 70 * 1024) << QJsonObject() << QJsonObject() << false
                                         << wrongBody;
        QTest::newRow("within the margin") << "a.bin" << body(3100) << QJsonObject() << QJsonObject() << true << 0;
        // The endless bodies wait for each attempt's read bound (DevBackend::releaseHeldStreamsUntil).
        const QJsonObject endless { { "stream", QJsonObject { { "chunkBytes", 65536 }, { "held", true } } } };
        QTest::newRow("endless") << "a.bin" << endless << QJsonObject() << QJsonObject() << false << wrongBody;
        // A redirect is a new request, which needs the read bound again.
        QTest::newRow("endless behind a redirect")
            << "a.bin"
            << QJsonObject { { "status", 307 }, { "headers", QJsonObject { { "Location", "/elsewhere" } } },
                   { "rawBody", "" } }
            << QJsonObject() << endless << false << wrongBody;
        // This row and the next get the same reply and differ in the file name alone: HTML is
        // refused for a .pdf and kept for a .html.
        QTest::newRow("an HTML page for a PDF")
            << "report.pdf" << htmlPage << QJsonObject() << QJsonObject() << false << wrongBody;
        QTest::newRow("an HTML page for a page")
            << "page.html" << htmlPage << QJsonObject() << QJsonObject() << true << 0;
    }
    void checksTheBodyAgainstTheMessage()
    {
        QFETCH(QString, fileName);
        QFETCH(QJsonObject, reply);
        QFETCH(QJsonObject, rule);
        QFETCH(QJsonObject, elsewhere);
        QFETCH(bool, stored);
        QFETCH(int, kind);
        const QString url = postFile(3000, fileName);
        if (!reply.isEmpty()) {
            // The path is added here because the URL exists only after the file was posted.
            reply.insert("path", pathOf(url));
            m_backend.script(reply);
        }
        if (!elsewhere.isEmpty()) {
            elsewhere.insert("path", "/elsewhere");
            m_backend.script(elsewhere);
        }
        if (!rule.isEmpty())
            downloadRule(rule);
        QSignalSpy storedSpy(m_service.get(), &DownloadService::stored);
        QSignalSpy failed(m_service.get(), &DownloadService::failed);
        QSignalSpy retries(m_service.get(), &DownloadService::retryScheduled);
        // The size from the message goes along with the request; the checks of the body's length
        // depend on it.
        m_service->request(url, fileName, 3000);
        // The path whose requests carry the endless body: the file's own, the target of the
        // redirect, or none for rows with a finite reply.
        const QString streamPath = reply.contains("stream") ? pathOf(url)
            : elsewhere.contains("stream")                  ? QStringLiteral("/elsewhere")
                                                            : QString();
        // Waits for the download's end and meanwhile lets held streams go on. With an empty path
        // there is no stream to release, and it serves as the wait alone.
        QVERIFY(m_backend.releaseHeldStreamsUntil([&] { return storedSpy.size() + failed.size() == 1; }, streamPath));
        QCOMPARE(storedSpy.size() + failed.size(), 1);
        QVERIFY(partFiles().isEmpty());
        if (stored) {
            QCOMPARE(storedSpy.size(), 1);
            QCOMPARE(cachedFiles().size(), 1);
            return;
        }
        QCOMPARE(failed.at(0).at(1).value<TransferError>().kind(), TransferError::Kind(kind));
        // Both kinds of failure use up each retry before the download is given up.
        QCOMPARE(retries.size(), DownloadService::kMaxRetries);
        QVERIFY(cachedFiles().isEmpty());
        // The index must not know the URL either, or a later lookup would hand out a file that was
        // refused.
        QVERIFY(awaitTask(m_cache->getFileFromCache(url)) == std::nullopt);
        if (streamPath.isEmpty())
            return;
        // An endless body is given up near the bound, on every attempt.
        const auto allClosed = [&] {
            const QJsonArray requests = m_backend.requests(streamPath);
            return std::all_of(requests.begin(), requests.end(),
                [](const QJsonValue &request) { return request.toObject().contains("streamClosedAt"); });
        };
        QTRY_VERIFY_WITH_TIMEOUT(allClosed(), 10000);
        // The first attempt and its retries. In the redirect row these are the requests at
        // /elsewhere.
        QCOMPARE(m_backend.requests(streamPath).size(), DownloadService::kMaxRetries + 1);
        for (const QJsonValue &request : m_backend.requests(streamPath))
            QVERIFY(request["streamedBytes"].toInteger() < 64 * 1024 * 1024);
    }

    // A 200 answer without a body is a file only when the message says the
    // file is empty; otherwise it fails as a status that is no file, for good.
    void emptyBodyIsAFileOnlyForAnEmptyFile_data()
    {
        QTest::addColumn<qint64>("fileSize"); // -1: the message tells none
        QTest::addColumn<bool>("stored");
        QTest::newRow("no size") << qint64(-1) << false;
        QTest::newRow("size 0") << qint64(0) << true;
    }
    void emptyBodyIsAFileOnlyForAnEmptyFile()
    {
        QFETCH(qint64, fileSize);
        QFETCH(bool, stored);
        const QString url = postFile(2000, "e.bin");
        // The posted file has 2000 bytes, but this reply takes its place, so the answer is a 200
        // with nothing in it.
        m_backend.script({ { "path", pathOf(url) }, { "rawBody", "" } });
        QSignalSpy storedSpy(m_service.get(), &DownloadService::stored);
        QSignalSpy failed(m_service.get(), &DownloadService::failed);
        QSignalSpy retries(m_service.get(), &DownloadService::retryScheduled);
        // The -1 of the table becomes "no size given". A 0 has to stay a real size, since the two
        // end differently.
        m_service->request(url, "e.bin", fileSize < 0 ? std::nullopt : std::optional(fileSize));
        QTRY_COMPARE_WITH_TIMEOUT(storedSpy.size() + failed.size(), 1, 30000);
        QVERIFY(partFiles().isEmpty());
        if (stored) {
            QCOMPARE(cachedFiles().size(), 1);
            QCOMPARE(QFileInfo(storedSpy.at(0).at(1).toString()).size(), 0);
            return;
        }
        // Reported as a failed status although 200 normally means success, and the next check
        // shows that it is not retried.
        QCOMPARE(failed.at(0).at(2).toString(), "Exception: 下载失败: HTTP 200");
        QCOMPARE(retries.size(), 0);
        QVERIFY(cachedFiles().isEmpty());
        QVERIFY(awaitTask(m_cache->getFileFromCache(url)) == std::nullopt);
    }

    // "times" tells how many requests get the status. One 503 costs one retry and then the file
    // arrives. Four times 500 meets the first attempt and all three retries, so the download
    // fails. A 204 is a success status but brings no file, so it is final like the 404.
    void followsTheStatusRules_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("times");
        QTest::addColumn<int>("expectedRetries");
        QTest::addColumn<bool>("storedInTheEnd");
        QTest::newRow("404 fails at once") << 404 << 1 << 0 << false;
        QTest::newRow("204 fails at once") << 204 << 1 << 0 << false;
        QTest::newRow("503 then success") << 503 << 1 << 1 << true;
        QTest::newRow("500 four times") << 500 << 4 << 3 << false;
    }
    void followsTheStatusRules()
    {
        QFETCH(int, status);
        QFETCH(int, times);
        QFETCH(int, expectedRetries);
        QFETCH(bool, storedInTheEnd);
        downloadRule({ { "status", status }, { "times", times } });
        const QString url = postFile(2000);
        QSignalSpy stored(m_service.get(), &DownloadService::stored);
        QSignalSpy failed(m_service.get(), &DownloadService::failed);
        QSignalSpy retries(m_service.get(), &DownloadService::retryScheduled);
        m_service->request(url, "s.bin");
        QTRY_COMPARE_WITH_TIMEOUT(stored.size() + failed.size(), 1, 30000);
        QCOMPARE(retries.size(), expectedRetries);
        QCOMPARE(stored.size(), storedInTheEnd ? 1 : 0);
        if (!storedInTheEnd) {
            const auto error = failed.at(0).at(1).value<TransferError>();
            QCOMPARE(error.kind(), TransferError::Kind::HttpStatus);
            QCOMPARE(error.httpStatus(), status);
            QCOMPARE(failed.at(0).at(2).toString(), "Exception: 下载失败: HTTP " + QString::number(status));
            // The count can still be read after the final failure, for a caller that wants to show
            // it.
            QCOMPARE(m_service->retryCount(url), expectedRetries);
        }
        QCOMPARE(m_service->runningCount(), 0);
    }

    void cancelAbortsTheRequest()
    {
        // At 64 KiB/s the megabyte would take 16 s, so the cancel surely comes in the middle of
        // the transfer.
        downloadRule({ { "throttleBytesPerSecond", 64 * 1024 } });
        const QString url = postFile(1024 * 1024);
        QSignalSpy cancelled(m_service.get(), &DownloadService::cancelled);
        QSignalSpy stored(m_service.get(), &DownloadService::stored);
        m_service->request(url, "c.bin");
        // Waits until bytes are flowing. Cancelling earlier would test a download that has not yet
        // reached the server.
        QTRY_VERIFY_WITH_TIMEOUT(
            downloadLog().size() == 1 && downloadLog().first().toObject().value("bytesSent").toInt() > 0, 30000);
        m_service->cancel(url);
        // No waiting here: when cancel() returns, the signal is out, the slot is free and the
        // partial file is gone.
        QCOMPARE(cancelled.size(), 1);
        QCOMPARE(m_service->state(url), DownloadService::State::Idle);
        QCOMPARE(m_service->runningCount(), 0);
        QVERIFY(partFiles().isEmpty());
        // The server learns of it over the network, so this has to be waited for.
        QTRY_VERIFY_WITH_TIMEOUT(downloadLog().first().toObject().value("clientClosed").toBool(), 10000);
        // Nothing may be stored after the cancel; nothing follows it to wait
        // for, so the window is the subject.
        QTest::qWait(300);
        QCOMPARE(stored.size(), 0);
    }

    void aRestartAbortsTheSupersededRequest()
    {
        // Only the first request is slow, about 4 s for 512 KiB. It is still running at the
        // restart, while the second one runs at full speed.
        downloadRule({ { "throttleBytesPerSecond", 128 * 1024 }, { "times", 1 } });
        const QString url = postFile(512 * 1024);
        QSignalSpy stored(m_service.get(), &DownloadService::stored);
        m_service->request(url, "r.bin");
        QTRY_VERIFY_WITH_TIMEOUT(
            downloadLog().size() == 1 && downloadLog().first().toObject().value("bytesSent").toInt() > 0, 30000);
        m_service->restart(url, "r.bin");
        QTRY_COMPARE_WITH_TIMEOUT(stored.size(), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(downloadLog().first().toObject().value("clientClosed").toBool(), 10000);
        // One request for the first start and one for the restart.
        QCOMPARE(downloadLog().size(), 2);
        // The superseded attempt must not leave a second file beside the one stored by the
        // restart.
        QCOMPARE(QDir(cacheDir()).entryList({ "r_*" }, QDir::Files).size(), 1);
        QCOMPARE(m_service->runningCount(), 0);
    }

    void aCacheThatCannotBeWrittenFailsFinally()
    {
        // A plain file where the cache directory should be.
        QFile blocker(cacheDir());
        // A file in the directory's place blocks writing for root too, which taking away
        // permissions would not do.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString url = postFile(100);
        QSignalSpy failed(m_service.get(), &DownloadService::failed);
        QSignalSpy retries(m_service.get(), &DownloadService::retryScheduled);
        m_service->request(url, "s.bin");
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 10000);
        // A storage error is final: asking the server again would not make the disk writable, so
        // the retry count below has to stay at 0.
        QCOMPARE(failed.at(0).at(1).value<TransferError>().kind(), TransferError::Kind::Storage);
        QVERIFY(failed.at(0).at(2).toString().contains("storage"));
        QCOMPARE(retries.size(), 0);
    }

    void finishedWaitsForTheDownload()
    {
        const QString url = postFile(4096);
        m_service->request(url, "w.bin");
        // The task ends with the path of the stored file, so a caller can await a download without
        // connecting to signals.
        const std::optional<QString> path = awaitTask(m_service->finished(url));
        QVERIFY(path);
        QCOMPARE(contents(*path), expectedBytes(4096));
    }

    // The count is the number of retries already made: with 2 a third is allowed, with 3 they are
    // used up. Timeouts, network errors, 5xx answers and wrong bodies may pass and are tried
    // again. Other statuses are final, as are storage errors, refused addresses, a cancel and a
    // download given up as stuck.
    void retryRules_data()
    {
        QTest::addColumn<TransferError>("error");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("retry");
        QTest::newRow("timeout") << TransferError::timeout() << 0 << true;
        QTest::newRow("network") << TransferError::network() << 2 << true;
        QTest::newRow("used up") << TransferError::network() << 3 << false;
        QTest::newRow("storage") << TransferError::storage() << 0 << false;
        QTest::newRow("cancelled") << TransferError::cancelled() << 0 << false;
        QTest::newRow("502") << TransferError::httpStatus(502) << 0 << true;
        QTest::newRow("403") << TransferError::httpStatus(403) << 0 << false;
        QTest::newRow("206") << TransferError::httpStatus(206) << 0 << false;
        QTest::newRow("503") << TransferError::httpStatus(503) << 1 << true;
        QTest::newRow("wrong body") << TransferError::wrongBody() << 0 << true;
        QTest::newRow("unsupported address") << TransferError::unsupportedAddress() << 0 << false;
        QTest::newRow("stuck") << TransferError::stuck() << 0 << false;
    }
    void retryRules()
    {
        QFETCH(TransferError, error);
        QFETCH(int, count);
        QFETCH(bool, retry);
        // The decision needs only the error and the count, so it is checked here without a server
        // or any delay.
        QCOMPARE(DownloadService::shouldRetry(error, count), retry);
    }
};

// The QCoreApplication made here provides the event loop on which the downloads, the timers and
// the QTRY waits run.
QTEST_GUILESS_MAIN(TestDownloadService)
#include "tst_download_service.moc"
