/*
 * Loads Qt's own catalogues for a locale and checks that C++ lookups, the app's text tables and a
 * QML binding then give the same language. Installed translators belong to the whole application,
 * so each test keeps its ToolkitTranslations local: when it is destroyed, the next test starts
 * from the English source texts again.
 */
#include "l10n/app_localizations_delegate.h"
#include "l10n/toolkit_translations.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

// The toolkit's own words come from the translations that ship with Qt, in the
// language of the text tables; the text menu's own keys read as those words.
class TestToolkitTranslations : public QObject
{
    Q_OBJECT

    static QString toolkitWord(const char *source)
    {
        // The catalogues mark a mnemonic with "&", some in brackets: "コピー(&C)".
        static const QRegularExpression mnemonic(QStringLiteral("\\(&.\\)|&"));
        // The source text is the lookup key, so callers pass it with its "&", and the mark is
        // removed only from the result: "&Copy" gives "Copy" without a catalogue. A text no
        // catalogue knows comes back unchanged.
        return QCoreApplication::translate("QWidgetTextControl", source).remove(mnemonic);
    }

private slots:
    void catalogueFollowsTheLocale_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("country");
        QTest::addColumn<QString>("catalogue");
        QTest::addColumn<QString>("selectAll");
        // An empty catalogue name stands for English, which is the language of the source texts
        // and needs no file.
        QTest::newRow("en") << "en"
                            << ""
                            << ""
                            << ""
                            << "Select All";
        QTest::newRow("de") << "de"
                            << ""
                            << ""
                            << "qt_de"
                            << "Alles auswählen";
        QTest::newRow("es") << "es"
                            << ""
                            << ""
                            << "qt_es"
                            << "Seleccionar todo";
        QTest::newRow("fr") << "fr"
                            << ""
                            << ""
                            << "qt_fr"
                            << "Tout sélectionner";
        QTest::newRow("ja") << "ja"
                            << ""
                            << ""
                            << "qt_ja"
                            << "すべてを選択";
        // Without script or country, Chinese reads the simplified catalogue, the same one as with
        // CN.
        QTest::newRow("zh") << "zh"
                            << ""
                            << ""
                            << "qt_zh_CN"
                            << "全选";
        QTest::newRow("zh_CN") << "zh"
                               << ""
                               << "CN"
                               << "qt_zh_CN"
                               << "全选";
        // The script alone is enough to choose the traditional catalogue; no country is given.
        QTest::newRow("zh_Hant") << "zh"
                                 << "Hant"
                                 << ""
                                 << "qt_zh_TW"
                                 << "全部選擇";
    }

    void catalogueFollowsTheLocale()
    {
        QFETCH(QString, language);
        QFETCH(QString, script);
        QFETCH(QString, country);
        QFETCH(QString, catalogue);
        QFETCH(QString, selectAll);
        const AppLocale locale(language, script, country);
        QCOMPARE(ToolkitTranslations::catalogueName(locale), catalogue);

        ToolkitTranslations translations;
        // For English, false is the expected result and no failure: nothing was loaded, and the
        // lookups below still find the source text.
        QCOMPARE(translations.load(locale), !catalogue.isEmpty());
        QCOMPARE(toolkitWord("Select All"), selectAll);
        // The app's keys for the text menu read as the toolkit's own words.
        const auto texts = lookupAppLocalizations(locale);
        // Stops the row here, as the next lines dereference the pointer.
        QVERIFY(texts);
        QCOMPARE(texts->selectAll(), selectAll);
        QCOMPARE(texts->copy(), toolkitWord("&Copy"));
    }

    // A new language replaces the catalogue; English and the end of the owner remove it.
    void oneCatalogueAtATime()
    {
        {
            // The inner block ends this object while Japanese is still loaded, so the check after
            // it shows that destruction alone removes a catalogue.
            ToolkitTranslations translations;
            QVERIFY(translations.load(AppLocale("de")));
            QVERIFY(translations.load(AppLocale("fr")));
            QCOMPARE(toolkitWord("Select All"), "Tout sélectionner");
            // Returning false must still drop the French catalogue loaded before, or the next
            // lookup would stay French.
            QVERIFY(!translations.load(AppLocale("en")));
            QCOMPARE(toolkitWord("Select All"), "Select All");
            QVERIFY(translations.load(AppLocale("ja")));
        }
        QCOMPARE(toolkitWord("Select All"), "Select All");

        // Looks for catalogues in a folder that does not exist: the load returns false and the
        // lookups stay English.
        ToolkitTranslations nowhere(QDir::tempPath() + QStringLiteral("/no-such-folder"));
        QVERIFY(!nowhere.load(AppLocale("de")));
        QCOMPARE(toolkitWord("Select All"), "Select All");
    }

    // QML's own lookups follow once the engine retranslates.
    void qmlFollowsAfterRetranslate()
    {
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nText { text: qsTranslate(\"QPlatformTheme\", \"Cancel\") }", QUrl());
        // Declared after the engine, so the label is deleted before the engine it depends on.
        std::unique_ptr<QObject> label(component.create());
        QVERIFY2(label, qPrintable(component.errorString()));
        QCOMPARE(label->property("text").toString(), "Cancel");
        ToolkitTranslations translations;
        QVERIFY(translations.load(AppLocale("de")));
        // The binding was evaluated before the load and keeps "Cancel" until the engine evaluates
        // its translated bindings again.
        engine.retranslate();
        QCOMPARE(label->property("text").toString(), "Abbrechen");
    }
};

// Needs a GUI application, unlike a plain lookup test, because the QML above creates a Text item.
QTEST_MAIN(TestToolkitTranslations)
#include "tst_toolkit_translations.moc"
