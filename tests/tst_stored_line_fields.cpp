/*
 * Checks the quick reader of a stored message line against Qt's JSON parser, then the list codec
 * that decodes a whole stored text. The table test hands single lines to StoredLineFields::read
 * and compares the id and time of those it answers with what JsonId and MessageRecord get from the
 * parsed object. The second test joins 3000 encoded records into one text and decodes it twice,
 * once keeping lines only and once with messages, and expects the same ids and times. The last
 * test expects a text with one malformed line to be refused with an error message.
 */
#include "storage/message_list_codec.h"
#include "storage/message_record.h"
#include "storage/stored_line_fields.h"
#include "utils/json_id.h"

#include <QJsonDocument>
#include <QtTest>

namespace {
// Stands for the time of a line without a readable date. It is passed to the fast read and also
// used as the fallback on the expected side, so undated lines compare equal.
constexpr qint64 kUndated = MessageListCodec::kUndated;
}

// The index read straight from a line's bytes must agree with the full JSON
// reader on every line it answers for, and answer for the usual stored lines.
class TestStoredLineFields : public QObject
{
    Q_OBJECT

private slots:
    // The false rows mix valid JSON that the fast read declines, such as a fractional id, with
    // broken JSON. The test does not tell them apart: for both, the read must return nothing.
    void agreesWithTheFullReader_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("answered"); // whether the fast read takes it

        // The usual stored forms.
        QTest::newRow("usual") << QByteArray(R"({"id":"msg_1","isMe":true,"status":"sent","text":"hi",)"
                                             R"("timestamp":"2024-05-01T08:00:00.000Z"})")
                               << true;
        QTest::newRow("non-ASCII text") << QByteArray(
            R"({"id":"m","text":"中文也有一些 ☃","timestamp":"2024-05-01T08:00:00.123Z"})")
                                        << true;
        // Escapes cost nothing here because they sit in values the index does not need. The same
        // kind of escape in an id or a key makes the read decline, as the rows further down show.
        QTest::newRow("escapes in other values")
            << QByteArray(R"({"id":"m","text":"a \"quote\" \\ \/ \b\f\n\r\t \u00e9 \u4e2d","x":"\u0000"})") << true;
        QTest::newRow("numeric id") << QByteArray(R"({"id":42,"timestamp":"2024-05-01T08:00:00Z"})") << true;
        QTest::newRow("zero id") << QByteArray(R"({"id":0})") << true;
        // Above 2^53 (9007199254740992) but within 64 bits, so a detour through a double could
        // lose the last digits.
        QTest::newRow("long numeric id") << QByteArray(R"({"id":123456789012345678})") << true;
        QTest::newRow("no id, no time") << QByteArray(R"({"text":"x"})") << true;
        QTest::newRow("null id") << QByteArray(R"({"id":null,"text":"x"})") << true;
        QTest::newRow("object id") << QByteArray(R"({"id":{"id":"inner"}})") << true;
        QTest::newRow("bool id") << QByteArray(R"({"id":true})") << true;
        // 09:00 at +02:00 is 07:00 UTC, so this row covers both the second date field and an
        // offset other than Z.
        QTest::newRow("createdAt only") << QByteArray(R"({"id":"a","createdAt":"2024-05-01T09:00:00.000+02:00"})")
                                        << true;
        QTest::newRow("unreadable timestamp, readable createdAt")
            << QByteArray(R"({"id":"a","timestamp":"soon","createdAt":"2024-05-01T09:00:00Z"})") << true;
        QTest::newRow("numeric timestamp") << QByteArray(R"({"id":"a","timestamp":1714550400000})") << true;
        // The inner id and the 2020 date come before the record's own id, so a search for the
        // first "id" in the bytes would give "other" instead of "a".
        QTest::newRow("nested keys are not the record's") << QByteArray(
            R"({"reply":{"id":"other","timestamp":"2020-01-01T00:00:00Z"},"id":"a","list":[1,-2.5,)"
            R"(true,false,null,[],{},"s"]})") << true;
        QTest::newRow("spaces between tokens") << QByteArray(R"({ "id" : "a" , "n" : [ 1 , 2 ] })") << true;
        QTest::newRow("empty object") << QByteArray("{}") << true;
        QTest::newRow("fraction") << QByteArray(R"({"id":"a","fileSize":0.5})") << true;

        // Left to the full reader: it decides, and the index follows it.
        QTest::newRow("fractional id") << QByteArray(R"({"id":4.5})") << false;
        QTest::newRow("whole id written with a fraction") << QByteArray(R"({"id":4.0})") << false;
        QTest::newRow("negative id") << QByteArray(R"({"id":-0})") << false;
        // The number belongs to a field the index ignores, yet it still makes the read decline the
        // line: 1e400 is beyond the range of a double.
        QTest::newRow("exponent") << QByteArray(R"({"id":"a","n":1e400})") << false;
        QTest::newRow("very long number") << QByteArray(R"({"id":"a","n":12345678901234567890123})") << false;
        // The id is "ab" once decoded, and those two letters do not stand side by side in the
        // line, so the id could not be given in place.
        QTest::newRow("escaped id") << QByteArray(R"({"id":"a\u0062"})") << false;
        // The escaped key decodes to "id", so this line has two ids. Comparing raw key bytes would
        // notice only the second.
        QTest::newRow("escaped key") << QByteArray(R"({"\u0069d":"b","id":"a"})") << false;
        QTest::newRow("repeated id") << QByteArray(R"({"id":"a","id":"b"})") << false;
        QTest::newRow("repeated timestamp")
            << QByteArray(R"({"id":"a","timestamp":"2024-01-01T00:00:00Z","timestamp":"2025-01-01T00:00:00Z"})")
            << false;
        QTest::newRow("surrogate pair") << QByteArray(R"({"id":"a","t":"\ud83d\ude00"})") << false;
        QTest::newRow("lone surrogate") << QByteArray(R"({"id":"a","t":"\ud83d"})") << false;
        // Spaces are accepted between tokens but not outside the braces.
        QTest::newRow("leading space") << QByteArray(R"( {"id":"a"})") << false;
        QTest::newRow("trailing space") << QByteArray(R"({"id":"a"} )") << false;
        // 0xC3 opens a two-byte sequence, and 0x28 is no continuation byte.
        QTest::newRow("invalid UTF-8") << QByteArray("{\"id\":\"a\",\"t\":\"\xC3\x28\"}") << false;
        QTest::newRow("overlong UTF-8") << QByteArray("{\"id\":\"a\",\"t\":\"\xC0\xAF\"}") << false;
        QTest::newRow("control character") << QByteArray("{\"id\":\"a\",\"t\":\"\x01\"}") << false;
        QTest::newRow("truncated") << QByteArray(R"({"id":"a","t":"b)") << false;
        QTest::newRow("missing value") << QByteArray(R"({"id":})") << false;
        QTest::newRow("trailing comma") << QByteArray(R"({"id":"a",})") << false;
        QTest::newRow("two objects") << QByteArray(R"({"id":"a"}{"id":"b"})") << false;
        QTest::newRow("array") << QByteArray(R"([{"id":"a"}])") << false;
        QTest::newRow("leading zero") << QByteArray(R"({"n":01})") << false;
        QTest::newRow("bad literal") << QByteArray(R"({"n":tru})") << false;
        QTest::newRow("bad escape") << QByteArray(R"({"n":"\x"})") << false;
        QTest::newRow("deep") << QByteArray(R"({"a":)") + QByteArray(40, '[') + QByteArray(40, ']') + "}" << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void agreesWithTheFullReader()
    {
        // Answering is the strict side: once the fast read takes a line, the full parser must
        // accept it too and agree on id and time. A declined line ends the test early, with
        // nothing to compare.
        QFETCH(QByteArray, line);
        QFETCH(bool, answered);

        const std::optional<StoredLineFields> fields = StoredLineFields::read(line, kUndated);
        QCOMPARE(fields.has_value(), answered);
        if (!fields)
            return;
        QJsonParseError error {};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QVERIFY(document.isObject());
        const QJsonObject record = document.object();
        // The id is resolved against the very line it was read from, since an id in place is only
        // meaningful together with those bytes.
        QCOMPARE(fields->id.text(line), JsonId::text(record.value(QLatin1String("id"))));
        // An id the fast read answers lies in the line as it is.
        QCOMPARE(fields->id.isInPlace(), !fields->id.isEmpty());
        QCOMPARE(fields->time, MessageRecord::sortKey(record).value_or(kUndated));
    }

    // A stored text read for its index alone gives every line's id and time as
    // a full read does, its lines unchanged, also where some lines need the full reader.
    void storedTextIndexMatchesAFullRead()
    {
        // Every 7th record gets a numeric id and every 11th an emoji text, so both meet at
        // multiples of 77. Minutes wrap at 60, which gives record 65 the same timestamp as record
        // 5.
        QList<QJsonObject> records;
        for (int i = 0; i < 3000; ++i) {
            QJsonObject record { { "id", QStringLiteral("msg_%1").arg(i) }, { "text", QStringLiteral("第%1条").arg(i) },
                { "timestamp", QStringLiteral("2024-05-01T08:%1:00.000Z").arg(i % 60, 2, 10, QLatin1Char('0')) } };
            if (i % 7 == 0)
                record.insert("id", i); // a number
            if (i % 11 == 0)
                record.insert("text", QStringLiteral("\U0001F600 %1").arg(i)); // escaped by neither, still plain
            records.append(record);
        }
        QList<QByteArray> lines;
        for (const QJsonObject &record : records)
            lines.append(MessageListCodec::encodeMessage(record));
        // The table above shows that a surrogate escape is declined by the fast read, so this line
        // needs the full reader in the midst of lines that do not. Its id and time stay those of
        // record 5.
        lines[5] = R"({"id":"msg_5","t":"\ud83d\ude00","timestamp":"2024-05-01T08:05:00.000Z"})";
        const QByteArray text = MessageListCodec::join(StoredLines(lines));

        QThreadPool pool;
        QString error;
        const std::optional<MessageListCodec::Decoded> index
            = MessageListCodec::decode(text, &pool, &error, MessageListCodec::Keep::Lines);
        const std::optional<MessageListCodec::Decoded> full
            = MessageListCodec::decode(text, &pool, &error, MessageListCodec::Keep::LinesAndMessages);
        QVERIFY(index && full);
        QCOMPARE(index->encodedMessages.size(), lines.size());
        for (qsizetype i = 0; i < lines.size(); ++i)
            QCOMPARE(index->encodedMessages.at(i), lines.at(i));
        QCOMPARE(index->ids.size(), full->ids.size());
        // Both sides are resolved against the original lines, which the loop above has shown to be
        // byte for byte those of the index.
        for (qsizetype i = 0; i < lines.size(); ++i)
            QCOMPARE(index->ids.at(i).text(lines.at(i)), full->ids.at(i).text(lines.at(i)));
        QCOMPARE(index->times, full->times);
        QCOMPARE(index->ids.at(7).text(lines.at(7)), QStringLiteral("7"));
        QCOMPARE(index->ids.at(5).text(lines.at(5)), QStringLiteral("msg_5"));

        // The lines share the text's bytes; changing one changes no other, nor the text.
        QByteArray changed = index->encodedMessages.at(1);
        changed.append("x");
        changed[0] = '[';
        QCOMPARE(index->encodedMessages.at(1), lines.at(1));
        QCOMPARE(index->encodedMessages.at(2), lines.at(2));
        QCOMPARE(MessageListCodec::join(index->encodedMessages), text);
    }

    // A line that is no record still makes the text one that is not in the line layout.
    void badLineIsStillRefused()
    {
        // The comma after the first object separates lines and belongs to the layout; the one
        // inside the second object is the error. The null pool also shows that decode can be
        // called without one.
        const QByteArray text = "[\n{\"id\":\"a\"},\n{\"id\":\"b\",}\n]";
        QString error;
        QVERIFY(!MessageListCodec::decode(text, nullptr, &error, MessageListCodec::Keep::Lines));
        QVERIFY(!error.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestStoredLineFields)
#include "tst_stored_line_fields.moc"
