/*
 * Runs message actions end to end: a service is built for one of two registered devices, the task
 * it returns is awaited, and both its result and the request recorded by the backend are compared.
 * The backend, the devices and the group "g1" are set up once and shared, while init() resets the
 * backend before each test and each data row, so the registrations have to outlive a reset.
 * Messages to delete or revoke are sent first through ChatService as m_me, which makes m_peer a
 * group member without rights over them. Favourites, clipboard and forward text are checked on
 * local data, with a fixed clock and a fixed time zone.
 */
#include "api/chat_service.h"
#include "api/message_actions_service.h"
#include "config/delay_scale.h"
#include "support/await_task.h"
#include "support/backend_devices.h"
#include "utils/console.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QtTest>

#include <ctime>

// Deleting, revoking and batch deletion against the local backend, the
// favourites in the preferences, the clipboard and the forward text. The
// process runs eight hours ahead of UTC.
class TestMessageActionsService : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    BackendDevice m_me;
    BackendDevice m_peer;
    // The fixed clock handed to the services. It is local time, so at eight hours ahead it is the
    // same instant as the 06:07:09Z used in the sample messages.
    QDateTime m_now = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9));

    // The service comes back by value and is used as a temporary. It lives to the end of the full
    // expression, so awaitTask() has finished before it goes.
    MessageActionsService actions(const BackendDevice &device) const
    {
        // This service gets the server root and ChatService the API base; the recorded paths show
        // that "/api/messages/" is added to the root.
        return MessageActionsService(m_backend.serverRoot(), *device.preferences, [this] { return m_now; });
    }
    QString sendOwnMessage(const QString &text) const
    {
        const RestResult<MessageSendResponse> sent
            = awaitTask(ChatService(m_backend.apiBase(), *m_me.preferences).sendGroupMessage(text, "g1"));
        // A failed send gives an empty id. The callers then meet the empty-id error in place of
        // the text they expect, so the failure doesn't pass unnoticed.
        return sent ? sent.value().value("messageId").toString() : QString();
    }
    static QString error(const ActionResult &result) { return result.errorMessage(); }

private slots:
    void initTestCase()
    {
        // The backend has to be running before the two devices can register with it.
        QVERIFY(m_backend.start());
        QVERIFY(registerPeersInGroup(m_backend, "g1", m_me, m_peer));
        DelayScale::setFactorForTesting(0.01); // 30 s -> 300 ms
        // Drops the console lines, since many of these tests provoke failures on purpose. The sink
        // is shared by the process and is replaced by an empty one at the end.
        Console::setSink([](const QString &) {});
    }
    void cleanupTestCase() { Console::setSink({}); }
    void init() { m_backend.reset(); }

    void deletesAndRevokesOnTheServer()
    {
        const QString id = sendOwnMessage("bye");
        // The peer has to try while the message still exists, otherwise the refusal would not be
        // about rights.
        QCOMPARE(error(awaitTask(actions(m_peer).deleteMessage(id))), "无权限删除此消息");

        const ActionResult deleted = awaitTask(actions(m_me).deleteMessage(id));
        QVERIFY(deleted.ok());
        QCOMPARE(deleted.value().toObject().value("messageId").toString(), id);
        // The peer's refused attempt went to the same path, so last() is needed to pick the
        // owner's request.
        const QJsonObject request = m_backend.requests("/api/messages/" + id).last().toObject();
        QCOMPARE(request.value("method").toString(), "DELETE");
        QCOMPARE(request.value("rawQuery").toString(), "force=false");
        QCOMPARE(request.value("headers").toObject().value("authorization").toString(), "Bearer " + m_me.token);
        QCOMPARE(request.value("headers").toObject().value("content-type").toString(), "application/json");
        QVERIFY(!backendMessages(m_backend).contains(id));
        // Deleting a second time is an error, not a silent success.
        QCOMPARE(error(awaitTask(actions(m_me).deleteMessage(id))), "消息不存在或已被删除");

        const QString revoked = sendOwnMessage("oops");
        QCOMPARE(error(awaitTask(actions(m_peer).revokeMessage(revoked))), "无权限撤回此消息");
        QVERIFY(awaitTask(actions(m_me).revokeMessage(revoked)).ok());
        // Revoking has nothing to tell the server beyond the path, yet it sends an empty JSON
        // object as its body.
        QCOMPARE(m_backend.requests("/api/messages/" + revoked + "/revoke").last().toObject().value("body").toString(),
            "{}");
        // A revoked message stays in the backend's list with a flag, while the deleted one above
        // is gone from it.
        QVERIFY(backendMessages(m_backend).value(revoked).toObject().value("isRevoked").toBool());
    }

    // For a 500 the user sees the reply's "message" if it has one, otherwise the body itself:
    // {"code":7} has no message and is shown whole. For 401 and 403 the body "x" is ignored in
    // favour of fixed texts, and of these the 403 text differs between deleting and revoking.
    void failureTexts_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("deleteError");
        QTest::addColumn<QString>("revokeError");

        QTest::newRow("500 with a message")
            << QJsonObject { { "status", 500 }, { "body", QJsonObject { { "message", "db down" } } } } << "db down"
            << "db down";
        QTest::newRow("500 with text") << QJsonObject { { "status", 500 }, { "rawBody", "plain" } } << "plain"
                                       << "plain";
        QTest::newRow("500 with an object without message")
            << QJsonObject { { "status", 500 }, { "body", QJsonObject { { "code", 7 } } } } << "{\"code\":7}"
            << "{\"code\":7}";
        QTest::newRow("401") << QJsonObject { { "status", 401 }, { "rawBody", "x" } } << "未授权，请重新登录"
                             << "未授权，请重新登录";
        QTest::newRow("403") << QJsonObject { { "status", 403 }, { "rawBody", "x" } } << "无权限删除此消息"
                             << "无权限撤回此消息";
    }

    void failureTexts()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, deleteError);
        QFETCH(QString, revokeError);
        reply.insert("path", "/api/messages/m1");
        m_backend.script(reply);
        // Inserting "path" again replaces the earlier value, so one reply serves both endpoints.
        reply.insert("path", "/api/messages/m1/revoke");
        m_backend.script(reply);
        const ActionResult deleted = awaitTask(actions(m_me).deleteMessage("m1"));
        QVERIFY(!deleted.ok());
        QCOMPARE(error(deleted), deleteError);
        QCOMPARE(error(awaitTask(actions(m_me).revokeMessage("m1"))), revokeError);
    }

    void failuresWithoutAnswerTellTheClientsReason()
    {
        // With an empty body there is no server text to show, so the error falls back on the
        // client's own description of the status.
        m_backend.script({ { "path", "/api/messages/m1" }, { "status", 500 }, { "rawBody", "" }, { "times", 1 } });
        const QString emptyReply = error(awaitTask(actions(m_me).deleteMessage("m1")));
        QVERIFY2(emptyReply.contains("HTTP status"), qPrintable(emptyReply));
        // The backend never answers this one. The wait ends through the request's time-out, which
        // the factor set in initTestCase() shortens to 300 ms.
        m_backend.script({ { "path", "/api/messages/m2" }, { "hang", true } });
        const QString timedOut = error(awaitTask(actions(m_me).deleteMessage("m2")));
        QVERIFY2(timedOut.contains("timed out"), qPrintable(timedOut));
    }

    void idsThatCannotBeSentSendNothing()
    {
        QCOMPARE(error(awaitTask(actions(m_me).deleteMessage(""))), "消息ID为空");
        QCOMPARE(error(awaitTask(actions(m_me).revokeMessage(""))), "消息ID为空");
        // Dot segments are resolved away in a URL: "/api/messages/.." would mean "/api/", which is
        // no message. Such ids get the general failure text, unlike the empty id, which has its
        // own.
        QCOMPARE(error(awaitTask(actions(m_me).deleteMessage(".."))), "删除失败");
        QCOMPARE(error(awaitTask(actions(m_me).revokeMessage("."))), "撤回失败");
        // Has to come before the next call, which does send a request.
        QVERIFY(m_backend.requests().isEmpty());
        // An id is one path segment.
        awaitTask(actions(m_me).deleteMessage("a/b"));
        // A raw slash would make two segments, "a" and "b". Escaped as %2F it reaches the server
        // as a single id.
        QCOMPARE(m_backend.requests().last().toObject().value("path").toString(), "/api/messages/a%2Fb");
    }

    void withoutATokenTheServerRefuses()
    {
        QTemporaryDir dir;
        // A new store in an empty directory holds no token. The directory is declared first so
        // that it is destroyed last, after the service and the store that use it.
        PreferencesStore preferences(dir.filePath("prefs.sqlite"));
        const MessageActionsService bare(m_backend.serverRoot(), preferences);
        QCOMPARE(error(awaitTask(bare.deleteMessage("m1"))), "未授权，请重新登录");
        QVERIFY(!m_backend.requests().last().toObject().value("headers").toObject().contains("authorization"));
    }

    void batchDeletion()
    {
        QStringList tooMany;
        // The ids m0 to m100 are 101, one over the limit. Removing the last leaves exactly 100,
        // which is still accepted.
        for (int i = 0; i < 101; ++i)
            tooMany.append("m" + QString::number(i));
        QCOMPARE(error(awaitTask(actions(m_me).batchDeleteMessages(tooMany, "r"))), "一次最多只能删除100条消息");
        QVERIFY(m_backend.requests().isEmpty());
        tooMany.removeLast();
        // This test has sent no messages with these ids, and the batch still succeeds, so unknown
        // ids are no failure here.
        QVERIFY(awaitTask(actions(m_me).batchDeleteMessages(tooMany, "r")).ok());
        QCOMPARE(
            QJsonDocument::fromJson(
                m_backend.requests("/api/messages/batch/delete").last().toObject().value("body").toString().toUtf8())
                .object()
                .value("messageIds")
                .toArray()
                .size(),
            100);

        const QStringList mine { sendOwnMessage("a"), sendOwnMessage("b") };
        const ActionResult result = awaitTask(actions(m_me).batchDeleteMessages(mine, "cleanup"));
        QVERIFY(result.ok());
        QCOMPARE(result.value().toObject().value("deletedCount").toInt(), 2);
        // Comparing the whole object also catches a surplus key. The body is recorded as a string
        // and has to be parsed first.
        QCOMPARE(
            QJsonDocument::fromJson(
                m_backend.requests("/api/messages/batch/delete").last().toObject().value("body").toString().toUtf8())
                .object(),
            QJsonObject({ { "messageIds", QJsonArray::fromStringList(mine) }, { "reason", "cleanup" } }));

        m_backend.script({ { "path", "/api/messages/batch/delete" }, { "status", 500 },
            { "body", QJsonObject { { "message", "x" } } } });
        // A failed batch is reported with the client's status text and the code, where a single
        // deletion would show just the server's "message".
        const QString failure = error(awaitTask(actions(m_me).batchDeleteMessages(mine, "r")));
        QVERIFY2(failure.contains("HTTP status") && failure.contains("500"), qPrintable(failure));
    }

    void favourites()
    {
        QTemporaryDir dir;
        PreferencesStore preferences(dir.filePath("prefs.sqlite"));
        const MessageActionsService service(m_backend.serverRoot(), preferences, [this] { return m_now; });
        const QJsonObject message { { "id", "m1" }, { "text", "hi" }, { "timestamp", "2024-03-05T06:07:09Z" },
            { "status", "sent" } };
        QVERIFY(!service.isMessageFavorited("m1"));
        QVERIFY(service.favoriteMessage(message));
        // Adding the same message again is not filtered out: these two calls and the next one
        // leave three entries.
        QVERIFY(service.favoriteMessage(message));
        QVERIFY(service.favoriteMessage({ { "id", 5 } }));
        const QStringList stored = preferences.getStringList("favorite_messages").value();
        QCOMPARE(stored.size(), 3);
        // An entry is one JSON string with a fixed set of fields. Those absent from the message
        // are stored as null, "status" is left out, and favoriteTime is the clock's local time
        // without a zone.
        QCOMPARE(QJsonDocument::fromJson(stored.first().toUtf8()).object(),
            QJsonObject(
                { { "id", "m1" }, { "text", "hi" }, { "fileType", QJsonValue::Null }, { "fileName", QJsonValue::Null },
                    { "fileUrl", QJsonValue::Null }, { "timestamp", "2024-03-05T06:07:09Z" },
                    { "sourceDeviceId", QJsonValue::Null }, { "favoriteTime", "2024-03-05T14:07:09.000" } }));
        QVERIFY(service.isMessageFavorited("m1"));
        QVERIFY(!service.isMessageFavorited("5")); // a number is not its digits

        // An entry that can't be parsed must neither stop the removal nor be lost by it.
        preferences.setStringList(
            "favorite_messages", preferences.getStringList("favorite_messages").value() << "not json");
        QVERIFY(service.unfavoriteMessage("m1"));
        QVERIFY(!service.isMessageFavorited("m1"));
        // Four entries were stored: "m1" twice, the one with the number 5 and the unreadable one.
        // Removing "m1" takes both of its copies, which leaves two.
        QCOMPARE(preferences.getStringList("favorite_messages").value().size(), 2);
        // Removing an id that isn't stored counts as success.
        QVERIFY(service.unfavoriteMessage("absent"));
    }

    void copiesToTheClipboard()
    {
        QVERIFY(actions(m_me).copyMessageText("copied 文本"));
        QCOMPARE(QGuiApplication::clipboard()->text(), "copied 文本");
    }

    // The footer depends on the timestamp: 06:07:09Z becomes 14:07:09 local, a time without a zone
    // is kept as it is, an unreadable one gives a footer without a time, and a missing one gives
    // no footer. A file name goes on its own line before the text.
    void forwardText_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QString>("text");

        QTest::newRow("text with a UTC time")
            << QJsonObject { { "text", "hi" }, { "timestamp", "2024-03-05T06:07:09Z" } }
            << "hi\n\n--- 转发于 2024-03-05 14:07:09 ---";
        QTest::newRow("a time without zone is local") << QJsonObject { { "text", "hi" },
            { "timestamp", "2024-03-05T06:07:09" } } << "hi\n\n--- 转发于 2024-03-05 06:07:09 ---";
        QTest::newRow("file and text") << QJsonObject { { "fileName", "a.pdf" }, { "text", "see" } }
                                       << "📎 文件: a.pdf\nsee";
        QTest::newRow("unreadable time") << QJsonObject { { "text", "hi" }, { "timestamp", "soon" } }
                                         << "hi\n\n--- 转发消息 ---";
        // An empty text still gets the footer, including the two line breaks that separate it from
        // the text.
        QTest::newRow("footer alone") << QJsonObject { { "text", "" }, { "timestamp", "2024-03-05T06:07:09Z" } }
                                      << "\n\n--- 转发于 2024-03-05 14:07:09 ---";
        QTest::newRow("nothing") << QJsonObject {} << "";
    }

    void forwardText()
    {
        QFETCH(QJsonObject, message);
        QFETCH(QString, text);
        QCOMPARE(MessageActionsService::formatMessageForForward(message), text);
    }
};

// Written out because the time zone must be set before any local time is computed, including
// m_now, which is built with the test object. The clipboard needs a QGuiApplication.
int main(int argc, char *argv[])
{
    // Eight hours ahead of UTC, in the POSIX form that needs no zone files.
    qputenv("TZ", "CST-8");
    // Makes the C library read TZ again. In the POSIX form the number is what must be added to
    // local time to get UTC, so -8 lies ahead of UTC.
    tzset();
    QGuiApplication app(argc, argv);
    TestMessageActionsService test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_message_actions_service.moc"
