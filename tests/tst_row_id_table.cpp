#include "storage/message_list_codec.h"
#include "storage/row_id_table.h"
#include "storage/stored_line_fields.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>

namespace {
// Hashes that make ids collide: every id in one chain, or in a few.
size_t oneChain(QByteArrayView)
{
    return 7;
}

size_t fewChains(QByteArrayView utf8)
{
    return utf8.isEmpty() ? 0 : size_t(utf8.back()) % 3;
}

// Lines of records as a document holds them, with the table over them and a
// plain hash of the same ids beside it to check it against.
struct Rows
{
    StoredLines lines;
    QList<LineId> ids;
    RowIdTable table;
    QHash<QString, qsizetype> expected;

    explicit Rows(RowIdTable::Hash hash)
        : table(hash)
    { }
    RowIdTable::Rows view() const { return { lines, ids }; }

    void insert(qsizetype row, const QJsonObject &record)
    {
        const QString id = record.value(QLatin1String("id")).toString();
        table.shift(row, 1);
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            if (*it >= row)
                ++*it;
        }
        lines.insertEmpty(row, 1);
        lines.set(row, MessageListCodec::encodeMessage(record));
        ids.insert(row, StoredLineFields::idIn(lines.view(row), record));
        QCOMPARE(table.insert(view(), row), -1);
        expected.insert(id, row);
    }
    void remove(qsizetype row)
    {
        expected.remove(ids.at(row).text(lines.at(row)));
        table.erase(view(), row);
        lines.removeAt(row);
        ids.removeAt(row);
        table.shift(row + 1, -1);
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            if (*it > row)
                --*it;
        }
    }
};
} // namespace

// The table of rows by id, which reads its ids from the lines, against a plain
// hash of the same ids, under chains of colliding ids.
class TestRowIdTable : public QObject
{
    Q_OBJECT

private slots:
    void followsInsertsAndRemovals_data()
    {
        QTest::addColumn<quintptr>("hash");
        QTest::newRow("Qt's hash") << quintptr(&RowIdTable::defaultHash);
        QTest::newRow("few chains") << quintptr(&fewChains);
        QTest::newRow("one chain") << quintptr(&oneChain);
    }

    void followsInsertsAndRemovals()
    {
        QFETCH(quintptr, hash);
        Rows rows(reinterpret_cast<RowIdTable::Hash>(hash));
        // Ids in place, escaped (read by decoding the line) and non-ASCII.
        const auto idFor = [](int n) {
            switch (n % 4) {
            case 0:
                return QStringLiteral("m%1").arg(n);
            case 1:
                return QStringLiteral("q\"%1").arg(n);
            case 2:
                return QStringLiteral("中%1☃").arg(n);
            default:
                return QStringLiteral("c\u0001%1").arg(n);
            }
        };
        QRandomGenerator random(30);
        int next = 0;
        for (int step = 0; step < 600; ++step) {
            const bool grow = rows.lines.size() < 20 || random.bounded(3) != 0;
            if (grow) {
                const auto row = qsizetype(random.bounded(int(rows.lines.size()) + 1));
                rows.insert(row, QJsonObject { { "id", idFor(next++) }, { "text", "x" } });
            } else {
                rows.remove(qsizetype(random.bounded(int(rows.lines.size()))));
            }
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(rows.table.size(), rows.expected.size());
            if (step % 50 != 49)
                continue;
            for (auto it = rows.expected.cbegin(); it != rows.expected.cend(); ++it)
                QCOMPARE(rows.table.find(rows.view(), it.key()), it.value());
            // Ids that were removed, or never there, are not found.
            for (int gone = 0; gone < next; ++gone) {
                if (!rows.expected.contains(idFor(gone)))
                    QCOMPARE(rows.table.find(rows.view(), idFor(gone)), -1);
            }
            QCOMPARE(rows.table.find(rows.view(), u"never"), -1);
        }
    }

    // A row whose id another row has already is refused, whichever form either takes.
    void aRepeatedIdIsRefused()
    {
        Rows rows(&fewChains);
        rows.lines = StoredLines(QList<QByteArray> {
            R"({"id":"a\u0062"})", R"({"id":"ab"})", R"({"id":42})", R"({"id":"42"})", R"({"id":4.2e1})" });
        for (qsizetype row = 0; row < rows.lines.size(); ++row) {
            const QByteArray line = rows.lines.at(row);
            rows.ids.append(StoredLineFields::idIn(line, QJsonDocument::fromJson(line).object()));
        }
        QVERIFY(!rows.ids.at(0).isInPlace());
        QVERIFY(rows.ids.at(1).isInPlace());
        QCOMPARE(rows.table.insert(rows.view(), 0), -1);
        QCOMPARE(rows.table.insert(rows.view(), 1), 0);
        QCOMPARE(rows.table.insert(rows.view(), 2), -1);
        QCOMPARE(rows.table.insert(rows.view(), 3), 2);
        QCOMPARE(rows.table.insert(rows.view(), 4), 2);
        QCOMPARE(rows.table.find(rows.view(), u"ab"), 0);
        QCOMPARE(rows.table.find(rows.view(), u"42"), 2);
        QCOMPARE(rows.table.size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestRowIdTable)
#include "tst_row_id_table.moc"
