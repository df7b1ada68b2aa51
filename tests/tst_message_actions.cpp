/*
 * Runs message actions through a real handler and service against a local backend, and checks what
 * they leave behind: notices, document records, save counts, shared items and the backend's
 * request log. A test calls openDocument() first, which builds a fresh document and handler, then
 * answerConfirmations() if the action asks, since that connects to the current handler. The action
 * itself is a coroutine that QCoro::waitFor drives to its end, with the event loop delivering the
 * answer meanwhile. init() clears the shared fakes and the backend before each test and each data
 * row.
 */
#include "api/chat_service.h"
#include "api/message_actions_service.h"
#include "config/delay_scale.h"
#include "conversation/message_actions.h"
#include "conversation/multi_select_controller.h"
#include "storage/conversation_document.h"
#include "support/await_task.h"
#include "support/backend_devices.h"
#include "support/fake_file_launcher.h"
#include "support/fake_share_sheet.h"
#include "support/file_contents.h"
#include "utils/console.h"
#include "utils/json_id.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// The action sheet's rows, the actions on one message and the multi-select
// batch actions, with the real MessageActionsService against the local
// backend, a conversation document that counts its saves, and fake desktop
// facilities.
class TestMessageActions : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    BackendDevice m_me;
    BackendDevice m_peer;
    QTemporaryDir m_files;
    FakeFileLauncher m_launcher;
    FakeShareSheet m_sheet;
    // The handler holds a plain pointer to this and to the two fakes above, so they are declared
    // before it and destroyed after it.
    MultiSelectController m_multiSelect;
    std::shared_ptr<ConversationDocument> m_document;
    // Counts calls of the document's save callback since the last openDocument() or manual reset.
    int m_saves = 0;
    // One entry for each download asked for, as address, space and file name.
    QStringList m_downloads;
    // What the next downloads yield. Empty stands for a download that gives no file, which is the
    // state init() restores.
    std::optional<QString> m_downloadResult;
    std::unique_ptr<MessageActionHandler> m_handler;
    QStringList m_notices;

    // Stores a real message on the backend and returns its id, or an empty string if sending
    // failed.
    QString sendOwnMessage(const QString &text) const
    {
        // The temporary ChatService lives until the end of this full expression, so it is still
        // there while awaitTask waits for the reply.
        const RestResult<MessageSendResponse> sent
            = awaitTask(ChatService(m_backend.apiBase(), *m_me.preferences).sendGroupMessage(text, "g1"));
        return sent ? sent.value().value("messageId").toString() : QString();
    }
    QString writeFile(const QString &name) { return ::writeFile(m_files.filePath(name), "data"); }
    // Replaces the document and the handler. Connections made to the former handler end with it,
    // so confirmations have to be hooked up again after each call.
    void openDocument(const QList<QJsonObject> &records)
    {
        m_saves = 0;
        // The save callback reports success without writing anything, so the count is the one
        // trace of a save.
        m_document = std::make_shared<ConversationDocument>(
            "g1", records, [this](ConversationDocument::Snapshot) -> QCoro::Task<bool> {
                ++m_saves;
                co_return true;
            });
        MessageActionHandler::Services services;
        services.actions = std::make_shared<MessageActionsService>(m_backend.serverRoot(), *m_me.preferences);
        // The handler and the test share one document, so the test sees removals directly.
        services.document = m_document;
        services.files = &m_launcher;
        services.shareSheet = &m_sheet;
        services.serverRoot = m_backend.serverRoot();
        // Nothing is ever cached, so a file can come just from the record's own path or from a
        // download.
        services.cachedFile = [](QString) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
        services.downloadForSaving = [this](QString url, QString name) -> QCoro::Task<std::optional<QString>> {
            // Noted before the result is returned, so a download that yields nothing is recorded
            // too.
            m_downloads.append(url + " " + name);
            co_return m_downloadResult;
        };
        services.multiSelect = &m_multiSelect;
        m_handler = std::make_unique<MessageActionHandler>(services);
        // Drops the former handler's notices, so the list belongs to the new one.
        m_notices.clear();
        connect(m_handler.get(), &MessageActionHandler::noticeRequested, this,
            [this](const QString &text) { m_notices.append(text); });
    }
    // Answers every confirmation with the given answer.
    void answerConfirmations(bool answer, QStringList *asked = nullptr)
    {
        // The handler is also the context object, so the connection ends when the handler is
        // replaced. A list given as asked must stay alive for as long as the handler can ask.
        connect(m_handler.get(), &MessageActionHandler::confirmationRequested, m_handler.get(),
            [this, answer, asked](const QString &title, const QString &content) {
                if (asked)
                    asked->append(title + "|" + content);
                // Queued, so the answer arrives from the event loop after the emission has
                // returned, as a user's would, and not nested inside the handler's own emit.
                QMetaObject::invokeMethod(
                    m_handler.get(), [this, answer] { m_handler->answerConfirmation(answer); }, Qt::QueuedConnection);
            });
    }

private slots:
    void initTestCase()
    {
        // The backend must be running before the two devices can register with it.
        QVERIFY(m_backend.start());
        QVERIFY(registerPeersInGroup(m_backend, "g1", m_me, m_peer));
        // Shortens the scaled delays to a hundredth, so the tests do not sit through them at full
        // length.
        DelayScale::setFactorForTesting(0.01);
        Console::setSink([](const QString &) {});
    }
    void cleanupTestCase() { Console::setSink({}); }
    // The devices and the group from initTestCase stay in use after this reset, so the reset has
    // to leave them in place. Tests that expect an empty request log depend on it as well.
    void init()
    {
        m_backend.reset();
        m_sheet.shared.clear();
        m_sheet.failure.clear();
        m_launcher.revealed.clear();
        m_downloads.clear();
        m_downloadResult.reset();
        m_multiSelect.exitMultiSelectMode();
    }

    // Copy needs text, opening the location needs a file name, sharing needs either of them, and
    // deleting is offered in each row. Whether the message is one's own makes no difference.
    void menuRows_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QList<int>>("actions");
        const QList<int> textOnly { MessageAction::Copy, MessageAction::ShareToSystem, MessageAction::Delete };
        const QList<int> fileOnly { MessageAction::ShareToSystem, MessageAction::OpenFileLocation,
            MessageAction::Delete };
        QTest::newRow("text only") << QJsonObject { { "id", "1" }, { "text", "hi" } } << textOnly;
        QTest::newRow("text only, own") << QJsonObject { { "id", "1" }, { "text", "hi" }, { "isMe", true } }
                                        << textOnly;
        QTest::newRow("file without text")
            << QJsonObject { { "fileType", "document" }, { "fileName", "a.pdf" }, { "text", "" } } << fileOnly;
        QTest::newRow("file without text, own")
            << QJsonObject { { "fileType", "image" }, { "fileName", "a.png" }, { "isMe", true } } << fileOnly;
        // A file type with an empty name does not count as a file, and without text there is
        // nothing to share either, so deletion alone remains.
        QTest::newRow("no file name, no text")
            << QJsonObject { { "fileType", "document" }, { "fileName", "" } } << QList<int> { MessageAction::Delete };
        QTest::newRow("file and text") << QJsonObject { { "fileType", "video" }, { "fileName", "v.mp4" },
            { "text", "see" } }
                                       << QList<int> { MessageAction::Copy, MessageAction::ShareToSystem,
                                              MessageAction::OpenFileLocation, MessageAction::Delete };
    }
    void menuRows()
    {
        QFETCH(QJsonObject, message);
        QFETCH(QList<int>, actions);
        QList<int> shown;
        QStringList labels;
        for (const MessageActionRow &row : MessageActionMenu::rows(message)) {
            shown.append(row.action);
            labels.append(row.label);
        }
        // Order matters here as well as content, since the lists are compared element by element.
        QCOMPARE(shown, actions);
        QCOMPARE(labels.last(), "Delete");
        if (actions.first() == MessageAction::Copy)
            QCOMPARE(labels.first(), "Copy");
    }

    void deleteOnTheServer()
    {
        // The message is really sent, because the first deletion has to succeed on the server.
        const QString id = sendOwnMessage("bye");
        QVERIFY(!id.isEmpty());
        // The second record shows that the deletion takes out the matching one and no more.
        openDocument(
            { QJsonObject { { "id", id }, { "text", "bye" } }, QJsonObject { { "id", "other" }, { "text", "x" } } });
        QStringList asked;
        answerConfirmations(true, &asked);

        // Waiting runs the event loop, which the queued confirmation needs; without it the action
        // would never get its answer.
        QCoro::waitFor(m_handler->deleteMessage(id));
        QCOMPARE(asked, QStringList { "Delete Message|Are you sure you want to delete this message?" });
        QCOMPARE(m_backend.requests("/api/messages/" + id).last().toObject().value("method").toString(), "DELETE");
        QCOMPARE(m_notices, QStringList { "Message deleted" });
        QVERIFY(!m_document->contains(id));
        QCOMPARE(m_document->size(), 1);
        QCOMPARE(m_saves, 1);

        // The server no longer has it: the record put back stays.
        m_document->append(QJsonObject { { "id", id }, { "text", "bye" } });
        // Cleared after the append, so that the 0 below speaks for the failed deletion alone.
        m_saves = 0;
        m_notices.clear();
        // The server refuses the second deletion of the same id. The local record must then stay
        // and nothing be saved, so the document does not run ahead of the server.
        QCoro::waitFor(m_handler->deleteMessage(id));
        QCOMPARE(m_notices, QStringList { "Delete failed with error: The message does not exist or has been deleted" });
        QVERIFY(m_document->contains(id));
        QCOMPARE(m_saves, 0);
    }

    void deleteNotConfirmedAsksNothing()
    {
        openDocument({ QJsonObject { { "id", "m1" }, { "text", "a" } } });
        answerConfirmations(false);
        QCoro::waitFor(m_handler->deleteMessage("m1"));
        // Declining stops the action before any request, and it leaves no notice either.
        QVERIFY(m_backend.requests("/api/messages/m1").isEmpty());
        QVERIFY(m_document->contains("m1"));
        QVERIFY(m_notices.isEmpty());
    }

    void deleteSendsTheIdAsOneSegment()
    {
        // The id holds a slash and a space. Left as it is, the slash would split the path into one
        // more segment and address something else.
        openDocument({ QJsonObject { { "id", "local_a/b c" }, { "text", "a" } } });
        answerConfirmations(true);
        QCoro::waitFor(m_handler->deleteMessage("local_a/b c"));
        // The slash becomes %2F and the space %20, so the whole id stays one segment.
        QCOMPARE(m_backend.requests().last().toObject().value("path").toString(), "/api/messages/local_a%2Fb%20c");
        // The server has no such message, so the deletion fails and the record is kept.
        QCOMPARE(m_notices.size(), 1);
        QVERIFY(m_notices.first().startsWith("Delete failed with error: "));
        QVERIFY(m_document->contains("local_a/b c"));
    }

    // The context menus' delete works on this device only, and reports
    // success only for a record it removed.
    void localDelete_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QStringList>("left");
        // The record without an id reads as an empty string here, so three entries mean that
        // nothing was removed.
        const QStringList all { "", "m1", "2" };
        QTest::newRow("listed") << QJsonObject { { "id", "m1" }, { "text", "a" } } << "Message deleted"
                                << QStringList { "", "2" };
        // The id is the JSON number 2; it has to match by its text "2".
        QTest::newRow("numeric id") << QJsonObject { { "id", 2 }, { "text", "b" } } << "Message deleted"
                                    << QStringList { "", "m1" };
        // The document holds a record without an id too. The message must be refused for its empty
        // id and not be matched with that record, as both read as an empty string.
        QTest::newRow("no id") << QJsonObject { { "text", "without id" } }
                               << "Delete failed with error: The message ID is empty" << all;
        QTest::newRow("no longer listed")
            << QJsonObject { { "id", "gone" }, { "text", "c" } }
            << "Delete failed with error: The message does not exist or has been deleted" << all;
    }
    void localDelete()
    {
        QFETCH(QJsonObject, message);
        QFETCH(QString, notice);
        QFETCH(QStringList, left);
        openDocument({ QJsonObject { { "text", "without id" }, { "timestamp", "2024-05-01T08:00:00.000Z" } },
            QJsonObject { { "id", "m1" }, { "text", "a" }, { "timestamp", "2024-05-01T08:00:01.000Z" } },
            QJsonObject { { "id", 2 }, { "text", "b" }, { "timestamp", "2024-05-01T08:00:02.000Z" } } });
        QStringList asked;
        answerConfirmations(true, &asked);
        // Starts the deletion without giving back a task that the test waits on, so the check
        // below polls for the notice.
        m_handler->deleteSingleMessage(message.toVariantMap());
        QTRY_COMPARE_WITH_TIMEOUT(m_notices, QStringList { notice }, 5000);
        QCOMPARE(asked, QStringList { "Delete Message|Are you sure you want to delete this message?" });
        QStringList ids;
        for (const QJsonObject &record : m_document->records())
            ids.append(JsonId::text(record.value("id")));
        QCOMPARE(ids, left);
        // Fewer than three records left means that one was removed, which takes one save; a
        // refused deletion saves nothing.
        QCOMPARE(m_saves, left.size() < 3 ? 1 : 0);
        // Proves that this way of deleting stays on the device: the backend saw no request at all.
        QVERIFY(m_backend.requests().isEmpty());
    }

    void shareDownloadsAFileNotOnDiskFirst()
    {
        const QString downloaded = writeFile("report.pdf");
        m_downloadResult = downloaded;
        openDocument({});
        // The stored path names a file that does not exist and the cache gives nothing, so the
        // file has to be downloaded before it is shared.
        QCoro::waitFor(
            m_handler->shareMessageToSystem({ { "id", "f1" }, { "fileType", "document" }, { "fileName", "report.pdf" },
                { "fileUrl", "/api/files/report.pdf" }, { "filePath", m_files.filePath("gone.pdf") } }));
        // The stored relative address is completed below the server root, as the downloads know it.
        QCOMPARE(m_downloads,
            QStringList {
                m_backend.serverRoot().toString(QUrl::StripTrailingSlash) + "/api/files/report.pdf report.pdf" });
        QCOMPARE(m_sheet.shared.size(), 1);
        QCOMPARE(m_sheet.shared.first().files, QStringList { downloaded });
        QCOMPARE(m_sheet.shared.first().subject, "Palimo - report.pdf");
        // The first notice comes before the file is ready, the second once the sheet has been
        // given the downloaded file.
        QCOMPARE(m_notices, (QStringList { "Preparing the file...", "File report.pdf shared" }));
    }

    void shareFallsBackToTheText()
    {
        openDocument({});
        // There is an address but no local file, and the download yields nothing, so the file
        // cannot be had.
        const QJsonObject message { { "fileType", "image" }, { "fileName", "a.png" },
            { "fileUrl", "/api/files/a.png" } };
        QJsonObject withText = message;
        withText.insert("text", "look");
        QCoro::waitFor(m_handler->shareMessageToSystem(withText));
        QCOMPARE(m_sheet.shared.size(), 1);
        // The text is followed by a blank line and the file's name, so the receiver still learns
        // that a file belonged to it.
        QCOMPARE(m_sheet.shared.first().text, "look\n\n[File] a.png");
        QCOMPARE(m_sheet.shared.first().subject, "Palimo - Message Share");
        QCOMPARE(m_notices.last(), "The file is unavailable; the text was shared");

        m_notices.clear();
        QCoro::waitFor(m_handler->shareMessageToSystem(message));
        // Still one entry: with neither file nor text, the sheet is not opened.
        QCOMPARE(m_sheet.shared.size(), 1);
        QCOMPARE(m_notices.last(), "Share failed: The file is unavailable and there is no text to share");

        // A file type with an empty name is a text message.
        QCoro::waitFor(
            m_handler->shareMessageToSystem({ { "fileType", "image" }, { "fileName", "" }, { "text", "t" } }));
        // The shorter subject shows that the plain text path was taken, not the fallback for a
        // file that could not be had.
        QCOMPARE(m_sheet.shared.last().subject, "Message Share");
    }

    void openFileLocation()
    {
        const QString path = writeFile("here.txt");
        openDocument({});
        // Four cases in the order of the notices below: a file on disk, an empty name, a name
        // without an address, and an address whose file is not on the device. The first is the one
        // that reaches the launcher.
        QCoro::waitFor(m_handler->openFileLocationFromMessage({ { "fileName", "here.txt" }, { "filePath", path } }));
        QCoro::waitFor(m_handler->openFileLocationFromMessage({ { "fileName", "" } }));
        QCoro::waitFor(m_handler->openFileLocationFromMessage({ { "fileName", "x.txt" } }));
        QCoro::waitFor(
            m_handler->openFileLocationFromMessage({ { "fileName", "x.txt" }, { "fileUrl", "/api/files/x" } }));
        QCOMPARE(m_launcher.revealed, QStringList { path });
        // The file manager shows the file, and the notice of the file preview's menu says so.
        QCOMPARE(m_notices,
            (QStringList { "File location opened", "File information is incomplete", "The file URL does not exist",
                "The file is not on this device; please download it first" }));
    }

    void toggleTheLastSelectedEndsTheModeInOneNotification()
    {
        MultiSelectController controller;
        QSignalSpy changed(&controller, &MultiSelectController::changed);
        // Selecting does not switch the mode on by itself, but the selection is kept when the mode
        // is entered, so "a" is still there beside "b".
        controller.selectMessage("a");
        QVERIFY(!controller.isMultiSelectMode());
        controller.enterMultiSelectMode();
        controller.toggleMessage("b");
        QCOMPARE(controller.selectedMessages(), (QStringList { "a", "b" }));
        controller.toggleMessage("a");
        controller.toggleMessage("b");
        // Five calls, five signals. The last toggle both empties the selection and ends the mode,
        // yet listeners hear of it once and do not see a mode with nothing selected.
        QCOMPARE(changed.size(), 5);
        QVERIFY(!controller.isMultiSelectMode());
        QCOMPARE(controller.selectedCount(), 0);
    }

    void batchDeleteOfMoreThanAHundredAsksNothing()
    {
        openDocument({ QJsonObject { { "id", "0" }, { "text", "a" } } });
        QStringList ids;
        // Runs from 0 to 100, which makes 101 ids, one above the limit of 100.
        for (int i = 0; i < 101; ++i)
            ids.append(QString::number(i));
        m_multiSelect.enterMultiSelectMode();
        for (const QString &id : ids)
            m_multiSelect.selectMessage(id);
        QStringList asked;
        answerConfirmations(true, &asked);
        // The confirmation comes before the limit is checked, so the question still names 101
        // messages. The refusal then sends no request and removes no record, not even "0", which
        // is in the document.
        QCoro::waitFor(m_handler->batchDeleteMessages(ids));
        QCOMPARE(asked, QStringList { "Batch Delete|Are you sure you want to delete 101 messages?" });
        QCOMPARE(m_notices, QStringList { "Batch delete failed: At most 100 messages can be deleted at once" });
        QVERIFY(m_backend.requests("/api/messages/batch/delete").isEmpty());
        QVERIFY(m_document->contains("0"));
        // The mode ends even though the batch failed; declining the question, in contrast, keeps
        // it.
        QVERIFY(!m_multiSelect.isMultiSelectMode());
    }

    void batchDeleteCancelledKeepsTheSelection()
    {
        openDocument({});
        m_multiSelect.enterMultiSelectMode();
        m_multiSelect.selectMessage("a");
        answerConfirmations(false);
        QCoro::waitFor(m_handler->batchDeleteMessages({ "a" }));
        // Declining leaves the mode and the selection as they were, so the user can go on from
        // there.
        QVERIFY(m_multiSelect.isMultiSelectMode());
        QCOMPARE(m_multiSelect.selectedMessages(), QStringList { "a" });
    }

    void batchDeleteRemovesWhatTheServerDeleted()
    {
        const QString first = sendOwnMessage("one");
        const QString second = sendOwnMessage("two");
        openDocument(
            { QJsonObject { { "id", first } }, QJsonObject { { "id", second } }, QJsonObject { { "id", "keep" } } });
        answerConfirmations(true);
        QCoro::waitFor(m_handler->batchDeleteMessages({ first, second }));
        QCOMPARE(m_notices, QStringList { "Successfully deleted 2 messages" });
        QCOMPARE(m_document->size(), 1);
        QVERIFY(m_document->contains("keep"));
        // The batch is saved once, not once for each removed record.
        QCOMPARE(m_saves, 1);
    }

    void batchShare()
    {
        openDocument({});
        m_multiSelect.enterMultiSelectMode();
        m_multiSelect.selectMessage("x");
        // The first image has no address, the second has one but its download yields nothing, so
        // both drop out. The text message remains, which makes the subject and the notice count 1.
        const QList<QJsonObject> unavailable { { { "fileType", "image" }, { "fileName", "a.png" } },
            { { "fileType", "image" }, { "fileName", "b.png" }, { "fileUrl", "/api/files/b" } },
            { { "text", "hello" } } };
        QCoro::waitFor(m_handler->batchShareToSystem(unavailable));
        QCOMPARE(m_sheet.shared.size(), 1);
        QCOMPARE(m_sheet.shared.first().subject, "Palimo - 1 messages");
        QCOMPARE(m_sheet.shared.first().files, QStringList());
        QCOMPARE(m_notices.last(), "Shared 1 messages");
        // Sharing something ends the mode.
        QVERIFY(!m_multiSelect.isMultiSelectMode());

        QList<QJsonObject> three;
        QStringList paths;
        // The list holds C strings; each is turned into a QString as the loop takes it.
        for (const QString name : { "1.png", "2.png", "3.png" }) {
            paths.append(writeFile(name));
            three.append({ { "fileType", "image" }, { "fileName", name }, { "filePath", paths.last() } });
        }
        QCoro::waitFor(m_handler->batchShareToSystem(three));
        QCOMPARE(m_sheet.shared.last().subject, "Palimo - 3 files");
        // The files reach the sheet in the order of the messages. With no text among them, the
        // shared text stays empty.
        QCOMPARE(m_sheet.shared.last().files, paths);
        QCOMPARE(m_sheet.shared.last().text, QString());

        m_notices.clear();
        QCoro::waitFor(m_handler->batchShareToSystem({ { { "fileType", "image" }, { "fileName", "c.png" } } }));
        // Still the two entries from before: with nothing usable left, the sheet is not opened and
        // one notice says why.
        QCOMPARE(m_sheet.shared.size(), 2);
        QCOMPARE(m_notices, QStringList { "No content to share" });
    }
};

// A QCoreApplication is enough, since the sheet and the launcher are fakes; it supplies the event
// loop for the backend's replies and the queued answers.
QTEST_GUILESS_MAIN(TestMessageActions)
#include "tst_message_actions.moc"
