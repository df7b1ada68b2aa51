#include "config/delay_scale.h"
#include "conversation/conversation_downloads.h"
#include "conversation/conversation_engine.h"
#include "conversation/download_service.h"
#include "conversation/download_settler.h"
#include "conversation/message_sender.h"
#include "conversation/sends_in_flight.h"
#include "l10n/app_locale.h"
#include "l10n/l10n.h"
#include "platform/paths.h"
#include "storage/local_storage_service.h"
#include "storage/stored_credentials.h"
#include "support/await_task.h"
#include "support/backend_devices.h"
#include "support/channel_fixture.h"
#include "support/file_contents.h"
#include "utils/console.h"
#include "utils/json_id.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

namespace {
constexpr int kLong = 30000; // generous limit of every wait: the machine is busy

QByteArray patternBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + 3) % 253);
    return bytes;
}
} // namespace

// One device with an open conversation: its channel, store, the process-wide
// download service and settler, and the conversation's engine, sender and downloads.
struct Device
{
    Device(const DevBackend &backend, const QString &group)
        : channel(backend)
        , backend(backend)
        , group(group)
    { }

    bool setUp(const QString &machineId)
    {
        channel.platform.deviceFacts().machineId = machineId;
        if (!channel.registerDevice())
            return false;
        storage = std::make_unique<LocalStorageService>(
            Paths::underRoot(channel.dir.filePath("root")), channel.preferences);
        downloads = std::make_unique<DownloadService>([root = backend.serverRoot()] { return root; },
            [this] { return StoredCredentials(channel.preferences).authToken(); }, storage->fileCache());
        settler = std::make_unique<DownloadSettler>(*downloads, *storage);
        return true;
    }
    // `readHeld`: as a view that draws the newest records first, the engine
    // takes its document only on engine->releaseDocumentRead().
    void open(bool readHeld = false)
    {
        const ConversationTarget target { conversationId(), true, group, {} };
        engine = std::make_unique<ConversationEngine>(target,
            ConversationEngine::Services { *storage, channel.service, channel.manager.onConnectionStateChanged(),
                channel.preferences, ChatService(backend.apiBase(), channel.preferences), backend.serverRoot(),
                [this] { return channel.now(); } });
        sender = std::make_unique<MessageSender>(*engine,
            MessageSender::Services { *storage, channel.preferences,
                ChatService(backend.apiBase(), channel.preferences), backend.serverRoot(),
                [this] { return channel.now(); } });
        conversationDownloads
            = std::make_unique<ConversationDownloads>(*engine, *downloads, *settler, *storage, backend.serverRoot());
        // As the screen does: the transfer card's cancel of an upload reaches its request.
        QObject::connect(conversationDownloads.get(), &ConversationDownloads::uploadCancelRequested, sender.get(),
            &MessageSender::cancelUpload);
        if (readHeld)
            engine->holdDocumentRead();
        engine->start();
    }
    // The screen closes: everything of the conversation goes, the services stay.
    void close()
    {
        conversationDownloads.reset();
        sender.reset();
        engine.reset();
    }
    bool connect() { return channel.connectWithRealLimits(kLong); }
    QString conversationId() const { return "group_" + group; }
    QString id() const { return channel.serverDeviceId(); }
    QList<QJsonObject> shown() const
    {
        const std::shared_ptr<ConversationDocument> document = storage->openedConversation(conversationId());
        return document ? document->records() : QList<QJsonObject>();
    }
    QList<QJsonObject> stored() { return awaitTask(storage->loadChatMessages(conversationId())); }
    std::optional<QJsonObject> shownWith(const QString &key, const QJsonValue &value) const
    {
        return recordWith(shown(), key, value);
    }
    std::optional<QJsonObject> storedWith(const QString &key, const QJsonValue &value)
    {
        return recordWith(stored(), key, value);
    }
    static std::optional<QJsonObject> recordWith(
        const QList<QJsonObject> &records, const QString &key, const QJsonValue &value)
    {
        for (const QJsonObject &record : records) {
            if (record.value(key) == value)
                return record;
        }
        return std::nullopt;
    }
    QString cacheDir() const { return storage->getPermanentStoragePath() + "/files_cache"; }

    ChannelFixture channel;
    const DevBackend &backend;
    QString group;
    std::unique_ptr<LocalStorageService> storage;
    std::unique_ptr<DownloadService> downloads;
    std::unique_ptr<DownloadSettler> settler;
    std::unique_ptr<ConversationEngine> engine;
    std::unique_ptr<MessageSender> sender;
    std::unique_ptr<ConversationDownloads> conversationDownloads;
};

// Sending and receiving text and files between two devices against the local
// backend: optimistic records settle on the reply also after the screen has
// closed, received files download whole into the cache and settle their
// records, and failures give their notices.
class TestConversationTransfers : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    QTemporaryDir m_files;
    std::unique_ptr<Device> m_me;
    std::unique_ptr<Device> m_peer;
    int m_groupCounter = 0;

    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        return ::writeFile(m_files.filePath(name), bytes);
    }
    // A file message from the peer in the backend, of `size` generated bytes.
    QJsonObject peerFileMessage(qint64 size, const QString &fileName)
    {
        return m_backend
            .post("/files",
                QJsonObject { { "senderId", m_peer->id() }, { "groupId", m_me->group }, { "fileName", fileName },
                    { "size", size } })
            .toObject();
    }
    // Whether the reconnect refresh (the latest 100, none older than a given
    // time) of the conversation was asked for.
    bool peerRefreshAsked() const
    {
        for (const QJsonValue &request : m_backend.requests("/api/messages/group/" + m_me->group)) {
            const QUrlQuery query(request.toObject().value("rawQuery").toString());
            if (request.toObject().value("method") == QJsonValue("GET") && query.queryItemValue("limit") == "100"
                && !query.hasQueryItem("before"))
                return true;
        }
        return false;
    }
    static QByteArray generatedBytes(qint64 size)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        for (qint64 i = 0; i < size; ++i)
            bytes[i] = char((i % (1024 * 1024)) * 31 % 251);
        return bytes;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        Console::setSink([](const QString &) {});
        L10n::instance().setLocale(AppLocale("en"));
    }
    void cleanupTestCase() { Console::setSink({}); }
    void init()
    {
        DelayScale::setFactorForTesting(0.05);
        m_backend.reset();
        const QString group = QStringLiteral("t%1").arg(++m_groupCounter);
        m_me = std::make_unique<Device>(m_backend, group);
        m_peer = std::make_unique<Device>(m_backend, group);
        QVERIFY(m_me->setUp("11111111111111111111111111111111"));
        QVERIFY(m_peer->setUp("22222222222222222222222222222222"));
        QVERIFY(m_me->id() != m_peer->id());
        putBackendGroup(m_backend, group, { m_me->id(), m_peer->id() });
    }
    void cleanup()
    {
        for (Device *device : { m_me.get(), m_peer.get() }) {
            device->close();
            QCoro::waitFor(device->storage->flush());
        }
        m_me.reset();
        m_peer.reset();
        DelayScale::setFactorForTesting(1);
    }

    void aTextAndAFileArriveWholeAtTheOtherDevice()
    {
        // The journey runs at the real delays: scaled down, the download's
        // watchdog takes a few seconds without bytes on a loaded machine for a
        // stuck download and gives it up.
        DelayScale::setFactorForTesting(1);
        const QByteArray bytes = patternBytes(2 * 1024 * 1024 + 5);
        const QString path = writeFile("report.pdf", bytes);
        m_peer->open();
        QVERIFY(m_peer->connect());
        // The peer's first connection ends with a refresh that lists what it
        // fetches without downloading it (the screen's previews start those
        // downloads). The messages go out once that refresh has asked, so that
        // they reach the peer live.
        QTRY_VERIFY_WITH_TIMEOUT(peerRefreshAsked(), kLong);
        m_me->open();

        m_me->sender->setInputText("  hello there ");
        QCOMPARE(m_me->sender->intake().addFiles({ path }), 1);
        QVERIFY(m_me->sender->canSend());
        m_me->sender->send();
        QCOMPARE(m_me->sender->inputText(), QString());
        QCOMPARE(m_me->sender->pendingFiles()->count(), 0);
        QVERIFY(!m_me->sender->canSend());

        // The sender's records settle with the server's ids.
        QTRY_VERIFY_WITH_TIMEOUT(m_me->shownWith("text", "hello there").has_value(), kLong);
        QTRY_COMPARE_WITH_TIMEOUT(m_me->shownWith("text", "hello there")->value("status"), QJsonValue("sent"), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(m_me->shownWith("fileName", "report.pdf").has_value(), kLong);
        QTRY_COMPARE_WITH_TIMEOUT(
            m_me->shownWith("fileName", "report.pdf")->value("status"), QJsonValue("sent"), kLong);
        const QJsonObject sentFile = *m_me->shownWith("fileName", "report.pdf");
        const QJsonObject sentText = *m_me->shownWith("text", "hello there");
        QVERIFY(!sentText.value("id").toString().startsWith("local_"));
        QVERIFY(!sentFile.value("id").toString().startsWith("temp_file_"));
        QCOMPARE(sentFile.value("isTemporary"), QJsonValue(false));
        QCOMPARE(sentFile.value("isLocalSent"), QJsonValue(true));
        QCOMPARE(sentFile.value("uploadProgress").toDouble(), 1.0);
        // One copy of the sent file in the cache, found by its URL.
        const QString copy = sentFile.value("filePath").toString();
        QCOMPARE(readFile(copy), bytes);
        QCOMPARE(QDir(m_me->cacheDir()).entryList({ "report*" }, QDir::Files).size(), 1);
        const QString absoluteUrl = m_backend.serverRoot().toString() + sentFile.value("fileUrl").toString();
        QCOMPARE(awaitTask(m_me->storage->getFileFromCache(absoluteUrl)), std::optional<QString>(copy));
        QTRY_COMPARE_WITH_TIMEOUT(m_me->stored().size(), 2, kLong);

        // The other device shows both and downloads the file whole.
        QTRY_VERIFY_WITH_TIMEOUT(m_peer->shownWith("text", "hello there").has_value(), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(m_peer->shownWith("fileName", "report.pdf").has_value(), kLong);
        QTRY_COMPARE_WITH_TIMEOUT(
            m_peer->shownWith("fileName", "report.pdf")->value("downloadCompleted"), QJsonValue(true), kLong);
        const QJsonObject received = *m_peer->shownWith("fileName", "report.pdf");
        QCOMPARE(readFile(received.value("localFilePath").toString()), bytes);
        QCOMPARE(received.value("filePath"), received.value("localFilePath"));
        QVERIFY(received.value("downloadProgress").isUndefined());
        QVERIFY(QDir(m_peer->cacheDir() + "/.partial").entryList(QDir::Files | QDir::Hidden).isEmpty());
        // The stored conversation holds the local file too.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QJsonObject &record : m_peer->stored()) {
                    if (record.value("fileName") == QJsonValue("report.pdf"))
                        return record.value("downloadCompleted") == QJsonValue(true);
                }
                return false;
            }(),
            kLong);
    }

    void blanksSendNothingAndCanSendFollowsTheFiles()
    {
        m_me->open();
        MessageSender &sender = *m_me->sender;
        QVERIFY(!sender.canSend());
        sender.setInputText("   ");
        QVERIFY(!sender.canSend());
        // Blank text and no files: a send sends nothing.
        sender.send();
        // A send that went ahead would show its record only after opening the
        // conversation; nothing follows a refused one, so the window is the subject.
        QTest::qWait(200);
        QVERIFY(m_me->shown().isEmpty());
        sender.setInputText("x");
        QVERIFY(sender.canSend());
        sender.setInputText("");
        sender.intake().addFiles({ writeFile("a.txt", "a") });
        QVERIFY(sender.canSend());
        sender.clearPendingFiles();
        QVERIFY(!sender.canSend());
    }

    void closingDuringAnUploadStillSettlesTheRecord_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("settled");
        QTest::newRow("accepted") << 0 << "sent";
        QTest::newRow("refused") << 500 << "failed";
    }
    void closingDuringAnUploadStillSettlesTheRecord()
    {
        QFETCH(int, status);
        QFETCH(QString, settled);
        m_backend.post("/uploads", QJsonObject { { "delayMs", 1500 }, { "status", status }, { "times", 1 } });
        m_me->open();
        const QString path = writeFile("late.bin", patternBytes(4000));
        m_me->sender->sendFileMessage(path, "late.bin", "other");
        QTRY_VERIFY_WITH_TIMEOUT(m_me->shownWith("fileName", "late.bin").has_value(), kLong);
        QCOMPARE(m_me->shownWith("fileName", "late.bin")->value("status"), QJsonValue("uploading"));
        m_me->close();

        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QJsonObject &record : m_me->stored()) {
                    if (record.value("fileName") == QJsonValue("late.bin"))
                        return record.value("status") == QJsonValue(settled);
                }
                return false;
            }(),
            kLong);
        for (const QJsonObject &record : m_me->stored()) {
            if (record.value("fileName") == QJsonValue("late.bin"))
                QCOMPARE(record.value("isTemporary"), QJsonValue(false));
        }
    }

    // A screen closed and opened again while its upload runs: the upload
    // still carries its record, which the new screen's load leaves on its
    // way, and the new screen's cancel stops the request the old one started.
    void anUploadOutlivesItsScreenAndTheNextScreenCancelsIt()
    {
        const QString upload = "/api/messages/group/" + m_me->group + "/file";
        m_backend.post("/holds", QJsonObject { { "method", "POST" }, { "path", upload } });
        m_me->open();
        m_me->sender->sendFileMessage(writeFile("held.bin", patternBytes(4000)), "held.bin", "other");
        QTRY_COMPARE_WITH_TIMEOUT(m_backend.requests(upload).size(), 1, kLong);
        const QString id = m_me->shownWith("fileName", "held.bin").value().value("id").toString();
        m_me->close();

        m_me->open();
        QCoro::waitFor(m_me->engine->loadLocalMessages());
        QCOMPARE(m_me->shownWith("id", id).value().value("status"), QJsonValue("uploading"));
        QTRY_COMPARE_WITH_TIMEOUT(
            m_me->storedWith("id", id).value_or(QJsonObject()).value("status"), QJsonValue("uploading"), kLong);

        m_me->conversationDownloads->performCancelTransfer(id, true);
        QTRY_VERIFY_WITH_TIMEOUT(m_backend.requests(upload).first()["abandoned"].toBool(), kLong);
        // The send ends as cancelled, and nothing reached the group.
        QTRY_COMPARE_WITH_TIMEOUT(
            m_me->storedWith("id", id).value_or(QJsonObject()).value("isTemporary"), QJsonValue(false), kLong);
        QCOMPARE(m_me->storedWith("id", id)->value("status"), QJsonValue("cancelled"));
        QCOMPARE(m_backend.post("/holds/release")["released"].toInt(), 0);
        for (const QJsonValue &message : m_backend.get("/state")["messages"].toObject())
            QVERIFY(message["groupId"].toString() != m_me->group);
    }

    // A screen closed and opened again while its text is on its way: the send
    // still carries its record, which the new screen's load shows and stores
    // on its way, and the answer then makes sent with the server's id.
    void aTextOutlivesItsScreenAndSettlesInTheNext()
    {
        const QString path = "/api/messages/group/" + m_me->group + "/text";
        m_backend.post("/holds", QJsonObject { { "method", "POST" }, { "path", path } });
        m_me->open();
        m_me->sender->sendTextMessage("on its way");
        QTRY_COMPARE_WITH_TIMEOUT(m_backend.requests(path).size(), 1, kLong);
        const QString id = m_me->shownWith("text", "on its way").value().value("id").toString();
        QVERIFY(id.startsWith(SendsInFlight::kTextIdPrefix));
        m_me->close();

        m_me->open();
        QCoro::waitFor(m_me->engine->loadLocalMessages());
        QCOMPARE(m_me->shownWith("id", id).value().value("status"), QJsonValue("sending"));
        QTRY_COMPARE_WITH_TIMEOUT(
            m_me->storedWith("id", id).value_or(QJsonObject()).value("status"), QJsonValue("sending"), kLong);

        QCOMPARE(m_backend.post("/holds/release")["released"].toInt(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!m_me->shownWith("id", id), kLong);
        const QJsonObject sent = m_me->shownWith("text", "on its way").value();
        QCOMPARE(sent.value("status"), QJsonValue("sent"));
        QVERIFY(m_backend.get("/state")["messages"].toObject().contains(sent.value("id").toString()));
        QTRY_COMPARE_WITH_TIMEOUT(
            m_me->storedWith("text", "on its way").value_or(QJsonObject()).value("status"), QJsonValue("sent"), kLong);
    }

    // A send answered while the engine has not taken its document yet (its
    // view still draws the newest records first) ends sent, as any other.
    void aSendAnsweredBeforeTheEngineTakesItsDocumentEndsSent()
    {
        {
            // Stored by another store, so that this device's opens it from its file.
            LocalStorageService writer(Paths::underRoot(m_me->channel.dir.filePath("root")), m_me->channel.preferences);
            QCoro::waitFor(writer.saveChatMessages(m_me->conversationId(),
                { QJsonObject { { "id", "m0" }, { "text", "earlier" }, { "timestamp", "2024-05-01T08:00:00.000Z" },
                    { "isMe", false }, { "status", "sent" } } }));
            QCoro::waitFor(writer.flush());
        }
        // Hours behind the server, so that no catch-up takes the server's
        // record for this send: only its answer can settle it.
        m_me->channel.advanceClock(-3 * 3600 * 1000);
        m_me->open(true);
        QTRY_COMPARE_WITH_TIMEOUT(m_me->engine->model()->rowCount(), 1, kLong);
        // Held at the backend until its record's local id is read.
        const QString path = "/api/messages/group/" + m_me->group + "/text";
        m_backend.post("/holds", QJsonObject { { "method", "POST" }, { "path", path } });
        m_me->sender->sendTextMessage("answered first");
        QTRY_COMPARE_WITH_TIMEOUT(m_backend.requests(path).size(), 1, kLong);
        const QString localId = m_me->shownWith("text", "answered first").value().value("id").toString();
        QVERIFY(localId.startsWith(SendsInFlight::kTextIdPrefix));
        QCOMPARE(m_backend.post("/holds/release")["released"].toInt(), 1);
        // Answered and settled, all while the engine has no document.
        QTRY_VERIFY_WITH_TIMEOUT(!SendsInFlight::carries(m_me->conversationId(), localId), kLong);
        QVERIFY(!m_me->engine->document());

        m_me->engine->releaseDocumentRead();
        QTRY_VERIFY_WITH_TIMEOUT(m_me->engine->document(), kLong);
        QCoro::waitFor(m_me->engine->loadLocalMessages());
        const QJsonObject sent = m_me->shownWith("text", "answered first").value();
        QCOMPARE(sent.value("status"), QJsonValue("sent"));
        QVERIFY(sent.value("id").toString() != localId);
        QTRY_COMPARE_WITH_TIMEOUT(m_me->storedWith("text", "answered first").value_or(QJsonObject()).value("status"),
            QJsonValue("sent"), kLong);
    }

    // A file whose record the engine could not take (it ended, or still reads
    // its document) is saved by the sender itself; a screen that closes during
    // that save leaves the send to go on and settle its record.
    void aSenderEndedWhileSavingTheRecordStillSettlesIt()
    {
        m_me->open();
        QTRY_VERIFY_WITH_TIMEOUT(m_me->storage->openedConversation(m_me->conversationId()), kLong);
        m_me->engine->dispose();
        // The record comes in just before its save starts; the screen closes in the next turn.
        const ConversationDocument *document = m_me->storage->openedConversation(m_me->conversationId()).get();
        const auto close = [this] { m_me->close(); };
        connect(document, &ConversationDocument::rowsInserted, this, close, Qt::QueuedConnection);
        m_me->sender->sendFileMessage(writeFile("saved.bin", patternBytes(2000)), "saved.bin", "other");
        QTRY_VERIFY_WITH_TIMEOUT(!m_me->sender, kLong);
        QTRY_COMPARE_WITH_TIMEOUT(m_me->storedWith("fileName", "saved.bin").value_or(QJsonObject()).value("status"),
            QJsonValue("sent"), kLong);
    }

    void aRefusedUploadTellsWhyAndRetriesAsANewRecord()
    {
        m_backend.post("/uploads", QJsonObject { { "status", 413 }, { "times", 1 } });
        m_me->open();
        QSignalSpy failed(m_me->sender.get(), &MessageSender::uploadFailed);
        const QString path = writeFile("big.bin", patternBytes(1000));
        m_me->sender->sendFileMessage(path, "big.bin", "other");
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, kLong);
        QCOMPARE(failed.at(0).at(0).toString(),
            "The file is too large and the server refused it\nPlease choose a file smaller than 25MB");
        QCOMPARE(m_me->shownWith("fileName", "big.bin")->value("status"), QJsonValue("failed"));

        m_me->sender->retryUpload(path, "big.bin", "other");
        QTRY_COMPARE_WITH_TIMEOUT(m_me->shown().size(), 2, kLong);
        QTRY_COMPARE_WITH_TIMEOUT(m_me->shown().at(1).value("status"), QJsonValue("sent"), kLong);
        QCOMPARE(m_me->shown().at(0).value("status"), QJsonValue("failed"));
    }

    void aTooLargeFileIsNotSent()
    {
        m_me->open();
        QSignalSpy notices(m_me->sender.get(), &MessageSender::noticeRequested);
        const QString path = m_files.filePath("huge.bin");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(26'214'401));
        file.close();
        QVERIFY(awaitTask(m_me->sender->sendFileMessage(path, "huge.bin", "other")));
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.at(0).at(1).toString(), "File too large to send\nFile size: 25.0MB\nMaximum allowed: 25MB");
        QVERIFY(m_me->shown().isEmpty());
    }

    void aDownloadInterruptedByARestartResumesAndOutlivesItsScreen()
    {
        // A stored conversation whose received file never reached the disk.
        const QJsonObject message = peerFileMessage(600 * 1024, "movie.mp4");
        const QJsonObject record { { "id", message.value("id") }, { "text", "" }, { "fileType", "video" },
            { "fileName", "movie.mp4" }, { "fileUrl", message.value("fileUrl") }, { "fileSize", 600 * 1024 },
            { "timestamp", message.value("createdAt") }, { "isMe", false }, { "status", "sent" },
            { "sourceDeviceId", m_peer->id() }, { "downloadProgress", 0.4 } };
        QCoro::waitFor(m_me->storage->saveChatMessages(m_me->conversationId(), { record }));
        m_backend.post("/downloads", QJsonObject { { "throttleBytesPerSecond", 300 * 1024 } });

        QSignalSpy stored(m_me->downloads.get(), &DownloadService::stored);
        m_me->open();
        m_me->conversationDownloads->resumeMissingDownloads();
        const QString url = m_backend.serverRoot().toString() + message.value("fileUrl").toString();
        QTRY_COMPARE_WITH_TIMEOUT(m_me->downloads->state(url), DownloadService::State::Running, kLong);
        QTRY_VERIFY_WITH_TIMEOUT(
            !m_me->shown().isEmpty() && m_me->shown().first().value("downloadProgress").toDouble() != 0.4, kLong);
        m_me->close();

        QTRY_COMPARE_WITH_TIMEOUT(stored.size(), 1, kLong);
        QTRY_VERIFY_WITH_TIMEOUT(m_me->stored().value(0).value("downloadCompleted") == QJsonValue(true), kLong);
        const QJsonObject settledRecord = m_me->stored().first();
        QCOMPARE(readFile(settledRecord.value("localFilePath").toString()), generatedBytes(600 * 1024));
        QVERIFY(settledRecord.value("downloadProgress").isUndefined());
    }

    void aMissingFileFailsWithItsNoticeAndARetryFetchesIt()
    {
        const QJsonObject message = peerFileMessage(5000, "gone.txt");
        m_backend.post("/downloads", QJsonObject { { "status", 404 }, { "times", 1 } });
        m_me->open();
        QSignalSpy failed(m_me->conversationDownloads.get(), &ConversationDownloads::downloadFailedFinally);
        // The catch-up on open brings the message and asks for its file.
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, kLong);
        QCOMPARE(failed.at(0).at(0).toString(), "File does not exist or has expired");
        const QString id = failed.at(0).at(1).toString();
        QCOMPARE(id, message.value("id").toString());
        QTRY_COMPARE_WITH_TIMEOUT(m_me->shownWith("id", id)->value("downloadFailed"), QJsonValue(true), kLong);
        QCOMPARE(m_me->shownWith("id", id)->value("failureReason").toString(), "Exception: 下载失败: HTTP 404");

        m_me->conversationDownloads->manualRetryDownload(id);
        QTRY_COMPARE_WITH_TIMEOUT(m_me->shownWith("id", id)->value("downloadCompleted"), QJsonValue(true), kLong);
        QCOMPARE(m_me->shownWith("id", id)->value("downloadFailed"), QJsonValue(false));
        QCOMPARE(readFile(m_me->shownWith("id", id)->value("localFilePath").toString()), generatedBytes(5000));
    }

    // A body 500 bytes short of the message's 3,000 is no file: every attempt
    // fails and the record ends failed, never completed.
    void aBodyShortOfTheMessageIsNeverCompleted()
    {
        const QJsonObject message = peerFileMessage(3000, "notes.txt");
        m_backend.script({ { "path", message.value("fileUrl").toString() }, { "rawBody", QString(2500, 'x') } });
        m_me->open();
        QSignalSpy failed(m_me->conversationDownloads.get(), &ConversationDownloads::downloadFailedFinally);
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, kLong);
        const QString id = message.value("id").toString();
        QCOMPARE(failed.at(0).at(1).toString(), id);
        QTRY_COMPARE_WITH_TIMEOUT(m_me->shownWith("id", id)->value("downloadFailed"), QJsonValue(true), kLong);
        QVERIFY(m_me->shownWith("id", id)->value("downloadCompleted") != QJsonValue(true));
        QCOMPARE(m_backend.requests(message.value("fileUrl").toString()).size(), 1 + DownloadService::kMaxRetries);
        const QString url = m_backend.serverRoot().toString() + message.value("fileUrl").toString();
        QVERIFY(!awaitTask(m_me->storage->getFileFromCache(url)));
    }

    // A message that says its file is empty takes an empty answer as the
    // file; without that word an empty answer is no file (DownloadService).
    void anEmptyFileTheMessageAnnouncesIsCompleted()
    {
        const QJsonObject message = peerFileMessage(0, "empty.txt");
        QCOMPARE(message.value("fileSize"), QJsonValue(0));
        m_me->open();
        const QString id = message.value("id").toString();
        QTRY_VERIFY_WITH_TIMEOUT(m_me->shownWith("id", id).has_value(), kLong);
        QTRY_COMPARE_WITH_TIMEOUT(m_me->shownWith("id", id)->value("downloadCompleted"), QJsonValue(true), kLong);
        const QString path = m_me->shownWith("id", id)->value("localFilePath").toString();
        QVERIFY(QFileInfo(path).isFile());
        QCOMPARE(QFileInfo(path).size(), 0);
    }

    void cancellingADownloadStopsIt()
    {
        const QJsonObject message = peerFileMessage(1024 * 1024, "slow.bin");
        m_backend.post("/downloads", QJsonObject { { "throttleBytesPerSecond", 100 * 1024 } });
        m_me->open();
        const QString url = m_backend.serverRoot().toString() + message.value("fileUrl").toString();
        QTRY_COMPARE_WITH_TIMEOUT(m_me->downloads->state(url), DownloadService::State::Running, kLong);
        // Cancel once the body is flowing, so the backend has a connection to see closed.
        const auto firstDownload = [this] {
            const QJsonArray downloads = m_backend.get("/downloads").toArray();
            return downloads.isEmpty() ? QJsonObject {} : downloads.first().toObject();
        };
        QTRY_VERIFY_WITH_TIMEOUT(m_me->downloads->state(url) == DownloadService::State::Running
                && firstDownload().value("bytesSent").toDouble() > 0,
            kLong);
        QSignalSpy notices(m_me->conversationDownloads.get(), &ConversationDownloads::noticeRequested);
        m_me->conversationDownloads->performCancelTransfer(message.value("id").toString(), false);
        QCOMPARE(m_me->downloads->state(url), DownloadService::State::Idle);
        QVERIFY(!notices.isEmpty());
        QCOMPARE(notices.last().at(1).toString(), "Download cancelled");
        QTRY_VERIFY_WITH_TIMEOUT(firstDownload().value("clientClosed").toBool(), kLong);
    }

    void formatBytes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.0 KB";
        QTest::newRow("1048575") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("1048576") << qint64(1048576) << "1.0 MB";
        QTest::newRow("1073741824") << qint64(1073741824) << "1.0 GB";
    }
    void formatBytes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(ConversationDownloads::formatBytes(bytes), text);
    }
};

QTEST_GUILESS_MAIN(TestConversationTransfers)
#include "tst_conversation_transfers.moc"
