/*
 * Checks the texts for remaining time and transfer progress, and the word shown for a time that
 * cannot be read, under several locales. Each test switches the process-wide L10n instance and
 * then calls static helpers, which take no locale argument and follow that instance. Because the
 * state is shared, cleanup() puts English back after each test function and data row.
 */
#include "l10n/app_localizations_delegate.h"
#include "utils/localization_helper.h"
#include "utils/time_utils.h"

#include <QtTest>

// The transfer-progress words and the localized "unknown" of the time texts.
class TestLocalizationHelper : public QObject
{
    Q_OBJECT

private slots:
    // Tests that expect English before their first setLocale() call rely on this reset.
    void cleanup() { L10n::instance().setLocale(AppLocale("en")); }

    // Units depend only on whether the language is Chinese: ja gets the same letters as en, and
    // each zh variant gets the same characters.
    void remainingTimes_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("hoursMinutes");
        QTest::addColumn<QString>("minutes");
        QTest::addColumn<QString>("seconds");

        QTest::newRow("en") << "en"
                            << "2h 0m"
                            << "0m"
                            << "45s";
        QTest::newRow("ja") << "ja"
                            << "2h 0m"
                            << "0m"
                            << "45s";
        QTest::newRow("zh") << "zh"
                            << "2小时0分钟"
                            << "0分钟"
                            << "45秒";
        QTest::newRow("zh_CN") << "zh_CN"
                               << "2小时0分钟"
                               << "0分钟"
                               << "45秒";
        QTest::newRow("zh_Hant keeps simplified units") << "zh_Hant"
                                                        << "2小时0分钟"
                                                        << "0分钟"
                                                        << "45秒";
    }

    void remainingTimes()
    {
        QFETCH(QString, locale);
        QFETCH(QString, hoursMinutes);
        QFETCH(QString, minutes);
        QFETCH(QString, seconds);
        // Rebuilds the locale from its row name by the length of the second part: "Hant" has four
        // letters and is a script, "CN" has two and is a region, and "ja" has no second part.
        const QStringList codes = locale.split('_');
        const AppLocale appLocale = codes.size() == 1 ? AppLocale(codes[0])
            : codes[1].size() == 4                    ? AppLocale(codes[0], codes[1])
                                                      : AppLocale(codes[0], {}, codes[1]);
        QVERIFY(L10n::instance().setLocale(appLocale));

        QCOMPARE(LocalizationHelper::isChineseLocale(), codes[0] == "zh");
        // Zero minutes are still written out, both after hours and alone, so the text never
        // becomes empty.
        QCOMPARE(LocalizationHelper::hoursMinutesRemaining(2, 0), hoursMinutes);
        QCOMPARE(LocalizationHelper::minutesRemaining(0), minutes);
        QCOMPARE(LocalizationHelper::secondsRemaining(45), seconds);
    }

    // Under zh the download label changes while the upload label is expected to stay English, so
    // the two are checked separately.
    void transferLabelsComeFromTheTable()
    {
        QCOMPARE(LocalizationHelper::downloading(), "Downloading...");
        QCOMPARE(LocalizationHelper::uploading(), "Uploading...");
        QVERIFY(L10n::instance().setLocale(AppLocale("zh")));
        QCOMPARE(LocalizationHelper::downloading(), "正在下载...");
        QCOMPARE(LocalizationHelper::uploading(), "Uploading...");
    }

    // A null value and a date without a time both count as unreadable. For the full timestamp the
    // test only requires that it is not the unknown word, leaving its exact format open.
    void unreadableTimesAreUnknownInTheTablesLanguage()
    {
        QCOMPARE(TimeUtils::formatDateTime(QVariant()), "Unknown");
        QVERIFY(L10n::instance().setLocale(AppLocale("zh")));
        QCOMPARE(TimeUtils::formatDateTime(QVariant("2024-01-05")), "未知");
        QVERIFY(TimeUtils::formatDateTime(QVariant("2024-01-05T08:03:09Z")) != "未知");
    }
};

QTEST_GUILESS_MAIN(TestLocalizationHelper)
#include "tst_localization_helper.moc"
