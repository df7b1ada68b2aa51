/*
 * Checks, with Qt Test, how one conversation's messages pass from a server list or stored JSON
 * lines into a document ordered by time, and from there into a list model. Conversion and batch
 * reading run over data tables with a fixed current time, so that fallback timestamps compare
 * exactly. The document tests start from a small list, change it by id, and then compare row
 * order, id lookup and encoded lines. Saves go to lambdas that stand where a store would, and
 * these either take the snapshot at once or queue the callable for later. Each test builds its own
 * documents and models, so none needs another to have run first.
 */
#include "conversation/conversation_model.h"
#include "storage/conversation_document.h"
#include "storage/message_list_codec.h"
#include "storage/message_record.h"
#include "storage/server_batch.h"
#include "support/record_ids.h"
#include "utils/json_id.h"

#include <QAbstractItemModelTester>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <vector>

namespace {
// The text is derived from the id, so two records of one id differ only in their timestamp. There
// is no "status" key, and tests that need one insert it.
QJsonObject record(const QString &id, const QString &timestamp)
{
    return QJsonObject { { "id", id }, { "text", "text " + id }, { "timestamp", timestamp } };
}

// Pads the minute to two digits: at(3) gives "2024-05-01T10:03:00.000Z". The fixed width makes
// text order equal time order. Pass 0 to 59 only, since a larger number is not carried into the
// hour.
QString at(int minute)
{
    return QStringLiteral("2024-05-01T10:%1:00.000Z").arg(minute, 2, 10, QLatin1Char('0'));
}

// Parses each line back to an object and passes the records to the overload for record lists. A
// line that is not a JSON object becomes an empty record, so it still takes a place in the result.
QStringList idsOf(const ConversationDocument::Lines &lines)
{
    QList<QJsonObject> records;
    for (qsizetype row = 0; row < lines.size(); ++row)
        records.append(QJsonDocument::fromJson(lines.at(row)).object());
    return idsOf(records);
}
} // namespace

// The record rules, the shared conversation document and the list model over it.
class TestConversationDocument : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs timestamps() once for each row here, pairing the two by the "_data" suffix. The
    // expected text has at least three fraction digits and ends in Z.
    void timestamps_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no zone is UTC") << "2024-05-01T08:00:00"
                                        << "2024-05-01T08:00:00.000Z";
        // The offset is taken away to reach UTC: 10:00 at +02:00 is 08:00, and below, 03:00 at
        // -05:00 is also 08:00.
        QTest::newRow("positive offset") << "2024-05-01T10:00:00+02:00"
                                         << "2024-05-01T08:00:00.000Z";
        QTest::newRow("negative offset") << "2024-05-01T03:00:00-05:00"
                                         << "2024-05-01T08:00:00.000Z";
        // QDateTime holds no more than milliseconds, so these six digits survive only if the
        // fraction is carried separately from the date.
        QTest::newRow("microseconds kept") << "2024-05-01T08:00:00.123456Z"
                                           << "2024-05-01T08:00:00.123456Z";
        // Moving the hour from 10 to 08 must leave the 250 microseconds alone. A conversion
        // through milliseconds only would return .000.
        QTest::newRow("microseconds with an offset") << "2024-05-01T10:00:00.000250+02:00"
                                                     << "2024-05-01T08:00:00.000250Z";
        QTest::newRow("milliseconds only") << "2024-05-01T08:00:00.5Z"
                                           << "2024-05-01T08:00:00.500Z";
        // The expected value is the "now" that timestamps() passes in, so the two literals must be
        // changed together.
        QTest::newRow("garbage gives now") << "not a date"
                                           << "2030-01-02T03:04:05.000Z";
        QTest::newRow("empty gives now") << ""
                                         << "2030-01-02T03:04:05.000Z";
    }
    void timestamps()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // A fixed time in place of the clock makes the fallback rows repeatable.
        const QDateTime now = QDateTime::fromString("2030-01-02T03:04:05.000Z", Qt::ISODateWithMs);
        QCOMPARE(MessageRecord::normalizeTimestamp(input, now), expected);
    }

    void fileTypes_data()
    {
        QTest::addColumn<QVariant>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("upper-case image") << QVariant("Photo.JPG") << "image";
        // Only what follows the last dot is looked up, here "gz", which belongs to none of the
        // named kinds.
        QTest::newRow("last extension counts") << QVariant("archive.tar.gz") << "other";
        // Without a dot the whole name counts as the extension, so "pdf" is a document while
        // "notes" below matches nothing and is "other".
        QTest::newRow("bare extension") << QVariant("pdf") << "document";
        QTest::newRow("no dot") << QVariant("notes") << "other";
        // An invalid QVariant stands for a missing name. fileTypes() turns it into std::nullopt,
        // which is a different input from an empty string.
        QTest::newRow("no name") << QVariant() << "other";
        QTest::newRow("audio") << QVariant("a.m4a") << "audio";
        QTest::newRow("video") << QVariant("clip.webm") << "video";
    }
    void fileTypes()
    {
        QFETCH(QVariant, name);
        QFETCH(QString, expected);
        QCOMPARE(
            MessageRecord::fileType(name.isValid() ? std::optional<QString>(name.toString()) : std::nullopt), expected);
    }

    void idsAsText()
    {
        // Parsed from text because 9007199254740993 is 2^53 + 1, which a double cannot hold; a
        // detour through double would end in 992. The parse also yields 42.0 as a JSON number,
        // whose id text must equal that of 42.
        const QJsonArray ids = QJsonDocument::fromJson("[9007199254740993, 42, 42.0, \"m1\", 1.5, null]").array();
        QCOMPARE(JsonId::text(ids.at(0)), QString("9007199254740993"));
        QCOMPARE(JsonId::text(ids.at(1)), QString("42"));
        QCOMPARE(JsonId::text(ids.at(2)), QString("42"));
        QCOMPARE(JsonId::text(ids.at(3)), QString("m1"));
        QCOMPARE(JsonId::text(ids.at(4)), QString("1.5"));
        QCOMPARE(JsonId::text(ids.at(5)), QString());
    }

    void conversion()
    {
        const QDateTime now = QDateTime::fromString("2030-01-02T03:04:05.000Z", Qt::ISODateWithMs);
        // Holds a key the converted record has no use for ("groupId"), an offset time and a file
        // name, so one record exercises dropping, renaming and deriving.
        const QJsonObject server { { "id", 7 }, { "sourceDeviceId", "me" }, { "groupId", "g1" }, { "content", "hello" },
            { "fileName", "a.png" }, { "fileUrl", "/api/f/1" }, { "fileSize", 10 },
            { "createdAt", "2024-05-01T10:00:00+02:00" } };
        const QJsonObject converted = MessageRecord::fromServer(server, QString("me"), now).value();
        // Compares the whole object, so a key too many fails as well as a wrong one. "fileType"
        // comes from the extension of "a.png", "isMe" from the sender matching the given device
        // id, and "status" is "sent" though the server gave none.
        QCOMPARE(converted,
            (QJsonObject { { "id", 7 }, { "text", "hello" }, { "fileType", "image" }, { "fileName", "a.png" },
                { "fileUrl", "/api/f/1" }, { "fileSize", 10 }, { "timestamp", "2024-05-01T08:00:00.000Z" },
                { "isMe", true }, { "status", "sent" }, { "sourceDeviceId", "me" } }));
        // A numeric time makes the whole record unreadable and the result empty; it does not fall
        // back to now as unparsable text does.
        QVERIFY(!MessageRecord::fromServer(QJsonObject { { "id", "x" }, { "createdAt", 12 } }, {}, now));

        // The reconnect refresh takes the aliases and always says "sent".
        const QJsonObject refreshed = MessageRecord::fromServer(
            QJsonObject { { "id", "r" }, { "text", "t" }, { "timestamp", "2024-05-01T08:00:00Z" }, { "status", "read" },
                { "sourceDeviceId", 5 } },
            QString("me"), now, MessageRecord::Source::ReconnectRefresh)
                                          .value();
        QCOMPARE(refreshed.value("text"), QJsonValue("t"));
        // The input said "read", so this proves that the incoming status is ignored for this
        // source.
        QCOMPARE(refreshed.value("status"), QJsonValue("sent"));
        // A numeric device id is stored as its text, and "5" is then not "me", which gives the
        // false below.
        QCOMPARE(refreshed.value("sourceDeviceId"), QJsonValue("5"));
        QCOMPARE(refreshed.value("isMe"), QJsonValue(false));
        // The base URL ends in a slash and the path starts with one, yet only one appears in the
        // result. An address that is already absolute, as on the next line, ignores the base.
        QCOMPARE(MessageRecord::completeFileUrl("/api/f/1", QUrl("http://h:1/")), QString("http://h:1/api/f/1"));
        QCOMPARE(MessageRecord::completeFileUrl("https://x/y", QUrl("http://h:1")), QString("https://x/y"));
    }

    // A backend's list read the one way every reader reads it: the records
    // that can be read, in order and converted, and a log line for each entry
    // that cannot (not an object, no id, a time of another kind than the
    // interface gives it), wherever it stands in the list. Any other key of
    // another kind costs that key alone ("shown": keys of the converted
    // records by id, null for a key left out).
    void serverBatches_data()
    {
        QTest::addColumn<QJsonArray>("list");
        QTest::addColumn<bool>("reconnectRefresh");
        QTest::addColumn<QStringList>("read");
        QTest::addColumn<int>("leftOut");
        QTest::addColumn<QJsonObject>("shown");
        // Adds a valid time only if the row gives none, so a row can spoil "createdAt" on purpose
        // and otherwise tests just the key it names. The id argument wins over an "id" among the
        // keys.
        const auto message = [](const QJsonValue &id, QJsonObject keys = {}) {
            keys.insert("id", id);
            if (!keys.contains("createdAt"))
                keys.insert("createdAt", "2024-05-01T08:00:00Z");
            return keys;
        };
        // A number where text is expected makes the entry unreadable. The first three rows move it
        // from front to back to show that its neighbours are read and counted the same wherever it
        // stands.
        const QJsonObject unreadable = message("bad", { { "createdAt", qint64(1714550400000) } });
        QTest::newRow("unreadable first") << QJsonArray { unreadable, message("a"), message("b") } << false
                                          << QStringList { "a", "b" } << 1 << QJsonObject {};
        QTest::newRow("unreadable in the middle") << QJsonArray { message("a"), unreadable, message("b") } << false
                                                  << QStringList { "a", "b" } << 1 << QJsonObject {};
        QTest::newRow("unreadable last") << QJsonArray { message("a"), message("b"), unreadable } << false
                                         << QStringList { "a", "b" } << 1 << QJsonObject {};
        // Seven entries fail in seven ways: numeric time, no id, empty id, array as id, object as
        // time, a bare number and a bare string. Each must cost one log line, hence the 7.
        QTest::newRow("all unreadable") << QJsonArray { unreadable, QJsonObject { { "content", "no id" } }, message(""),
            message(QJsonArray {}), message("o", { { "createdAt", QJsonObject {} } }), 7, "text" }
                                        << false << QStringList {} << 7 << QJsonObject {};
        // A size may arrive as text if it is a whole number not below zero: "2048" becomes 2048,
        // while "10.5", "many" and "-3" lose the key. Record "n" keeps its URL, so it still gets
        // the type "other"; "u" has neither name nor URL left and gets no type. Nine records are
        // read and only the last entry is left out.
        QTest::newRow("odd optional keys cost that key")
            << QJsonArray { message("c", { { "content", 5 } }),
                   message("n", { { "fileName", QJsonObject {} }, { "fileUrl", "/api/f/n" } }),
                   message("u", { { "fileUrl", true } }), message("z", { { "fileSize", "2048" } }),
                   message("h", { { "fileName", "a.pdf" }, { "fileSize", "10.5" } }),
                   message("w", { { "fileSize", "many" } }), message("m", { { "fileSize", "-3" } }),
                   message("s", { { "status", 1 } }), message("d", { { "sourceDeviceId", QJsonObject {} } }),
                   unreadable }
            << false << QStringList { "c", "n", "u", "z", "h", "w", "m", "s", "d" } << 1
            << QJsonObject { { "c", QJsonObject { { "text", QJsonValue() } } },
                   { "n",
                       QJsonObject {
                           { "fileName", QJsonValue() }, { "fileType", "other" }, { "fileUrl", "/api/f/n" } } },
                   { "u", QJsonObject { { "fileUrl", QJsonValue() }, { "fileType", QJsonValue() } } },
                   { "z", QJsonObject { { "fileSize", 2048 } } },
                   { "h", QJsonObject { { "fileSize", QJsonValue() }, { "fileName", "a.pdf" } } },
                   { "w", QJsonObject { { "fileSize", QJsonValue() } } },
                   { "m", QJsonObject { { "fileSize", QJsonValue() } } }, { "s", QJsonObject { { "status", "sent" } } },
                   { "d", QJsonObject { { "sourceDeviceId", QJsonValue() }, { "isMe", false } } } };
        // Reading does not merge equal ids. Of four entries the third has a numeric time, so three
        // "a" remain; dropping repeats is left to the document.
        QTest::newRow("repeats stay, each read alone")
            << QJsonArray { message("a"), message("a"), message("a", { { "createdAt", 10 } }), message("a") } << false
            << QStringList { "a", "a", "a" } << 1 << QJsonObject {};
        // Written as raw JSON so that 42.0 and the integer beyond 2^53 reach the reader through
        // the parser. The number 7 and the text "7" give the same id.
        QTest::newRow("ids as text and numbers")
            << QJsonDocument::fromJson(R"([{"id": 7}, {"id": "7"}, {"id": 42.0}, {"id": 9007199254740993},
                                           {"id": 1.5}, {"id": "m1", "sourceDeviceId": 12}])")
                   .array()
            << false << QStringList { "7", "7", "42", "9007199254740993", "1.5", "m1" } << 0 << QJsonObject {};
        // Null counts as absent, even for "createdAt": both records are read and get a timestamp,
        // unlike one whose time is of the wrong kind.
        QTest::newRow("optional keys absent or null") << QJsonArray {
            QJsonObject { { "id", "n" }, { "content", QJsonValue() }, { "fileName", QJsonValue() },
                { "fileUrl", QJsonValue() }, { "fileSize", QJsonValue() }, { "createdAt", QJsonValue() },
                { "status", QJsonValue() }, { "sourceDeviceId", QJsonValue() } },
            QJsonObject { { "id", "bare" } }
        } << false << QStringList { "n", "bare" } << 0 << QJsonObject {};
        // The reconnect refresh reads "text" and "timestamp" where the others are absent, and no status.
        QTest::newRow("the refresh's aliases")
            << QJsonArray { QJsonObject { { "id", "t" }, { "text", "x" }, { "timestamp", "2024-05-01T08:00:00Z" },
                                { "status", 2 } },
                   QJsonObject { { "id", "bad alias" }, { "text", 5 }, { "fileSize", "7" } },
                   QJsonObject { { "id", "bad time" }, { "timestamp", 5 } } }
            << true << QStringList { "t", "bad alias" } << 1
            << QJsonObject { { "t", QJsonObject { { "text", "x" }, { "status", "sent" } } },
                   { "bad alias", QJsonObject { { "text", QJsonValue() }, { "fileSize", 7 } } } };
    }
    void serverBatches()
    {
        QFETCH(QJsonArray, list);
        QFETCH(bool, reconnectRefresh);
        QFETCH(QStringList, read);
        QFETCH(int, leftOut);
        QFETCH(QJsonObject, shown);
        // Static because a message handler is a plain function pointer, so the lambda cannot
        // capture. The list therefore outlives each data row and has to be cleared before the
        // next.
        static QStringList logged;
        logged.clear();
        // While this handler is installed, messages with another beginning are dropped. It covers
        // the read alone, so failures reported by the comparisons below go through the previous
        // handler.
        const QtMessageHandler previous
            = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
                  // Tied to the wording of the reader's log line. If that text changes, nothing is
                  // collected and each row with a left-out entry fails on the count.
                  if (text.startsWith(QStringLiteral("无法读取的消息记录已跳过")))
                      logged.append(text);
              });
        const QDateTime now = QDateTime::fromString("2030-01-02T03:04:05.000Z", Qt::ISODateWithMs);
        const QList<ServerBatch::Record> records = ServerBatch::read(list, QString("me"), now, u"test",
            reconnectRefresh ? MessageRecord::Source::ReconnectRefresh : MessageRecord::Source::Standard);
        // Has to come before the first check, because a failing QCOMPARE returns from the function
        // and would leave the handler in place for later tests.
        qInstallMessageHandler(previous);
        QStringList ids;
        for (const ServerBatch::Record &record : records) {
            ids.append(record.id);
            // Converted, so every row it makes has its time.
            QVERIFY(record.converted.value("timestamp").isString());
            // An id without an entry in "shown" gives an empty object, so the loop below checks
            // nothing for it.
            const QJsonObject keys = shown.value(record.id).toObject();
            for (auto key = keys.constBegin(); key != keys.constEnd(); ++key) {
                // A null in the table means that the key must be absent, not that it is stored as
                // null.
                if (key.value().isNull())
                    QVERIFY2(!record.converted.contains(key.key()), qPrintable(record.id + ": " + key.key()));
                else
                    QCOMPARE(record.converted.value(key.key()), key.value());
            }
        }
        QCOMPARE(ids, read);
        QCOMPARE(logged.size(), leftOut);
    }

    // A record's status as stored and as the server sends it, read as a
    // state and written back; only the app's own words are states.
    void deliveryStates_data()
    {
        // "written" is the text for the state, not a copy of the input: "delivered" reads as
        // Unknown and is written as an empty string.
        QTest::addColumn<QJsonValue>("status");
        QTest::addColumn<DeliveryState::Value>("state");
        QTest::addColumn<QString>("written");
        QTest::newRow("sending") << QJsonValue("sending") << DeliveryState::Sending << "sending";
        QTest::newRow("uploading") << QJsonValue("uploading") << DeliveryState::Uploading << "uploading";
        QTest::newRow("sent") << QJsonValue("sent") << DeliveryState::Sent << "sent";
        QTest::newRow("read") << QJsonValue("read") << DeliveryState::Read << "read";
        QTest::newRow("failed") << QJsonValue("failed") << DeliveryState::Failed << "failed";
        QTest::newRow("cancelled") << QJsonValue("cancelled") << DeliveryState::Cancelled << "cancelled";
        QTest::newRow("a server's own word") << QJsonValue("delivered") << DeliveryState::Unknown << "";
        // Matching is by exact case, so "Sent" is not "sent".
        QTest::newRow("another case") << QJsonValue("Sent") << DeliveryState::Unknown << "";
        QTest::newRow("empty") << QJsonValue("") << DeliveryState::Unknown << "";
        // Undefined is what QJsonObject::value() returns for a key that is not there, so this row
        // covers a record without a status.
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << DeliveryState::Unknown << "";
        QTest::newRow("null") << QJsonValue() << DeliveryState::Unknown << "";
        QTest::newRow("a number") << QJsonValue(2) << DeliveryState::Unknown << "";
    }
    void deliveryStates()
    {
        QFETCH(QJsonValue, status);
        QFETCH(DeliveryState::Value, state);
        QFETCH(QString, written);
        QCOMPARE(MessageRecord::deliveryState(status), state);
        // Starts from the expected state rather than the one just read, so a fault in one
        // direction cannot hide a fault in the other.
        QCOMPARE(MessageRecord::statusText(state), written);
    }

    // The bubble reads the state from its row; a new status changes it there.
    void theModelGivesEachRowItsDeliveryState()
    {
        QJsonObject sending = record("s", at(1));
        sending.insert("status", "sending");
        QJsonObject foreign = record("f", at(2));
        foreign.insert("status", "delivered");
        // The third record has no status at all, which must show as Unknown just like the foreign
        // word. The saver is empty because nothing here is saved.
        auto document = std::make_shared<ConversationDocument>(
            "c", QList<QJsonObject> { sending, foreign, record("n", at(3)) }, ConversationDocument::Saver());
        ConversationModel model;
        model.setDocument(document);
        QCOMPARE(model.roleNames().value(ConversationModel::DeliveryStateRole), QByteArray("deliveryState"));
        // Compared as int because the role's value comes back in a QVariant.
        const auto stateAt
            = [&model](int row) { return model.data(model.index(row), ConversationModel::DeliveryStateRole).toInt(); };
        QCOMPARE(stateAt(0), int(DeliveryState::Sending));
        QCOMPARE(stateAt(1), int(DeliveryState::Unknown));
        QCOMPARE(stateAt(2), int(DeliveryState::Unknown));

        // Created after setDocument(), so it counts only the signals that the update causes.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        document->update("s", QJsonObject { { "status", "failed" } });
        QCOMPARE(changed.size(), 1);
        // The third argument of dataChanged lists the changed roles. A view that refreshes by role
        // would keep showing the old state if this one were missing.
        QVERIFY(changed.at(0).at(2).value<QList<int>>().contains(ConversationModel::DeliveryStateRole));
        QCOMPARE(stateAt(0), int(DeliveryState::Failed));
    }

    void insertsFindTheirPlaceByTime()
    {
        ConversationDocument document("c", { record("a", at(1)), record("b", at(3)), record("c", at(5)) }, {});
        // The result keeps the order of the input, not of time. "b" is skipped because the
        // document holds it already, even though its time differs, and the second "n6" because the
        // first was just taken. "n3" has the same minute as the stored "b" and goes after it.
        const QList<QJsonObject> inserted = document.insertByTime({ record("n6", at(6)), record("b", at(0)),
            record("n2", at(2)), record("n3", at(3)), record("n0", at(0)), record("n6", at(7)) });
        QCOMPARE(idsOf(inserted), QStringList({ "n6", "n2", "n3", "n0" }));
        QCOMPARE(idsOf(document.records()), QStringList({ "n0", "a", "n2", "b", "n3", "c", "n6" }));
        // Every insert shifts the rows below it, so the lookup by id is checked against each
        // position, not only against the new rows.
        for (int row = 0; row < document.size(); ++row)
            QCOMPARE(document.rowOf(JsonId::text(document.at(row).value("id"))), row);
        // A row read before an insert above it reads its new record after it;
        // each row's line is its record's JSON.
        QCOMPARE(document.at(1).value("id"), QJsonValue("a"));
        // An hour before the others, so it lands in row 0 and pushes "a" from row 1 to 2 and "n0"
        // from 0 to 1.
        document.insertByTime({ record("first", "2024-05-01T09:00:00.000Z") });
        QCOMPARE(document.at(1).value("id"), QJsonValue("n0"));
        for (int row = 0; row < document.size(); ++row)
            QCOMPARE(QJsonDocument::fromJson(document.lines().at(row)).object(), document.at(row));

        // Undated records go last; a list stored out of order is put in order once.
        ConversationDocument unordered(
            "u", { record("late", at(9)), QJsonObject { { "id", "undated" } }, record("early", at(1)) }, {});
        QCOMPARE(idsOf(unordered.records()), QStringList({ "early", "late", "undated" }));
        // Two stored records of one id keep the first.
        ConversationDocument repeated("r", { record("x", at(1)), record("x", at(2)) }, {});
        QCOMPARE(repeated.size(), 1);
    }

    void updatesAndRemovalsKeepTheIndex()
    {
        ConversationDocument document("c", { record("a", at(1)), record("local_1", at(2)), record("c", at(3)) }, {});
        QSignalSpy changed(&document, &ConversationDocument::rowChanged);
        // This is how an optimistic record takes its server id: the row stays in place, the new id
        // finds it, and the old id must find nothing.
        QVERIFY(document.update("local_1", QJsonObject { { "id", "srv1" }, { "status", "sent" } }));
        QCOMPARE(document.rowOf("srv1"), 1);
        QCOMPARE(document.rowOf("local_1"), -1);
        QCOMPARE(changed.size(), 1);
        // The second argument of rowChanged lists the changed keys, here "id" and "status".
        QCOMPARE(changed.at(0).at(1).toStringList().size(), 2);
        // An id that another record holds is refused whole.
        QVERIFY(!document.update("srv1", QJsonObject { { "id", "a" }, { "status", "x" } }));
        // Still the value from the first update: the status was not applied when the id beside it
        // was refused.
        QCOMPARE(document.at(1).value("status"), QJsonValue("sent"));
        // A null value removes a key.
        QVERIFY(document.update("srv1", QJsonObject { { "status", QJsonValue() } }));
        QVERIFY(!document.at(1).contains("status"));
        QVERIFY(document.remove("a"));
        // Removing row 0 moves the rest up: "srv1" goes from 1 to 0 and "c" from 2 to 1. A stale
        // index would still answer with the old rows.
        QCOMPARE(document.rowOf("srv1"), 0);
        QCOMPARE(document.rowOf("c"), 1);
        QCOMPARE(document.at(0), QJsonDocument::fromJson(document.lines().at(0)).object());
        QCOMPARE(document.at(0).value("id"), QJsonValue("srv1"));
        QVERIFY(!document.update("missing", QJsonObject { { "status", "x" } }));
    }

    // Each row's id is read from its line, in every form a stored line may
    // hold it: it is found, changed, removed and taken again as its text.
    void idsAreReadFromTheLines_data()
    {
        QTest::addColumn<QByteArray>("idJson"); // the id as a stored line writes it
        QTest::addColumn<QString>("id"); // its text
        QTest::newRow("string") << QByteArray(R"("m1")") << "m1";
        QTest::newRow("non-ASCII") << QByteArray(R"("中文☃")") << QStringLiteral("中文☃");
        QTest::newRow("number") << QByteArray("42") << "42";
        // Too large for a double to hold exactly, so the digits must be taken from the line as an
        // integer.
        QTest::newRow("beyond a double") << QByteArray("9007199254740993") << "9007199254740993";
        QTest::newRow("negative") << QByteArray("-5") << "-5";
        // The id is the number's value, not its spelling: 1e3 and 1000 would be one id.
        QTest::newRow("exponent") << QByteArray("1e3") << "1000";
        QTest::newRow("fraction") << QByteArray("1.5") << "1.5";
        QTest::newRow("escaped") << QByteArray(R"("a\u0062\"c\/")") << "ab\"c/";
        QTest::newRow("escaped non-ASCII") << QByteArray(R"("\u4e2d1")") << QStringLiteral("中1");
        // Two escapes that form one character beyond 16 bits; they have to be joined, not read as
        // two.
        QTest::newRow("escaped pair") << QByteArray(R"("\ud83d\ude00")") << QStringLiteral("\U0001F600");
        QTest::newRow("control character") << QByteArray(R"("x\u0001")") << QString("x" + QString(QChar(1)));
    }

    void idsAreReadFromTheLines()
    {
        QFETCH(QByteArray, idJson);
        QFETCH(QString, id);
        // Put together by hand because encoding a record would write the id in the codec's own
        // form and lose the escapes or the exponent under test. Minute 3 places it between the
        // neighbours at 2 and 4.
        const QByteArray line = "{\"id\":" + idJson + ",\"text\":\"t\",\"timestamp\":\"" + at(3).toUtf8() + "\"}";
        // The second line has no id but is still a row. It shows that a row without an id does not
        // disturb the lookup of the others.
        const QList<QByteArray> lines { MessageListCodec::encodeMessage(record("before", at(1))),
            MessageListCodec::encodeMessage(QJsonObject { { "text", "no id" }, { "timestamp", at(2) } }), line,
            MessageListCodec::encodeMessage(record("after", at(4))) };
        QString error;
        // Goes through one joined text, as a stored list would, and keeps the lines beside the ids
        // and times found in them.
        std::optional<MessageListCodec::Decoded> stored = MessageListCodec::decode(
            MessageListCodec::join(StoredLines(lines)), nullptr, &error, MessageListCodec::Keep::Lines);
        QVERIFY2(stored, qPrintable(error));
        ConversationDocument document("c",
            ConversationDocument::build(
                std::move(stored->encodedMessages), std::move(stored->ids), std::move(stored->times)),
            {});
        // Checks both directions: the id read at each row, and the row found for that id. Rows
        // without an id are left out of the second check, as there is nothing to look up.
        const auto rowsAre = [&document](const QStringList &ids) {
            QStringList found;
            for (int row = 0; row < document.size(); ++row) {
                found.append(document.idAt(row));
                if (!found.last().isEmpty() && document.rowOf(found.last()) != row)
                    return false;
            }
            return found == ids;
        };
        QVERIFY(rowsAre({ "before", "", id, "after" }));
        // Building the document must not rewrite a line: the bytes, escapes included, are still
        // those written above.
        QCOMPARE(document.lines().at(2), line);
        // Row 1 has an empty id, yet looking for an empty id must not find it.
        QVERIFY(!document.contains(QString()));

        // The id in its other form (a number's text) is the same id.
        QVERIFY(document.insertByTime({ record(id, at(5)) }).isEmpty());
        // append() refuses a held id too and reports it by returning false.
        QVERIFY(!document.append(record(id, at(5))));
        // A change re-encodes the line; the id stays what it is.
        QVERIFY(document.update(id, QJsonObject { { "status", "read" } }));
        QVERIFY(rowsAre({ "before", "", id, "after" }));
        // A changed id, and back.
        const QJsonValue original = document.at(2).value("id");
        // The old id must be released as well as the new one entered, since "renamed" and the
        // first id are each looked up after they are given away.
        QVERIFY(document.update(id, QJsonObject { { "id", "renamed" } }));
        QVERIFY(rowsAre({ "before", "", "renamed", "after" }));
        QVERIFY(!document.contains(id));
        // Uses the JSON value taken from the row, not its text, so a number goes back as a number.
        QVERIFY(document.update("renamed", QJsonObject { { "id", original } }));
        QVERIFY(rowsAre({ "before", "", id, "after" }));
        QVERIFY(!document.contains("renamed"));
        // Removed, then taken again at its place by time.
        QVERIFY(document.remove(id));
        QVERIFY(rowsAre({ "before", "", "after" }));
        QCOMPARE(document.insertByTime({ QJsonObject { { "id", original }, { "timestamp", at(3) } } }).size(), 1);
        QVERIFY(rowsAre({ "before", "", id, "after" }));
        // Rows moved by inserts and removals above them keep their ids.
        QVERIFY(document.remove("before"));
        // Both have the same minute and keep their order of arrival. The three rows left move from
        // 0, 1 and 2 to 2, 3 and 4.
        QCOMPARE(document.insertByTime({ record("first", at(0)), record("second", at(0)) }).size(), 2);
        QVERIFY(rowsAre({ "first", "second", "", id, "after" }));
    }

    void theModelFollowsWithRowsNeverAReset()
    {
        auto document = std::make_shared<ConversationDocument>(
            "c", QList<QJsonObject> { record("a", at(1)), record("b", at(5)) }, ConversationDocument::Saver());
        ConversationModel model(QUrl("http://h"));
        model.setDocument(document);
        // Checks the model's signals and indexes against each other on every change that follows,
        // and reports a breach as a test failure.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

        document->insertByTime({ record("m", at(3)), record("z", at(9)) });
        // One signal for each new row: "m" goes to row 1 and "z" to the end, so they do not form
        // one range.
        QCOMPARE(inserted.size(), 2);
        QCOMPARE(model.rowCount(), 4);
        QCOMPARE(model.data(model.index(1), ConversationModel::IdRole), QVariant("m"));

        document->update("m", QJsonObject { { "status", "read" }, { "fileUrl", "/api/x" } });
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toModelIndex().row(), 1);
        // A new "fileUrl" must also announce the completed URL, which is derived from it. Text did
        // not change, so announcing it would cause needless refreshes.
        const QList<int> roles = changed.at(0).at(2).value<QList<int>>();
        QVERIFY(roles.contains(ConversationModel::StatusRole));
        QVERIFY(roles.contains(ConversationModel::CompletedFileUrlRole));
        QVERIFY(!roles.contains(ConversationModel::TextRole));
        QCOMPARE(model.data(model.index(1), ConversationModel::CompletedFileUrlRole), QVariant("http://h/api/x"));

        document->append(record("local_9", at(0)));
        QCOMPARE(model.rowOf("local_9"), 4); // an optimistic record goes last, whatever its clock says
        document->remove("a");
        QCOMPARE(reset.size(), 0);
        // Two rows at the start, two inserted, one appended and one removed.
        QCOMPARE(model.rowCount(), 4);
    }

    // A stored record in the backend's form that cannot be read is no row, and
    // its id is free for the readable record of it; every save keeps its line,
    // after the rows, until a row holds its id when the list is read again.
    void unreadableStoredRecordsAreKeptButAreNoRows()
    {
        // Unreadable although it has an id, because its time is a number. "x" therefore has to
        // stay free for the readable record inserted further down.
        const QJsonObject numericTime { { "id", "x" }, { "content", "raw" }, { "createdAt", qint64(1714550460000) } };
        const QJsonObject withoutId { { "content", "raw" }, { "createdAt", at(2) } };
        // The loader converts this one: it stays a row.
        const QJsonObject readable { { "id", "r" }, { "content", "hi" }, { "createdAt", at(4) } };
        QList<ConversationDocument::Lines> saved;
        // Calls the snapshot at once and never suspends, so the lines are in "saved" as soon as
        // save() has called it.
        const auto saver = [&saved](ConversationDocument::Snapshot snapshot) -> QCoro::Task<bool> {
            saved.append(snapshot());
            co_return true;
        };
        const auto linesOf = [](const ConversationDocument::Lines &lines) {
            QList<QByteArray> text;
            for (qsizetype row = 0; row < lines.size(); ++row)
                text.append(lines.at(row));
            return text;
        };
        // Encodes with the codec used for the stored lines, so that the comparison is byte for
        // byte and covers key order.
        const auto encoded = [](const QList<QJsonObject> &records) {
            QList<QByteArray> text;
            for (const QJsonObject &each : records)
                text.append(MessageListCodec::encodeMessage(each));
            return text;
        };

        ConversationDocument document(
            "c", { record("a", at(1)), numericTime, withoutId, readable, record("b", at(5)) }, saver);
        QCOMPARE(idsOf(document.records()), QStringList({ "a", "r", "b" }));
        QVERIFY(!document.contains("x"));
        QCOMPARE(document.insertByTime({ record("x", at(3)) }).size(), 1);
        // records() does not contain the two unreadable ones, so this shows that replacing all
        // rows does not lose their lines.
        document.replaceAll(document.records());
        QVERIFY(QCoro::waitFor(document.save()));
        // Four rows by time, then the two unreadable lines in their stored order. "r" is still
        // expected in the backend's form: being a row does not rewrite its line.
        QCOMPARE(linesOf(saved.last()),
            encoded({ record("a", at(1)), record("x", at(3)), readable, record("b", at(5)), numericTime, withoutId }));

        std::optional<MessageListCodec::Decoded> stored
            = MessageListCodec::decodeLines(saved.last(), nullptr, MessageListCodec::Keep::Lines);
        QVERIFY(stored);
        ConversationDocument readAgain("c",
            ConversationDocument::build(
                std::move(stored->encodedMessages), std::move(stored->ids), std::move(stored->times)),
            saver);
        // The saved lines now hold two records with id "x". The readable one is the row.
        QCOMPARE(idsOf(readAgain.records()), QStringList({ "a", "x", "r", "b" }));
        QVERIFY(QCoro::waitFor(readAgain.save()));
        // Five lines instead of six: the numeric-time line is dropped because a row holds "x". The
        // line without an id can never be matched to a row, so it stays.
        QCOMPARE(linesOf(saved.last()),
            encoded({ record("a", at(1)), record("x", at(3)), readable, record("b", at(5)), withoutId }));
    }

    void aSaveTakesASnapshot()
    {
        QList<ConversationDocument::Lines> saved;
        ConversationDocument document(
            "c", { record("a", at(1)) }, [&saved](ConversationDocument::Snapshot snapshot) -> QCoro::Task<bool> {
                saved.append(snapshot());
                co_return true;
            });
        // A QCoro task starts running when it is called. This saver takes its snapshot before any
        // suspension, so the insert on the next line comes too late for it.
        QCoro::Task<bool> saving = document.save();
        document.insertByTime({ record("b", at(2)) });
        QCOMPARE(saved.size(), 1);
        QCOMPARE(idsOf(saved.at(0)), QStringList({ "a" }));
    }

    // The store takes the list when it starts the write: what changed until
    // then is in it, and a save that starts after the document is gone writes
    // the document's last list.
    void aSnapshotIsTakenWhenTheWriteStarts()
    {
        // Declared before the document because its saver refers to it. It holds the callables
        // uncalled, like a store whose write has not started.
        std::vector<ConversationDocument::Snapshot> queued;
        auto document = std::make_unique<ConversationDocument>("c", QList<QJsonObject> { record("a", at(1)) },
            [&queued](ConversationDocument::Snapshot snapshot) -> QCoro::Task<bool> {
                queued.push_back(std::move(snapshot));
                co_return true;
            });
        QCoro::Task<bool> saving = document->save();
        document->insertByTime({ record("b", at(2)) });
        // The save has reached the store, but no list has been taken yet.
        QCOMPARE(queued.size(), size_t(1));
        const ConversationDocument::Lines taken = queued.front()();
        QCOMPARE(idsOf(taken), QStringList({ "a", "b" }));
        document->insertByTime({ record("c", at(3)) });
        QCOMPARE(idsOf(taken), QStringList({ "a", "b" })); // taken is a snapshot, not the live list
        document.reset();
        // The same callable is called a second time, now without a document. It must give the last
        // list, "c" included, and not repeat its first result.
        QCOMPARE(idsOf(queued.front()()), QStringList({ "a", "b", "c" }));
    }

    // The lines of a file are slices of its one buffer, and a changed line a
    // block of its own whose slot a later line reuses: a snapshot or a line
    // taken keeps its bytes through every change and after the document and
    // the file's text are gone.
    void linesTakenKeepTheirBytes()
    {
        QList<QByteArray> fileLines;
        // The minute comes from the number of lines so far, so "a", "b" and "c" fall on minutes 1,
        // 2 and 3.
        for (const char *id : { "a", "b", "c" })
            fileLines.append(MessageListCodec::encodeMessage(record(id, at(int(fileLines.size()) + 1))));
        QString error;
        // join() makes one text of the three lines, and Keep::Lines asks for the lines of that
        // text, so they share its buffer.
        std::optional<MessageListCodec::Decoded> stored = MessageListCodec::decode(
            MessageListCodec::join(StoredLines(fileLines)), nullptr, &error, MessageListCodec::Keep::Lines);
        QVERIFY2(stored, qPrintable(error));
        auto document = std::make_unique<ConversationDocument>("c",
            ConversationDocument::build(
                std::move(stored->encodedMessages), std::move(stored->ids), std::move(stored->times)),
            ConversationDocument::Saver());
        // Gives up the test's own hold on the decoded data, so from here on the bytes live only as
        // long as the document or something taken from it keeps them.
        stored.reset();

        // Gives "b" a block of its own while its neighbours stay slices, so both kinds of line are
        // in the snapshot taken next.
        QVERIFY(document->update("b", QJsonObject { { "status", "read" } }));
        // Optional so that it can be released early, which lets the single lines be checked
        // without it.
        std::optional<ConversationDocument::Lines> before = document->lines();
        const QByteArray lineOfB = document->lines().at(1);
        const QByteArray lineOfC = document->lines().at(2); // a slice of the file's text
        // Overwrites the line just taken. "before" and "lineOfB" must go on saying "read".
        QVERIFY(document->update("b", QJsonObject { { "status", "failed" } }));
        QVERIFY(document->remove("b"));
        QCOMPARE(document->insertByTime({ record("d", at(4)) }).size(), 1); // takes the slot "b" left
        QVERIFY(document->update("a", QJsonObject { { "status", "read" } }));
        document.reset();

        QCOMPARE(before->size(), 3);
        QCOMPARE(before->at(0), fileLines.at(0));
        // The snapshot has "b" as it was when taken, although the row has since been changed,
        // removed and its slot reused.
        QCOMPARE(before->at(1), lineOfB);
        QCOMPARE(before->at(2), fileLines.at(2));
        // With document and snapshot both gone, the two lines below can rely only on their own
        // hold on the bytes.
        before.reset();
        QCOMPARE(QJsonDocument::fromJson(lineOfB).object().value("status").toString(), QStringLiteral("read"));
        QCOMPARE(lineOfC, fileLines.at(2));
    }
};

// Runs on QCoreApplication, as the list model needs no GUI and the tests can run without a
// display. The moc file is included below because the Q_OBJECT class is declared in a source file,
// not in a header.
QTEST_GUILESS_MAIN(TestConversationDocument)
#include "tst_conversation_document.moc"
