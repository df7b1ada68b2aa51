/*
 * Checks how a platform's locale name becomes one of the app's translation tables, first in pure
 * steps and then with a real process. A name goes through PlatformLocale::parse, the optional
 * result goes to LanguageChoice::choose, and the chosen locale is compared as text. The last test
 * starts this same executable again with a marker in its environment; main() sees the marker,
 * prints one line and leaves without running any test. The parent then compares that line with the
 * expected row.
 */
#include "l10n/app_localizations_delegate.h"
#include "l10n/language_choice.h"
#include "platform/platform_locale.h"
#include "support/console_capture.h"
#include "utils/console.h"

#include <QProcess>
#include <QtTest>

#include <cstdio>

namespace {
// Set in the environment of a child run of this test: it then prints what the
// platform's locale reads as and which table it chooses, and exits.
constexpr char kProbeVariable[] = "PALIMO_TEST_PRINT_PLATFORM_LOCALE";

// Binds the choice to the list the app's own delegate supports, so a table added or dropped there
// can change the expected results below.
AppLocale choose(const std::optional<AppLocale> &platform)
{
    return LanguageChoice::choose(platform, AppLocalizationsDelegate::supportedLocales());
}
} // namespace

// Which table a platform locale gets, as the platform spells the locale.
class TestLanguageChoice : public QObject
{
    Q_OBJECT

private slots:
    // The rows cover an exact match, the two Chinese scripts, a match on the language alone and
    // the English fallback. Script and region both count for Chinese: zh_SG gets zh, while
    // zh-Hant-SG gets zh_Hant because the script outweighs the region.
    void choice_data()
    {
        QTest::addColumn<QString>("platform"); // empty: none
        QTest::addColumn<QString>("chosen");

        QTest::newRow("zh_TW") << "zh_TW"
                               << "zh_Hant";
        QTest::newRow("zh_HK") << "zh_HK"
                               << "zh_Hant";
        QTest::newRow("zh_MO") << "zh_MO"
                               << "zh_Hant";
        QTest::newRow("zh_Hant") << "zh_Hant"
                                 << "zh_Hant";
        QTest::newRow("zh_Hant_SG") << "zh-Hant-SG"
                                    << "zh_Hant";
        // Only the spelling without a script matches this table exactly; zh-Hans-CN in the next
        // row carries a script and ends at the general zh table.
        QTest::newRow("zh_CN exact") << "zh_CN"
                                     << "zh_CN";
        QTest::newRow("zh_Hans_CN") << "zh-Hans-CN"
                                    << "zh";
        QTest::newRow("zh_SG") << "zh_SG"
                               << "zh";
        QTest::newRow("zh") << "zh"
                            << "zh";
        QTest::newRow("en_US") << "en_US"
                               << "en";
        QTest::newRow("de_AT") << "de_AT"
                               << "de";
        QTest::newRow("ja_JP") << "ja_JP"
                               << "ja";
        QTest::newRow("pt_BR") << "pt_BR"
                               << "en";
        QTest::newRow("deprecated code") << "iw_IL"
                                         << "en";
        QTest::newRow("none") << ""
                              << "en";
    }

    // The empty platform name parses to no locale, so that row also covers a choice made from
    // nullopt.
    void choice()
    {
        QFETCH(QString, platform);
        QFETCH(QString, chosen);
        QCOMPARE(choose(PlatformLocale::parse(platform)).toString(), chosen);
    }

    // The log texts are compared literally, so rewording or reordering them in the choice breaks
    // this test. The later cases look only at the last line, which names the branch that was
    // taken.
    void logsEachStep()
    {
        ConsoleCapture console;
        QStringList &lines = console.lines;
        choose(AppLocale("zh", {}, "TW"));
        // Compares the whole list to fix the order: what was detected, its parts, the supported
        // tables, then the decision. A part that is absent is logged as null, as the script is for
        // zh_TW.
        QCOMPARE(lines,
            QStringList(
                { "🌍 系统检测到的locale: zh_TW", "🌍 系统语言代码: zh", "🌍 系统地区代码: TW", "🌍 系统脚本代码: null",
                    "🌍 支持的语言列表: [de, en, es, fr, ja, zh, zh_CN, zh_Hant]", "🌍 选择繁体中文: zh_Hant" }));

        // Emptied before each call so that a line left from the previous choice cannot pass for
        // this one's.
        lines.clear();
        choose(AppLocale("zh", {}, "CN"));
        QCOMPARE(lines.constLast(), "🌍 精确匹配找到: zh_CN");
        lines.clear();
        choose(AppLocale("zh", {}, "SG"));
        QCOMPARE(lines.constLast(), "🌍 选择简体中文: zh");
        lines.clear();
        choose(AppLocale("de", {}, "AT"));
        QCOMPARE(lines.constLast(), "🌍 语言代码匹配: de");
        lines.clear();
        choose(AppLocale("pt", {}, "BR"));
        QCOMPARE(lines.constLast(), "🌍 使用默认英语");
        lines.clear();
        choose(std::nullopt);
        // Without a platform locale there are no parts to log, so the fallback line stands alone.
        QCOMPARE(lines, QStringList { "🌍 使用默认英语" });
    }

    // Codeset and modifier are cut off, hyphens become underscores and letter case is normalized:
    // ZH-hant gives zh_Hant. C and POSIX name no language, so they count as no locale, as do empty
    // and unreadable names.
    void parse_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("locale"); // empty: none

        QTest::newRow("POSIX with codeset") << "zh_CN.UTF-8"
                                            << "zh_CN";
        QTest::newRow("modifier") << "sr_RS@latin"
                                  << "sr_RS";
        QTest::newRow("BCP 47 with script") << "zh-Hant-TW"
                                            << "zh_Hant_TW";
        QTest::newRow("odd case") << "ZH-hant"
                                  << "zh_Hant";
        // A region may be three digits instead of two letters.
        QTest::newRow("numeric region") << "es-419"
                                        << "es_419";
        QTest::newRow("language only") << "ja"
                                       << "ja";
        QTest::newRow("C") << "C"
                           << "";
        QTest::newRow("C.UTF-8") << "C.UTF-8"
                                 << "";
        QTest::newRow("POSIX") << "POSIX"
                               << "";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("garbage") << "1234"
                                 << "";
    }

    // No locale is compared as an empty string, which is how the rows write it.
    void parse()
    {
        QFETCH(QString, name);
        QFETCH(QString, locale);
        const auto parsed = PlatformLocale::parse(name);
        QCOMPARE(parsed ? parsed->toString() : QString(), locale);
    }

    // The real platform locale of a process started with LANG set, read in a
    // child process so that nothing of this one's locale leaks in.
    void platformLocaleOfTheSession_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("chosen");

        QTest::newRow("zh_CN.UTF-8") << "zh_CN.UTF-8"
                                     << "zh_CN"
                                     << "zh_CN";
        QTest::newRow("zh_TW.UTF-8") << "zh_TW.UTF-8"
                                     << "zh_TW"
                                     << "zh_Hant";
        QTest::newRow("zh_SG.UTF-8") << "zh_SG.UTF-8"
                                     << "zh_SG"
                                     << "zh";
        QTest::newRow("pt_BR.UTF-8") << "pt_BR.UTF-8"
                                     << "pt_BR"
                                     << "en";
        QTest::newRow("C.UTF-8") << "C.UTF-8"
                                 << "none"
                                 << "en";
    }

    // Runs this executable once per row as the child and reads its single line, for instance
    // "zh_TW -> zh_Hant" for LANG=zh_TW.UTF-8.
    void platformLocaleOfTheSession()
    {
        QFETCH(QString, lang);
        QFETCH(QString, platform);
        QFETCH(QString, chosen);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // These variables take precedence over LANG; one inherited from the developer's session
        // would decide the result instead of the row.
        for (const char *name : { "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE" })
            environment.remove(name);
        environment.insert("LANG", lang);
        // Without this the child would run the whole test, and start children of its own in turn.
        environment.insert(kProbeVariable, "1");
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        // A sanitizer build's start on a busy machine can take well over 10 s.
        QVERIFY(child.waitForFinished(60000));
        // The trim removes the line end that puts adds; anything else on the child's standard
        // output makes the comparison fail.
        QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(), platform + " -> " + chosen);
    }
};

// Written out instead of using a QTest main macro, because the probe branch has to come before any
// test is run.
int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(kProbeVariable)) {
        QCoreApplication application(argc, argv);
        // Drops the lines that choose() logs, leaving the result as the child's only message.
        Console::setSink([](const QString &) {});
        const auto platform = PlatformLocale::current();
        const QString line = (platform ? platform->toString() : QStringLiteral("none")) + QStringLiteral(" -> ")
            + choose(platform).toString();
        // The parent compares this text exactly, including the word none and the arrow, so both
        // sides must change together.
        std::puts(line.toUtf8().constData());
        return 0;
    }
    QCoreApplication application(argc, argv);
    TestLanguageChoice test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_language_choice.moc"
