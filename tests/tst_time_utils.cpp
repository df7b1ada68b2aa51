/*
 * Table-driven checks of two time formatters: each slot ending in _data fills rows of an input and
 * its expected text, and Qt Test runs the slot of the same name once per row. The zone is set once
 * before all rows, because the expected texts are local times.
 */
#include "utils/time_utils.h"

#include <QtTest>

// Runs at UTC+8 so local times are predictable.
class TestTimeUtils : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // POSIX counts offsets west of Greenwich as positive, so the minus sign here means eight
        // hours ahead of UTC.
        qputenv("TZ", "Etc/GMT-8"); // fixed UTC+8, without historical offsets
        tzset();
    }

    void chatDateTime_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("zone-less is UTC") << QVariant("2024-01-05T08:03:09") << "01-05 16:03:09";
        QTest::newRow("Z") << QVariant("2024-01-05T08:03:09Z") << "01-05 16:03:09";
        QTest::newRow("own offset kept") << QVariant("2024-01-05T08:03:09+08:00") << "01-05 08:03:09";
        // The offset is applied first: 08:03:09 at -05:00 is 13:03:09 UTC, shown as 21:03:09 at
        // UTC+8.
        QTest::newRow("negative offset") << QVariant("2024-01-05T08:03:09-05:00") << "01-05 21:03:09";
        QTest::newRow("space separator") << QVariant("2024-01-05 08:03:09.123") << "01-05 16:03:09";
        // From here on the expected text is empty: a date without a time is not padded to
        // midnight.
        QTest::newRow("date only") << QVariant("2024-01-05") << "";
        QTest::newRow("lower-case z") << QVariant("2024-01-05T08:03:09z") << "";
        QTest::newRow("compact date") << QVariant("20240105") << "";
        QTest::newRow("garbage") << QVariant("soon") << "";
        QTest::newRow("none") << QVariant() << "";
        QTest::newRow("empty") << QVariant("") << "";
    }

    void chatDateTime()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, text);
        QCOMPARE(TimeUtils::formatChatDateTime(value), text);
    }

    void longDateTime_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("minutes, no seconds") << QVariant("2024-01-05T00:03:59Z") << "2024-01-05 08:03";
        // The year is written without padding, so 0999 becomes 999.
        QTest::newRow("year below 1000") << QVariant("0999-03-04T00:00:00+08:00") << "999-03-04 00:00";
        QTest::newRow("unreadable") << QVariant("x") << "Unknown";
        QTest::newRow("none") << QVariant() << "Unknown";
    }

    void longDateTime()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, text);
        QCOMPARE(TimeUtils::formatDateTime(value, "Unknown"), text);
    }
};

QTEST_GUILESS_MAIN(TestTimeUtils)
#include "tst_time_utils.moc"
