/*
 * Follows a message filter through its three forms: the plain value that matches messages, the
 * proxy model that applies it to a live conversation, and the editor that holds a draft until it
 * is confirmed or cancelled. They exchange the filter as a map with an integer "type" and a
 * "searchKeyword", so the numbers of the kinds are part of that contract. The proxy test changes
 * the document and not the model, so each change has to travel from document to model to proxy
 * before the count is right.
 */
#include "conversation/conversation_model.h"
#include "conversation/message_filter.h"
#include "storage/conversation_document.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest>

// The filter's kinds, its matching and params, the live proxy over the
// conversation's model and the panel's edits.
class TestMessageFilter : public QObject
{
    Q_OBJECT

private slots:
    // A message must pass both the kind and the keyword. The kind is carried as an int and turned
    // back into the enum value in matches().
    void matches_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("keyword");
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<bool>("matches");
        const QJsonObject report { { "fileType", "document" }, { "fileName", "report.pdf" } };
        const QJsonObject monthly { { "text", "monthly REPORT" } };
        const QJsonObject empty {};
        const QJsonObject audio { { "fileType", "audio" }, { "fileName", "a.mp3" } };
        const QJsonObject other { { "fileType", "zip" }, { "fileName", "a.zip" } };
        const QJsonObject image { { "fileType", "image" }, { "fileName", "a.png" }, { "text", "the end" } };
        const QJsonObject video { { "fileType", "video" }, { "fileName", "start.mp4" }, { "text", "the end" } };
        QTest::newRow("all, no keyword") << int(MessageFilterType::All) << "" << empty << true;
        QTest::newRow("keyword in a file name, any case") << int(MessageFilterType::All) << "Report" << report << true;
        QTest::newRow("keyword in a text, any case") << int(MessageFilterType::All) << "Report" << monthly << true;
        QTest::newRow("keyword absent") << int(MessageFilterType::All) << "invoice" << monthly << false;
        // Text and file name are searched as one string, text first with a space between: "the end
        // start.mp4" contains "end start", though neither part does alone.
        QTest::newRow("keyword across text and name") << int(MessageFilterType::All) << "end start" << video << true;
        // The text kind asks for the absence of a file, not for the presence of text.
        QTest::newRow("text keeps an empty message") << int(MessageFilterType::Text) << "" << empty << true;
        QTest::newRow("text drops files") << int(MessageFilterType::Text) << "" << report << false;
        QTest::newRow("image") << int(MessageFilterType::Image) << "" << image << true;
        QTest::newRow("image drops video") << int(MessageFilterType::Image) << "" << video << false;
        QTest::newRow("video") << int(MessageFilterType::Video) << "" << video << true;
        // The document kind takes files that are neither images nor videos, so audio and an
        // unfamiliar type such as "zip" fall under it.
        QTest::newRow("document keeps audio") << int(MessageFilterType::Document) << "" << audio << true;
        QTest::newRow("document keeps other words") << int(MessageFilterType::Document) << "" << other << true;
        QTest::newRow("document drops images") << int(MessageFilterType::Document) << "" << image << false;
        // The kind fits but the keyword doesn't, which is enough to drop the message.
        QTest::newRow("both tests") << int(MessageFilterType::Video) << "nothing" << video << false;
    }
    void matches()
    {
        QFETCH(int, type);
        QFETCH(QString, keyword);
        QFETCH(QJsonObject, message);
        QFETCH(bool, matches);
        // The extra parentheses are needed because the macro would otherwise split its arguments
        // at the comma inside the braces.
        QCOMPARE((MessageFilter { MessageFilterType::Value(type), keyword }.matchesMessage(message)), matches);
    }

    void params()
    {
        // The number 3 stands for video; a missing keyword is read as an empty one.
        const MessageFilter video = MessageFilter::fromParams({ { "type", 3 } });
        QCOMPARE(video.type, MessageFilterType::Video);
        QCOMPARE(video.searchKeyword, QString());
        // An unknown number such as 9 falls back to all kinds instead of failing. The keyword is
        // kept with its spaces.
        QCOMPARE(MessageFilter::fromParams({ { "type", 9 }, { "searchKeyword", " A " } }),
            (MessageFilter { MessageFilterType::All, " A " }));
        QCOMPARE(MessageFilter::fromParams({}), MessageFilter());
        QCOMPARE((MessageFilter { MessageFilterType::Image, "x" }.toParams()),
            (QVariantMap { { "type", 2 }, { "searchKeyword", "x" } }));
        QCOMPARE(MessageFilterType::name(MessageFilterType::Document), "MessageFilterType.document");
        const MessageFilter keyed { MessageFilterType::Text, "k" };
        // nullopt keeps the old value, while an empty string is a value of its own and clears the
        // keyword.
        QCOMPARE(keyed.copyWith(std::nullopt, QString()), (MessageFilter { MessageFilterType::Text, "" }));
        QCOMPARE(keyed.copyWith(MessageFilterType::All), (MessageFilter { MessageFilterType::All, "k" }));
        QVERIFY(!MessageFilter().hasActiveFilters());
        // Equal filters must have equal hashes, or lookups in a QHash would miss them.
        QCOMPARE(qHash(keyed), qHash(MessageFilter { MessageFilterType::Text, "k" }));
    }

    void proxyFollowsTheList()
    {
        // The callback reports success for a snapshot without storing it, so the conversation
        // exists in memory alone.
        auto document = std::make_shared<ConversationDocument>("c1",
            QList<QJsonObject> {
                QJsonObject { { "id", "1" }, { "text", "hello" }, { "timestamp", "2024-01-01T00:00:01.000Z" } },
                QJsonObject { { "id", "2" }, { "fileType", "image" }, { "fileName", "a.png" },
                    { "timestamp", "2024-01-01T00:00:02.000Z" } } },
            [](ConversationDocument::Snapshot) -> QCoro::Task<bool> { co_return true; });
        ConversationModel model;
        model.setDocument(document);
        MessageFilterModel filtered;
        // Attached before the source is set, so the tester follows the proxy through the later
        // changes and reports broken model signals as test failures.
        QAbstractItemModelTester tester(&filtered, QAbstractItemModelTester::FailureReportingMode::QtTest);
        filtered.setSourceModel(&model);
        QCOMPARE(filtered.count(), 2);

        // Type 2 is image, which leaves message "2" as the one visible row.
        filtered.setFilterParams({ { "type", 2 } });
        QVERIFY(filtered.hasActiveFilters());
        QCOMPARE(filtered.count(), 1);
        QCOMPARE(filtered.data(filtered.index(0, 0), ConversationModel::IdRole).toString(), "2");

        // The new image passes the filter and must appear without the filter being set again.
        document->insertByTime({ QJsonObject { { "id", "3" }, { "fileType", "image" }, { "fileName", "b.png" },
            { "timestamp", "2024-01-01T00:00:03.000Z" } } });
        QCOMPARE(filtered.count(), 2);
        // The text message turns into an image, so a row that was hidden has to come in on a mere
        // data change: "1", "2" and "3" now pass.
        document->update("1", { { "fileType", "image" }, { "fileName", "c.png" } });
        QCOMPARE(filtered.count(), 3);
        document->remove("2");
        QCOMPARE(filtered.count(), 2);

        // Type 0 with an empty keyword is the same as no filter, so the proxy shows as many rows
        // as its source.
        filtered.setFilterParams({ { "type", 0 }, { "searchKeyword", "" } });
        QVERIFY(!filtered.hasActiveFilters());
        QCOMPARE(filtered.count(), model.count());
    }

    void panelEdits()
    {
        MessageFilterEditor editor;
        QSignalSpy confirmed(&editor, &MessageFilterEditor::filterConfirmed);
        QSignalSpy closed(&editor, &MessageFilterEditor::closeRequested);
        editor.setFilterParams({ { "type", 1 }, { "searchKeyword", "a" } });
        QCOMPARE(editor.statusText(), "Filter conditions set");
        // From here the draft differs from the filter that was set, which is what cancel() has to
        // return to.
        editor.selectType(MessageFilterType::Video);
        editor.setKeyword("b");
        // The same filter configured again keeps the edits.
        editor.setFilterParams({ { "type", 1 }, { "searchKeyword", "a" } });
        QCOMPARE(editor.type(), int(MessageFilterType::Video));
        // Cancelling brings back text and "a", asks for the panel to be closed and must not
        // announce a filter.
        editor.cancel();
        QCOMPARE(editor.type(), int(MessageFilterType::Text));
        QCOMPARE(editor.searchKeyword(), "a");
        QCOMPARE(closed.size(), 1);
        QVERIFY(confirmed.isEmpty());

        editor.setKeyword("");
        editor.selectType(MessageFilterType::All);
        // The status text follows the draft at once, before anything is confirmed.
        QCOMPARE(editor.statusText(), "No filter conditions set");
        editor.confirm();
        QCOMPARE(confirmed.size(), 1);
        // Clearing the filter is confirmed like any other choice: the signal carries the complete
        // map with type 0 and an empty keyword.
        QCOMPARE(confirmed.first().first().toMap(), (QVariantMap { { "type", 0 }, { "searchKeyword", "" } }));
        QCOMPARE(editor.typeLabel(MessageFilterType::Document), "Document");
    }
};

QTEST_GUILESS_MAIN(TestMessageFilter)
#include "tst_message_filter.moc"
