/*
 * Runs ChatService against a live local backend and judges each call from both ends: the result it
 * returns, and the requests and stored data the backend reports afterwards. One backend, two
 * registered devices and a folder of files are shared by the whole run, while requests, scripted
 * replies and captured console lines belong to one test. init() draws that line, and it also puts
 * the auth token back, which credentials() removes. Calls are waited for one at a time with
 * awaitTask, so the newest recorded request is the one the test has just caused.
 */
#include "api/chat_service.h"
#include "support/await_task.h"
#include "support/backend_devices.h"
#include "support/file_contents.h"
#include "utils/console.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

#include <functional>

// Sending text and files and reading history pages against the local backend:
// what goes over the wire, what the backend made of it, and the failure texts.
class TestChatService : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    // Both devices are filled by registerPeersInGroup in initTestCase. service() dereferences the
    // preferences of m_me, so it must not be called before that.
    BackendDevice m_me;
    BackendDevice m_peer;
    QTemporaryDir m_files;
    // Lines printed since the last init(), gathered by the sink that initTestCase installs.
    QStringList m_console;

    // Makes a new service for each call. In awaitTask(service().send...) the temporary lives until
    // the end of the full expression, so it outlasts the task that is waited for.
    ChatService service() const { return ChatService(m_backend.apiBase(), *m_me.preferences); }
    // Picks the newest request recorded for the path, so it has to be read before the test sends
    // another one there.
    QJsonObject lastRequest(const QString &path) const { return m_backend.requests(path).last().toObject(); }
    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        // The leading :: selects the free function. Without it the member would match the same
        // arguments and call itself without end.
        return ::writeFile(m_files.filePath(name), bytes);
    }

private slots:
    void initTestCase()
    {
        // The order counts: registering needs a running backend, and the second group needs the
        // server id that registering gives m_me. Every later test goes on using these devices and
        // groups, so they have to outlast m_backend.reset().
        QVERIFY(m_backend.start());
        QVERIFY(registerPeersInGroup(m_backend, "g1", m_me, m_peer));
        // A group whose id holds a slash and a space, for the path encoding test.
        putBackendGroup(m_backend, "g/1 x", { m_me.serverId });
        Console::setSink([this](const QString &line) { m_console.append(line); });
    }
    // The sink's lambda holds this object's pointer, so it is taken out before the object goes.
    void cleanupTestCase() { Console::setSink({}); }
    void init()
    {
        m_backend.reset();
        m_console.clear();
        // credentials() removes the token from these same preferences. Writing it back here keeps
        // the tests independent of their order, even when one stops halfway.
        m_me.preferences->setString("auth_token", m_me.token);
    }

    void sendsTextIntoAGroupAndToADevice()
    {
        const RestResult<MessageSendResponse> group = awaitTask(service().sendGroupMessage("hello 群", "g1"));
        QVERIFY2(group, qPrintable(group.errorMessage()));
        // The backend's stored messages are keyed by this id, which ties the reply to the record
        // checked below.
        const QString groupMessageId = group.value().value("messageId").toString();
        const QJsonObject request = lastRequest("/api/messages/group/g1/text");
        const QJsonObject headers = request.value("headers").toObject();
        QCOMPARE(request.value("method").toString(), "POST");
        QCOMPARE(headers.value("authorization").toString(), "Bearer " + m_me.token);
        QCOMPARE(headers.value("x-device-id").toString(), m_me.serverId);
        QCOMPARE(headers.value("content-type").toString(), "application/json");
        // Comparing parsed objects leaves key order and spacing free, but an additional field or a
        // damaged non-ASCII character fails.
        QCOMPARE(QJsonDocument::fromJson(request.value("body").toString().toUtf8()).object(),
            QJsonObject({ { "content", "hello 群" } }));

        const RestResult<MessageSendResponse> direct = awaitTask(service().sendPrivateMessage("psst", m_peer.serverId));
        QVERIFY2(direct, qPrintable(direct.errorMessage()));

        // Fetched after both sends, so one snapshot holds the group message and the private one.
        const QJsonObject stored = backendMessages(m_backend);
        const QJsonObject inGroup = stored.value(groupMessageId).toObject();
        QCOMPARE(inGroup.value("groupId").toString(), "g1");
        QCOMPARE(inGroup.value("content").toString(), "hello 群");
        const QJsonObject toPeer = stored.value(direct.value().value("messageId").toString()).toObject();
        QCOMPARE(toPeer.value("targetDeviceId").toString(), m_peer.serverId);
        QCOMPARE(toPeer.value("sourceDeviceId").toString(), m_me.serverId);
        // The token travels in a header only; no console line from either send may contain it.
        for (const QString &line : std::as_const(m_console))
            QVERIFY2(!line.contains(m_me.token), qPrintable(line));
    }

    void idsArePercentEncodedInThePath()
    {
        // The slash must become %2F and the space %20, giving g%2F1%20x. A bare slash would split
        // the id into two path segments and address something else.
        const RestResult<MessageSendResponse> sent = awaitTask(service().sendGroupMessage("x", "g/1 x"));
        QVERIFY2(sent, qPrintable(sent.errorMessage()));
        QCOMPARE(m_backend.requests().last().toObject().value("path").toString(), "/api/messages/group/g%2F1%20x/text");

        // An id that would name another path sends nothing.
        const qsizetype sentBefore = m_backend.requests().size();
        // Percent-encoding leaves dots as they are, so such ids need a refusal of their own. With
        // ".." the path /api/messages/../text would resolve to /api/text.
        QVERIFY(!awaitTask(service().sendPrivateMessage("x", "..")));
        QVERIFY(!awaitTask(service().getGroupMessages(".", 1)));
        // An unchanged count shows that both ids were refused before anything reached the network,
        // not by an answer from the backend.
        QCOMPARE(m_backend.requests().size(), sentBefore);
    }

    void sendsAFileStreamedWithItsFields()
    {
        QByteArray bytes;
        // 7 is odd, so (i * 7) & 0xff runs through all 256 byte values before it repeats: 0, 7,
        // 14, and at i = 37 it wraps to 3. The file therefore holds zero bytes and line breaks,
        // which a transfer handling it as text would damage.
        for (int i = 0; i < 300 * 1024; ++i)
            bytes.append(char((i * 7) & 0xff));
        const QString path = writeFile("report.pdf", bytes);

        // The name on disk and the name given to the call differ, so the checks can tell which of
        // the two ends up in which place.
        const RestResult<MessageSendResponse> sent
            = awaitTask(service().sendGroupFile(path, "weekly.pdf", "document", "g1"));
        QVERIFY2(sent, qPrintable(sent.errorMessage()));
        QCOMPARE(sent.value().value("fileName").toString(), "weekly.pdf");
        QCOMPARE(sent.value().value("fileSize").toInteger(), bytes.size());
        const QString fileUrl = sent.value().value("fileUrl").toString();
        QVERIFY(fileUrl.startsWith("/api/"));

        const QJsonObject request = lastRequest("/api/messages/group/g1/file");
        const QJsonObject headers = request.value("headers").toObject();
        QVERIFY2(headers.value("content-type").toString().startsWith("multipart/form-data; boundary="),
            qPrintable(headers.value("content-type").toString()));
        QCOMPARE(headers.value("authorization").toString(), "Bearer " + m_me.token);
        QCOMPARE(headers.value("x-device-id").toString(), m_me.serverId);
        // The announced length must be that of the whole multipart body, with boundaries and
        // fields, not just that of the file.
        QCOMPARE(headers.value("content-length").toString().toLongLong(), request.value("bodySize").toInteger());
        // The fields before the file part, and the part named after the path.
        const QString body = request.value("body").toString();
        const qsizetype nameField = body.indexOf("name=\"fileName\"");
        const qsizetype typeField = body.indexOf("name=\"fileType\"");
        const qsizetype filePart = body.indexOf("name=\"file\"; filename=\"report.pdf\"");
        // indexOf gives -1 for a missing text. As the first position is at least 0 and each next
        // one is greater, this also proves that all three were found.
        QVERIFY(nameField >= 0 && nameField < typeField && typeField < filePart);
        // The search starts at the file part, so a content type belonging to an earlier part
        // cannot satisfy it.
        QVERIFY(body.indexOf("Content-Type: application/octet-stream", filePart) > filePart);

        // Uploads are keyed by the last segment of the file's URL.
        const QJsonObject upload
            = m_backend.get("/state").toObject().value("uploads").toObject().value(fileUrl.section('/', -1)).toObject();
        QCOMPARE(upload.value("partFileName").toString(), "report.pdf");
        QCOMPARE(upload.value("fileName").toString(), "weekly.pdf");
        int status = 0;
        // The other group member fetches the file, so this covers the stored bytes as well as the
        // access of a device that did not send it.
        QCOMPARE(backendFetch(m_backend, m_peer, fileUrl, &status), bytes);
        QCOMPARE(status, 200);

        const RestResult<MessageSendResponse> direct
            = awaitTask(service().sendPrivateFile(path, "r.pdf", "document", m_peer.serverId));
        QVERIFY2(direct, qPrintable(direct.errorMessage()));
        QCOMPARE(backendMessages(m_backend)
                     .value(direct.value().value("messageId").toString())
                     .toObject()
                     .value("targetDeviceId"),
            m_peer.serverId);
    }

    void reportsTheUploadsProgress()
    {
        const QString path = writeFile("big.bin", QByteArray(3 * 1024 * 1024, 'z'));
        // The callback fills this list by reference. That works because awaitTask returns only
        // when the send is over, while the list is still in scope.
        QList<std::pair<qint64, qint64>> reports;
        const RestResult<MessageSendResponse> sent
            = awaitTask(service().sendGroupFile(path, "big.bin", "other", "g1", [&](qint64 done, qint64 total) {
                  // Qt ends with a report of no total, which says nothing.
                  if (total > 0)
                      reports.append({ done, total });
              }));
        QVERIFY2(sent, qPrintable(sent.errorMessage()));
        QVERIFY(!reports.isEmpty());
        const qint64 bodySize = lastRequest("/api/messages/group/g1/file").value("bodySize").toInteger();
        // Progress counts the bytes of the request body, so the final figure is above the 3145728
        // bytes of the file. It has to be the last report kept, which is why those without a total
        // are left out.
        QCOMPARE(reports.last(), std::make_pair(bodySize, bodySize));
        // Starts at 1 because each report is compared with the one before it. Equal neighbours are
        // accepted, a step back is not.
        for (qsizetype i = 1; i < reports.size(); ++i)
            QVERIFY(reports.at(i).first >= reports.at(i - 1).first);
    }

    void aFailedFileSendTellsTheStatus()
    {
        const QString path = writeFile("small.bin", "abc");
        // Makes the backend refuse one upload with 413, a status the caller must be able to read
        // from the result.
        m_backend.post("/uploads", QJsonObject { { "status", 413 }, { "times", 1 } });
        const RestResult<MessageSendResponse> refused = awaitTask(service().sendGroupFile(path, "s", "other", "g1"));
        QVERIFY(!refused);
        QCOMPARE(refused.httpStatus(), 413);

        // Port 1 on the loopback address is expected to have no listener, so the connection fails
        // and there is no HTTP status to report. kNoAnswer keeps this case apart from a refusal by
        // the server.
        const ChatService unreachable(QUrl("http://127.0.0.1:1/api"), *m_me.preferences);
        const RestResult<MessageSendResponse> lost = awaitTask(unreachable.sendGroupFile(path, "s", "other", "g1"));
        QVERIFY(!lost);
        QCOMPARE(lost.httpStatus(), RestResult<MessageSendResponse>::kNoAnswer);
    }

    void aFileNameCannotAddPartHeaders()
    {
        // The name goes into a quoted header value of the file part. Left as it is, its quote
        // would end the value and its line break would begin a header line. The test needs a file
        // system that accepts such names.
        const QString path = writeFile("a\"b\r\nX-Injected: 1.bin", "payload");
        const RestResult<MessageSendResponse> sent = awaitTask(service().sendGroupFile(path, "n\"ame", "other", "g1"));
        QVERIFY2(sent, qPrintable(sent.errorMessage()));
        const QString fileId = sent.value().value("fileUrl").toString().section('/', -1);
        const QJsonObject upload
            = m_backend.get("/state").toObject().value("uploads").toObject().value(fileId).toObject();
        // The quote, CR and LF become %22, %0D and %0A; the colon and the space stay.
        QCOMPARE(upload.value("partFileName").toString(), "a%22b%0D%0AX-Injected: 1.bin");
        // The display name is the content of a form field, not part of a header, so its quote
        // arrives unchanged.
        QCOMPARE(upload.value("fileName").toString(), "n\"ame");
        QVERIFY(!lastRequest("/api/messages/group/g1/file").value("body").toString().contains("\r\nX-Injected"));
    }

    void anUnreadableFileSendsNothing()
    {
        const RestResult<MessageSendResponse> sent
            = awaitTask(service().sendGroupFile(m_files.filePath("missing.bin"), "missing.bin", "other", "g1"));
        QVERIFY(!sent);
        // Just the fixed beginning is compared; what follows the colon is left open.
        QVERIFY2(sent.errorMessage().startsWith("无法读取文件: "), qPrintable(sent.errorMessage()));
        QVERIFY(m_backend.requests().isEmpty());
        // The console line is built from errorText(), while callers get errorMessage(); see
        // credentials() for a line where the two differ.
        QVERIFY(m_console.contains("发送群组文件失败: " + sent.errorText()));
    }

    void readsHistoryPages()
    {
        QStringList ids;
        for (int i = 0; i < 5; ++i) {
            const RestResult<MessageSendResponse> sent
                = awaitTask(service().sendGroupMessage(QString::number(i), "g1"));
            QVERIFY(sent);
            ids.append(sent.value().value("messageId").toString());
            // Distinct creation times: the next message is made after the clock passed this one's.
            const QDateTime created = QDateTime::currentDateTime();
            QTRY_VERIFY(QDateTime::currentDateTime() > created);
        }
        const RestResult<MessageListResponse> newest = awaitTask(service().getGroupMessages("g1", 2));
        QVERIFY2(newest, qPrintable(newest.errorMessage()));
        const QJsonArray page = newest.value().value("messages").toArray();
        QCOMPARE(page.size(), 2);
        // Of the messages 0 to 4, a limit of 2 gives 3 and 4: the newest ones, but in the order
        // they were sent.
        QCOMPARE(page.at(0).toObject().value("id").toString(), ids.at(3));
        QCOMPARE(page.at(1).toObject().value("id").toString(), ids.at(4));
        QCOMPARE(lastRequest("/api/messages/group/g1").value("rawQuery").toString(), "limit=2");

        const QJsonObject pagination = newest.value().value("pagination").toObject();
        QVERIFY(pagination.value("hasMore").toBool());
        const QString cursor = pagination.value("nextCursor").toString();
        const RestResult<MessageListResponse> older = awaitTask(service().getGroupMessages("g1", 2, cursor));
        QVERIFY2(older, qPrintable(older.errorMessage()));
        // The page before the cursor ends with message 2, so the cursor leaves out message 3,
        // which the first page already had.
        QCOMPARE(older.value().value("messages").toArray().at(1).toObject().value("id").toString(), ids.at(2));
        // A time goes with its ":" as it is and everything else encoded.
        QCOMPARE(lastRequest("/api/messages/group/g1").value("rawQuery").toString(), "limit=2&before=" + cursor);

        // A raw plus in a query is commonly read as a space, so the zone's sign must go out as
        // %2B. The time lies before every message sent here, hence the empty page.
        const RestResult<MessageListResponse> offset
            = awaitTask(service().getGroupMessages("g1", 100, QString("2024-03-05T14:07:09+08:00")));
        QVERIFY(offset);
        QCOMPARE(lastRequest("/api/messages/group/g1").value("rawQuery").toString(),
            "limit=100&before=2024-03-05T14:07:09%2B08:00");
        QVERIFY(offset.value().value("messages").toArray().isEmpty());

        // This result is not checked here; if the send failed, the content comparison below would
        // fail.
        awaitTask(ChatService(m_backend.apiBase(), *m_peer.preferences).sendPrivateMessage("to me", m_me.serverId));
        // The limit comes first here and the id second, the reverse of getGroupMessages.
        const RestResult<MessageListResponse> direct = awaitTask(service().getPrivateMessages(1, m_peer.serverId));
        QVERIFY2(direct, qPrintable(direct.errorMessage()));
        QCOMPARE(direct.value().value("messages").toArray().at(0).toObject().value("content").toString(), "to me");
    }

    // Each row names a call, the path whose next answer is scripted, that answer, and the exact
    // message the caller must get. The id "peer" belongs to no registered device; the scripted
    // answer decides the outcome.
    void failures_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("message");

        const QJsonObject failedJson { { "status", 500 }, { "body", QJsonObject { { "message", "boom" } } } };
        QTest::newRow("group text 500") << "groupText"
                                        << "/api/messages/group/g1/text" << failedJson
                                        << "发送群组消息失败: {\"message\":\"boom\"}";
        // With an empty body the message is the prefix alone, including its trailing space.
        QTest::newRow("group text, empty body")
            << "groupText"
            << "/api/messages/group/g1/text" << QJsonObject { { "status", 502 }, { "rawBody", "" } }
            << "发送群组消息失败: ";
        QTest::newRow("private text 403")
            << "privateText"
            << "/api/messages/peer/text" << QJsonObject { { "status", 403 }, { "rawBody", "nope" } }
            << "发送私聊消息失败: nope";
        QTest::newRow("group file 413") << "groupFile"
                                        << "/api/messages/group/g1/file"
                                        << QJsonObject { { "status", 413 }, { "rawBody", "too big" } }
                                        << "发送群组文件失败: too big";
        QTest::newRow("private file 500")
            << "privateFile"
            << "/api/messages/peer/file" << QJsonObject { { "status", 500 }, { "rawBody", "x" } }
            << "发送私聊文件失败: x";
        // 201 is a success status in HTTP, yet a history read takes it as a failure, so it must
        // not be accepted by its range alone.
        QTest::newRow("group history 201")
            << "groupHistory"
            << "/api/messages/group/g1" << QJsonObject { { "status", 201 }, { "body", QJsonObject {} } }
            << "获取群组消息历史失败: {}";
        QTest::newRow("private history 404")
            << "privateHistory"
            << "/api/messages/peer" << QJsonObject { { "status", 404 }, { "rawBody", "gone" } }
            << "获取私聊消息历史失败: gone";
        // An answer with an accepted status but the wrong shape gets a text of its own, without
        // the prefix of the operation or the body.
        QTest::newRow("a list where an object belongs")
            << "groupHistory"
            << "/api/messages/group/g1" << QJsonObject { { "status", 200 }, { "body", QJsonArray {} } }
            << "服务器响应格式错误";
        QTest::newRow("send answered 200 without JSON")
            << "groupText"
            << "/api/messages/group/g1/text" << QJsonObject { { "status", 200 }, { "rawBody", "ok" } }
            << "服务器响应格式错误";
    }

    void failures()
    {
        QFETCH(QString, operation);
        QFETCH(QString, path);
        QFETCH(QJsonObject, reply);
        QFETCH(QString, message);
        // QFETCH gives a local copy, so adding the path and the count leaves the row's data alone.
        reply.insert("path", path);
        reply.insert("times", 1);
        m_backend.script(reply);
        const QString file = writeFile("f.bin", "f");
        const ChatService chat = service();
        // The lambdas hold chat and file by reference and run only when picked, so a row sends
        // just its own request. Send and history results alike are returned as
        // RestResult<QJsonObject>.
        const QHash<QString, std::function<RestResult<QJsonObject>()>> calls {
            { "groupText", [&] { return awaitTask(chat.sendGroupMessage("t", "g1")); } },
            { "privateText", [&] { return awaitTask(chat.sendPrivateMessage("t", "peer")); } },
            { "groupFile", [&] { return awaitTask(chat.sendGroupFile(file, "f.bin", "other", "g1")); } },
            { "privateFile", [&] { return awaitTask(chat.sendPrivateFile(file, "f.bin", "other", "peer")); } },
            { "groupHistory", [&] { return awaitTask(chat.getGroupMessages("g1", 10)); } },
            { "privateHistory", [&] { return awaitTask(chat.getPrivateMessages(10, "peer")); } },
        };
        // An operation name missing from the table would give an empty function, and calling that
        // throws std::bad_function_call.
        const RestResult<QJsonObject> result = calls.value(operation)();
        QVERIFY(!result);
        QCOMPARE(result.errorMessage(), message);
    }

    void anAcceptedSendMayBe200()
    {
        // The reply's object is handed on as it came: the id stays a number and a field the client
        // has no use for is kept.
        m_backend.script({ { "path", "/api/messages/group/g1/text" }, { "status", 200 },
            { "body", QJsonObject { { "messageId", 42 }, { "extra", "kept" } } } });
        const RestResult<MessageSendResponse> sent = awaitTask(service().sendGroupMessage("t", "g1"));
        QVERIFY2(sent, qPrintable(sent.errorMessage()));
        QCOMPARE(sent.value().value("messageId").toInt(), 42);
        QCOMPARE(sent.value().value("extra").toString(), "kept");
    }

    void credentials()
    {
        // Without a token nothing goes out.
        m_me.preferences->remove("auth_token");
        const RestResult<MessageSendResponse> refused = awaitTask(service().sendGroupMessage("t", "g1"));
        QVERIFY(!refused);
        QCOMPARE(refused.errorMessage(), "未找到认证令牌");
        QCOMPARE(awaitTask(service().getGroupMessages("g1", 1)).errorMessage(), "未找到认证令牌");
        QVERIFY(m_backend.requests().isEmpty());
        // The console has the "Exception: " form of the error, while errorMessage() above is the
        // bare text.
        QVERIFY(m_console.contains("发送群组消息失败: Exception: 未找到认证令牌"));

        // Without a readable device record the request goes without X-Device-Id.
        QTemporaryDir dir;
        // A separate store with a token but no device record, so m_me keeps its own.
        PreferencesStore preferences(dir.filePath("prefs.sqlite"));
        preferences.setString("auth_token", m_me.token);
        const ChatService chat(m_backend.apiBase(), preferences);
        QVERIFY(awaitTask(chat.sendGroupMessage("t", "g1")));
        QVERIFY(!lastRequest("/api/messages/group/g1/text").value("headers").toObject().contains("x-device-id"));
        // Valid JSON, but a list instead of an object. The same chat object must notice it, so the
        // record is read per request and not once at construction. The problem is logged and the
        // request still goes out.
        preferences.setString("server_device_data", "[1]");
        QVERIFY(awaitTask(chat.getGroupMessages("g1", 1)));
        QVERIFY(!lastRequest("/api/messages/group/g1").value("headers").toObject().contains("x-device-id"));
        QVERIFY(m_console.contains("解析设备ID失败: 保存的设备信息不是JSON对象"));
    }

    void aRefusalBodyIsReadByItsCharset()
    {
        m_backend.script({ { "path", "/api/messages/group/g1" }, { "status", 500 }, { "rawBody", "d\u00e9j\u00e0" },
            { "headers", QJsonObject { { "Content-Type", "text/plain; charset=utf-8" } } }, { "times", 1 } });
        QCOMPARE(awaitTask(service().getGroupMessages("g1", 1)).errorMessage(), "获取群组消息历史失败: d\u00e9j\u00e0");
        // No charset: Latin-1, byte for byte.
        m_backend.script({ { "path", "/api/messages/group/g1" }, { "status", 500 }, { "rawBody", "\u00e9" },
            { "headers", QJsonObject { { "Content-Type", "text/plain" } } }, { "times", 1 } });
        // The backend sends é as the two UTF-8 bytes C3 A9. Read as Latin-1 they become two
        // characters, and that is the text expected here.
        QCOMPARE(awaitTask(service().getGroupMessages("g1", 1)).errorMessage(),
            "获取群组消息历史失败: " + QString::fromLatin1("\xc3\xa9"));
    }
};

// Runs with an event loop but without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestChatService)
#include "tst_chat_service.moc"
