/*
 * Checks the texts of the eight language tables and the code that picks, swaps and applies them.
 * allKeys() lists the interface through its meta-object, text() reads one key from one table, and
 * the tests loop over keys and tables with marker arguments that can be found again in the result.
 * Further tests cover the lookup from a locale to a table, the L10n holder that replaces its
 * table, and the ServiceText catalogue that turns Chinese texts into another language. Most rows
 * name a table by its string, but the toolkit words are paired with allTables() by index.
 */
#include "l10n/app_localizations_delegate.h"
#include "l10n/failure_text.h"
#include "l10n/l10n.h"
#include "l10n/service_text.h"
#include "utils/console.h"

#include <QDirIterator>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <functional>
#include <memory>
#include <typeinfo>

namespace {

using TableFactory = std::function<std::unique_ptr<AppLocalizations>()>;

// A table's locale name and the function that makes it. Each call of make gives a new table owned
// by the caller, so tests do not share one.
struct NamedTable
{
    const char *name;
    TableFactory make;
};

// Wraps the constructor of T in a function with the common signature; the unique_ptr to T converts
// to one to the base class on return.
template<typename T> TableFactory factory()
{
    return [] { return std::make_unique<T>(); };
}

// The order is part of the contract: quotedTexts_data() lists its toolkit words in this order, so
// index 1 must stay German and index 5 zh. A table added in the middle shifts them.
const QList<NamedTable> &allTables()
{
    static const QList<NamedTable> tables
        = { { "en", factory<AppLocalizationsEn>() }, { "de", factory<AppLocalizationsDe>() },
              { "es", factory<AppLocalizationsEs>() }, { "fr", factory<AppLocalizationsFr>() },
              { "ja", factory<AppLocalizationsJa>() }, { "zh", factory<AppLocalizationsZh>() },
              { "zh_CN", factory<AppLocalizationsZhCn>() }, { "zh_Hant", factory<AppLocalizationsZhHant>() } };
    return tables;
}

// Makes the table with exactly this name, underscore and case included, as in "zh_Hant". An
// unknown name is a mistake in a test row and ends the run; qFatal() does not return, so no value
// is needed after it.
std::unique_ptr<AppLocalizations> table(const QString &name)
{
    for (const NamedTable &entry : allTables()) {
        if (name == QLatin1String(entry.name))
            return entry.make();
    }
    qFatal("no table %s", qPrintable(name));
}

// Names the class a lookup really returned. typeid on a reference to a polymorphic class gives the
// type of the object itself, and the comparison is exact, where a dynamic_cast would also accept a
// derived table. An unlisted class gives "?", which then shows up in the failed comparison.
QString className(const AppLocalizations &texts)
{
    const std::type_info &type = typeid(texts);
    const QList<std::pair<const std::type_info *, QString>> classes
        = { { &typeid(AppLocalizationsEn), "En" }, { &typeid(AppLocalizationsDe), "De" },
              { &typeid(AppLocalizationsEs), "Es" }, { &typeid(AppLocalizationsFr), "Fr" },
              { &typeid(AppLocalizationsJa), "Ja" }, { &typeid(AppLocalizationsZh), "Zh" },
              { &typeid(AppLocalizationsZhCn), "ZhCn" }, { &typeid(AppLocalizationsZhHant), "ZhHant" } };
    for (const auto &[classType, name] : classes) {
        if (type == *classType)
            return name;
    }
    return QStringLiteral("?");
}

// Every key of the interface, read through its meta-object: a plain text is a
// property, a text with arguments an invokable method. This reaches each key
// the way QML does, independent of the generator's own checks.
struct Key
{
    QString name;
    // allKeys() fills in just one of these two and leaves the other invalid.
    QMetaProperty property;
    QMetaMethod method;
    // The kind of key follows from which member is valid, so an invokable method without
    // parameters would count as taking arguments too.
    bool takesArguments() const { return method.isValid(); }
};

const QList<Key> &allKeys()
{
    // Built on the first call and kept for the whole run, so the references that key() hands out
    // stay valid.
    static const QList<Key> keys = [] {
        QList<Key> result;
        const QMetaObject &meta = AppLocalizations::staticMetaObject;
        // Starting at the offset leaves out what QObject itself brings, such as objectName, which
        // is no text.
        for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
            result.append({ QString::fromLatin1(meta.property(i).name()), meta.property(i), {} });
        // The offset skips QObject's methods in the same way, and the type check below leaves out
        // signals and slots, so only invokable methods become keys.
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            if (meta.method(i).methodType() == QMetaMethod::Method)
                result.append({ QString::fromLatin1(meta.method(i).name()), {}, meta.method(i) });
        }
        return result;
    }();
    return keys;
}

// Finds the key by its QML name, so "delete" and not the C++ name delete_. A misspelt name in a
// test ends the run instead of quietly testing nothing.
const Key &key(const QString &name)
{
    for (const Key &entry : allKeys()) {
        if (entry.name == name)
            return entry;
    }
    qFatal("no key %s", qPrintable(name));
}

// Reads one key as QML would. The arguments are taken by value because they are converted in place
// below, and the generic arguments point into this copy until the call is done.
QString text(const AppLocalizations &texts, const Key &key, QVariantList arguments = {})
{
    // A plain text has no arguments to check, so whatever was passed along is ignored.
    if (!key.takesArguments())
        return key.property.read(&texts).toString();

    // Room for two arguments, the most a key may take here. An entry left unfilled counts as no
    // argument for invoke().
    QGenericArgument generic[2];
    // Checked before the loop, which would otherwise write past the array; a wrong count would
    // also make the call fail without saying why.
    if (arguments.size() != key.method.parameterCount() || arguments.size() > 2)
        qFatal("%s takes %d arguments", qPrintable(key.name), key.method.parameterCount());
    for (int i = 0; i < arguments.size(); ++i) {
        const QMetaType type = key.method.parameterMetaType(i);
        // A parameter declared as QVariant wants the variant itself, so the pointer goes to the
        // list entry. For other types it goes to the value inside, as below.
        if (type.id() == QMetaType::QVariant) {
            generic[i] = QGenericArgument(type.name(), &arguments[i]);
            continue;
        }
        // invoke() compares type names and converts nothing by itself. A test's plain 7 is an int,
        // and becomes a qlonglong here when the method takes one.
        arguments[i].convert(type);
        generic[i] = QGenericArgument(type.name(), arguments[i].constData());
    }
    QString result;
    // A return value needs a direct call. The const_cast is there because invoke() takes a
    // non-const object.
    if (!key.method.invoke(const_cast<AppLocalizations *>(&texts), Qt::DirectConnection, Q_RETURN_ARG(QString, result),
            generic[0], generic[1]))
        qFatal("%s could not be invoked", qPrintable(key.name));
    return result;
}

// The same by key name, for tests that quote single texts; the name must exist.
QString text(const AppLocalizations &texts, const QString &keyName, const QVariantList &arguments = {})
{
    return text(texts, key(keyName), arguments);
}

// Arguments no text contains by itself, so each one can be counted in the result.
QVariantList markerArguments(const Key &key)
{
    QVariantList arguments;
    // A plain text gives an empty list, which text() accepts.
    for (int i = 0; key.takesArguments() && i < key.method.parameterCount(); ++i) {
        // The numbers are 90817 for the first parameter and 91928 for the second. Neither contains
        // the other, so their counts cannot mix; a text in the second place becomes "<arg1>".
        if (key.method.parameterMetaType(i).id() == QMetaType::LongLong)
            arguments.append(qint64(90817 + 1111 * i));
        else
            arguments.append(QStringLiteral("<arg%1>").arg(i));
    }
    return arguments;
}

// Counts how often each marker stands in the text, in the order of the markers. Numbers are looked
// for as plain digits, so a table that wrote 90,817 would count 0 for it and differ from English.
QList<qsizetype> markerCounts(const QString &text, const QVariantList &markers)
{
    QList<qsizetype> counts;
    for (const QVariant &marker : markers)
        counts.append(text.count(marker.toString()));
    return counts;
}

// Gives a set of names, so the order of declaration does not matter in comparisons, and a failure
// can be read as names.
QSet<QString> keysWhere(const std::function<bool(const Key &)> &predicate)
{
    QSet<QString> keys;
    for (const Key &entry : allKeys()) {
        if (predicate(entry))
            keys.insert(entry.name);
    }
    return keys;
}

// Turns a list of names in one string into a set. Empty parts are skipped, so lists can be put
// together with a spare space, but a missing one would melt two names into one.
QSet<QString> keySet(const QString &spaceSeparated)
{
    const QStringList names = spaceSeparated.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return { names.begin(), names.end() };
}

// The keys whose text is the same in every language: the product name, the
// version, the device platform and the upload progress word.
const QString kLanguageNeutral = QStringLiteral("appName appTitle palimo appVersion devicePlatform uploading");

// Keys for which zh_Hant gives the same text as zh, simplified characters included. A key that
// gets a text of its own has to leave this list, and the count of 24 in the test below changes
// with it.
const QString kZhHantKeepsZh = QStringLiteral(
    "agree all and appVersion cancel deviceDataParseFailed devicePlatform disagree empty filterOwnMessageInLoadMore "
    "iAgreeTo join latestVersion name recall share shareSuccess times unknown unknownPlatform updateAvailable "
    "updateNow uploading version");

} // namespace

// Qt Test calls the private slots in turn. A slot ending in _data fills a table of rows, and the
// slot of the same name without that ending runs once per row, fetching the columns by name with
// QFETCH.
class TestAppLocalizations : public QObject
{
    Q_OBJECT

private slots:
    // Pins the size of the interface, so a key lost or added is noticed even when the tables agree
    // among themselves. The three numbers must fit, 382 + 77 = 459: a name used both as a property
    // and as a method would count once in the last set and break the sum.
    void interfaceHasEveryKey()
    {
        QCOMPARE(keysWhere([](const Key &k) { return !k.takesArguments(); }).size(), 382);
        QCOMPARE(keysWhere([](const Key &k) { return k.takesArguments(); }).size(), 77);
        QCOMPARE(keysWhere([](const Key &) { return true; }).size(), 459);
        // Keys that are C++ keywords keep their name for QML.
        QVERIFY(key("delete").property.isValid());
        QVERIFY(key("and").property.isValid());
        // Arguments are passed by position, so the order of the names matters: 5 and 2 mean five
        // sent and two failed.
        QCOMPARE(key("filesSelectedWithErrors").method.parameterNames(), (QList<QByteArray> { "sent", "failed" }));
    }

    // The other tests go through the meta-object; this one calls the C++ methods directly. The
    // words delete and and are reserved in C++, so these two methods carry a trailing underscore
    // there. The second argument of devicePlatform may be a number as well as a text.
    void typedInterfaceKeepsTheKeyNames()
    {
        const AppLocalizationsEn en;
        QCOMPARE(en.appTitle(), "Palimo");
        QCOMPARE(en.loadedHistoryMessages(3), "Loaded 3 historical messages");
        QCOMPARE(en.delete_(), "Delete");
        QCOMPARE(en.and_(), "and");
        QCOMPARE(en.devicePlatform(QStringLiteral("Windows"), 11), "Windows 11");
    }

    // There is no row for English, which would equal itself in every key. The second column holds
    // the names of the keys whose text may, and must, be the same as in English.
    void everyTableAnswersEveryKeyInItsOwnLanguage_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("sameAsEnglish");

        // Words a language spells like English are its own translations; any
        // other text equal to English would be an untranslated key.
        QTest::newRow("de") << "de" << kLanguageNeutral + " audio details name ok text version video";
        QTest::newRow("es") << "es" << kLanguageNeutral + " audio error totalSize";
        // The last three keys but one are no shared words: French keeps the English sentence for
        // deviceDataParseFailed and filterOwnMessageInLoadMore, and quotedTexts() pins their
        // wording.
        QTest::newRow("fr") << "fr"
                            << kLanguageNeutral
                + " audio document image minutes ok version deviceDataParseFailed filterOwnMessageInLoadMore "
                  "messagesCount";
        QTest::newRow("ja") << "ja" << kLanguageNeutral + " ok deviceDataParseFailed filterOwnMessageInLoadMore";
        // The Chinese tables share only the language-neutral keys with English.
        QTest::newRow("zh") << "zh" << kLanguageNeutral;
        QTest::newRow("zh_CN") << "zh_CN" << kLanguageNeutral;
        QTest::newRow("zh_Hant") << "zh_Hant" << kLanguageNeutral;
    }

    // Compares whole sets, so the check works both ways: a key left in English fails, and so does
    // a listed key that has since been translated. An empty text fails in any table.
    void everyTableAnswersEveryKeyInItsOwnLanguage()
    {
        QFETCH(QString, table);
        QFETCH(QString, sameAsEnglish);
        const AppLocalizationsEn en;
        // The local variable hides the function of the same name, hence the leading colons.
        const auto texts = ::table(table);
        QSet<QString> empty;
        QSet<QString> equal;
        for (const Key &k : allKeys()) {
            // Both languages get the same markers, so a difference can only come from the table's
            // own words.
            const QVariantList markers = markerArguments(k);
            const QString translated = text(*texts, k, markers);
            if (translated.isEmpty())
                empty.insert(k.name);
            if (translated == text(en, k, markers))
                equal.insert(k.name);
        }
        QCOMPARE(empty, QSet<QString> {});
        QCOMPARE(equal, keySet(sameAsEnglish));
    }

    // A translation may move an argument but not drop or repeat it. With markers, a German text
    // that lost its number would give a count of 0 against 1 in English.
    void argumentsAppearAsOftenAsInEnglish()
    {
        const AppLocalizationsEn en;
        for (const NamedTable &entry : allTables()) {
            const auto texts = entry.make();
            for (const Key &k : allKeys()) {
                if (!k.takesArguments())
                    continue;
                const QVariantList markers = markerArguments(k);
                const QString translated = text(*texts, k, markers);
                // The message names table, key and text, since the line number alone would not
                // tell which turn of the two loops failed.
                QVERIFY2(markerCounts(translated, markers) == markerCounts(text(en, k, markers), markers),
                    qPrintable(QStringLiteral("%1 %2: %3").arg(entry.name, k.name, translated)));
            }
        }
        // The arguments no language shows.
        QCOMPARE(markerCounts(text(en, "createdOn", { "<arg0>" }), { "<arg0>" }), QList<qsizetype> { 0 });
        // English shows neither argument, so the loop above holds the other tables to zero for
        // these keys as well.
        QCOMPARE(markerCounts(text(en, "shareFailed", { "<arg0>" }), { "<arg0>" }), QList<qsizetype> { 0 });
    }

    // A German reader, say, never meets a Chinese text: no table of a language
    // written in Latin script holds Chinese or Japanese characters.
    void latinScriptTablesHoldNoChinese()
    {
        // The first range takes in CJK punctuation and kana, the second the Han characters, the
        // third the full-width forms, so a wide colon alone is enough to be caught.
        static const QRegularExpression cjk(
            QStringLiteral("[\\x{3000}-\\x{30FF}\\x{3400}-\\x{9FFF}\\x{FF00}-\\x{FFEF}]"));
        for (const char *name : { "en", "de", "es", "fr" }) {
            const auto texts = table(QLatin1String(name));
            // Collected over the whole table and reported at once, so one run shows all the texts
            // to correct.
            QStringList chinese;
            for (const Key &k : allKeys()) {
                const QString translated = text(*texts, k, markerArguments(k));
                if (cjk.match(translated).hasMatch())
                    chinese.append(k.name + QStringLiteral(": ") + translated);
            }
            QVERIFY2(chinese.isEmpty(), qPrintable(QLatin1String(name) + QStringLiteral(": ") + chinese.join(", ")));
        }
    }

    // Every text of the window comes from the tables: no QML file writes Chinese
    // of its own, outside comments and console lines.
    void qmlWritesNoChineseOfItsOwn()
    {
        // Narrower than the range used for the tables: only Han characters count here, not wide
        // punctuation or kana.
        static const QRegularExpression cjk(QStringLiteral("[\\x{3400}-\\x{9FFF}]"));
        int files = 0;
        QStringList chinese;
        // Reads the QML files from the resources built into the test, so the result does not
        // depend on the folder it is started from.
        QDirIterator it(
            QStringLiteral(":/Palimo"), { QStringLiteral("*.qml") }, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            ++files;
            const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
            for (int i = 0; i < lines.size(); ++i) {
                // Keeps what stands before the first "//", or the whole line when there is none.
                const QString code = lines.at(i).section(QStringLiteral("//"), 0, 0);
                if (!code.contains(QLatin1String("console.")) && cjk.match(code).hasMatch())
                    chinese.append(QStringLiteral("%1:%2: %3").arg(file.fileName()).arg(i + 1).arg(code.trimmed()));
            }
        }
        // Guards against a pass with nothing read: a moved resource folder would give no files and
        // so no Chinese either.
        QVERIFY2(files > 30, qPrintable(QString::number(files)));
        QVERIFY2(chinese.isEmpty(), qPrintable(chinese.join(QLatin1Char('\n'))));
    }

    // The set must hold the slogan and nothing else, so a further difference between the two
    // tables fails as much as a slogan that has become the same.
    void zhCnDiffersFromZhOnlyInTheSlogan()
    {
        const AppLocalizationsZh zh;
        const AppLocalizationsZhCn zhCn;
        const QSet<QString> differing = keysWhere(
            [&](const Key &k) { return text(zh, k, markerArguments(k)) != text(zhCn, k, markerArguments(k)); });
        QCOMPARE(differing, keySet("appSlogan"));
        QCOMPARE(zhCn.appSlogan(), "你的信息，随时在你身边");
    }

    // Again a check in both directions: a key that loses its own zh_Hant text fails, and so does a
    // listed key that gains one.
    void zhHantGivesTheZhTextForExactlyTheListedKeys()
    {
        const AppLocalizationsZh zh;
        const AppLocalizationsZhHant zhHant;
        const QSet<QString> same = keysWhere(
            [&](const Key &k) { return text(zh, k, markerArguments(k)) == text(zhHant, k, markerArguments(k)); });
        // keySet() drops repeated names, so a name written twice in the list would show up here as
        // a smaller number. With the five names added below, 29 keys are expected to agree.
        QCOMPARE(keySet(kZhHantKeepsZh).size(), 24);
        // Its own texts for the product name coincide with zh's, and so do two
        // texts written alike in both scripts.
        QCOMPARE(same, keySet(kZhHantKeepsZh + " appName appTitle palimo secondsAgo sharedItems"));
    }

    // Rows of exact wording: table, key, arguments and the whole expected text. Row names start
    // with the table and mostly go on with the key, so a failure can be traced without the line.
    void quotedTexts_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariantList>("arguments");
        QTest::addColumn<QString>("expected");

        // English: concatenation, decimal without grouping, texts inserted unchanged.
        QTest::newRow("en devicePlatform") << "en"
                                           << "devicePlatform" << QVariantList { "Windows", "PC" } << "Windows PC";
        // An empty argument is put in as it is, and the space before it stays.
        QTest::newRow("en devicePlatform empty model")
            << "en"
            << "devicePlatform" << QVariantList { "Windows", "" } << "Windows ";
        QTest::newRow("en groupCreated empty")
            << "en"
            << "groupCreatedSuccessfully" << QVariantList { "" } << "Group '' created successfully";
        QTest::newRow("en deviceCount 0") << "en"
                                          << "deviceCount" << QVariantList { 0 } << "0 devices";
        // The texts have no plural forms, so one device still reads "1 devices".
        QTest::newRow("en devicesCount 1") << "en"
                                           << "devicesCount" << QVariantList { 1 } << "1 devices";
        QTest::newRow("en pathError empty") << "en"
                                            << "pathError" << QVariantList { "" } << "Path error: ";
        QTest::newRow("en filesSent 0") << "en"
                                        << "filesSentSuccessfully" << QVariantList { 0 } << "0 files sent successfully";
        // The plain int is converted by text() to the type the method takes, and comes out without
        // separators between the thousands.
        QTest::newRow("en no grouping") << "en"
                                        << "loadedHistoryMessages" << QVariantList { 1234567 }
                                        << "Loaded 1234567 historical messages";
        // Quotes inside the argument are neither escaped nor changed, even next to the quotes of
        // the text itself.
        QTest::newRow("en clipboard quotes")
            << "en"
            << "clipboardContent" << QVariantList { "say \"hi\"" } << "Clipboard text content: \"say \"hi\"\"";
        QTest::newRow("en filesSelectedWithErrors")
            << "en"
            << "filesSelectedWithErrors" << QVariantList { 5, 2 } << "5 files sent (2 files had issues)";
        // The size given here happens to equal the maximum. That the maximum is fixed shows in
        // rulesCommonToEveryTable(), which passes 30 and still expects 25MB.
        QTest::newRow("en fileTooLarge") << "en"
                                         << "fileTooLarge" << QVariantList { "a.zip", "25" }
                                         << "File a.zip is too large to send\nFile size: 25MB\nMaximum allowed: 25MB";
        QTest::newRow("en fileDownloadFailed")
            << "en"
            << "fileDownloadFailed" << QVariantList { "未知错误" } << "File download failed: 未知错误";
        // The date is accepted but not shown; so is the error in the next row.
        QTest::newRow("en createdOn") << "en"
                                      << "createdOn" << QVariantList { "2024-05-01" } << "Created on";
        QTest::newRow("en shareFailed") << "en"
                                        << "shareFailed" << QVariantList { "boom" } << "Share Failed";
        // totalSize takes a number here and the text "3 MB" in later rows.
        QTest::newRow("en totalSize any value") << "en"
                                                << "totalSize" << QVariantList { 12 } << "Total: 12";

        // The toolkit's standard words.
        const QList<std::pair<QString, QStringList>> toolkitWords = {
            { "share", { "Share", "Teilen", "Compartir", "Partager", "共有", "分享", "分享", "分享" } },
            { "close", { "Close", "Schließen", "Cerrar", "Fermer", "閉じる", "关闭", "关闭", "關閉" } },
            { "refresh",
                { "Refresh", "Aktualisieren", "Actualizar", "Actualiser", "更新", "刷新", "刷新", "重新整理" } },
            { "copy", { "Copy", "Kopieren", "Copiar", "Copier", "コピー", "复制", "复制", "複製" } },
            { "delete", { "Delete", "Löschen", "Eliminar", "Supprimer", "削除", "删除", "删除", "刪除" } },
            { "deleteSelected", { "Delete", "Löschen", "Eliminar", "Supprimer", "削除", "删除", "删除", "刪除" } },
            { "deleteMessage", { "Delete", "Löschen", "Eliminar", "Supprimer", "削除", "删除", "删除", "刪除" } }
        };
        // Seven keys in eight tables give 56 rows. Each word list follows the order of
        // allTables(), so words.at(4) is the Japanese one.
        for (const auto &[keyName, words] : toolkitWords) {
            for (int i = 0; i < allTables().size(); ++i) {
                const QString name = QLatin1String(allTables().at(i).name);
                QTest::addRow("%s %s", qPrintable(name), qPrintable(keyName))
                    << name << keyName << QVariantList {} << words.at(i);
            }
        }

        // Shortens the rows that follow. The expected text is written in the source as UTF-8 and
        // has to be decoded as such.
        const auto row = [](const char *table, const char *key, QVariantList arguments, const char *expected) {
            QTest::addRow("%s %s", table, key) << table << key << arguments << QString::fromUtf8(expected);
        };
        // Texts that stay English.
        row("fr", "deviceDataParseFailed", { "x" }, "Failed to parse device data: x");
        row("ja", "deviceDataParseFailed", { "x" }, "Failed to parse device data: x");
        row("fr", "filterOwnMessageInLoadMore", { "m1" }, "Filtering out own message when loading more messages: m1");
        row("ja", "filterOwnMessageInLoadMore", { "m1" }, "Filtering out own message when loading more messages: m1");
        // Chinese texts and slogans.
        row("zh", "welcomeMessage", {}, "欢迎使用 Palimo！请阅读并同意我们的条款和隐私政策以继续使用。");
        row("zh", "appSlogan", {}, "您的个人文件传输助手");
        row("zh_CN", "appSlogan", {}, "你的信息，随时在你身边");
        row("zh_Hant", "appSlogan", {}, "你的資訊，隨時在你身邊");
        // In Chinese these two keys have different texts, while the other languages use one text
        // for both; the same goes for unknown and unknownDate in zh.
        row("zh", "disconnected", {}, "已断开");
        row("zh", "websocketDisconnected", {}, "已断开连接");
        row("zh", "unknown", {}, "未知");
        row("zh", "unknownDate", {}, "未知日期");
        // These two keep the simplified text of zh, as kZhHantKeepsZh lists them.
        row("zh_Hant", "deviceDataParseFailed", { "x" }, "解析设备数据失败: x");
        row("zh_Hant", "filterOwnMessageInLoadMore", { "m1" }, "加载更多消息时过滤掉本机发送的消息: m1");
        row("zh", "empty", {}, "（空）");
        // Arguments at other places than in English.
        row("de", "loadedHistoryMessages", { 7 }, "7 historische Nachrichten geladen");
        row("ja", "loadedHistoryMessages", { 7 }, "7件の履歴メッセージを読み込みました");
        row("zh", "loadedHistoryMessages", { 7 }, "已加载 7 条历史消息");
        row("de", "batchDeleteSuccess", { 7 }, "7 Nachrichten erfolgreich gelöscht");
        row("fr", "batchDeleteSuccess", { 7 }, "7 messages supprimés avec succès");
        row("zh", "batchDeleteSuccess", { 7 }, "成功删除7条消息");
        row("ja", "confirmBatchDelete", { 7 }, "7個のメッセージを削除してもよろしいですか？");
        row("zh", "confirmBatchDelete", { 7 }, "确定要删除7条消息吗？");
        row("fr", "confirmBatchDelete", { 7 }, "Êtes-vous sûr de vouloir supprimer 7 messages ?");
        row("zh", "filesSelectedWithErrors", { 5, 2 }, "已发送5个文件（2个文件有问题）");
        row("zh_Hant", "filesSelectedWithErrors", { 5, 2 }, "5個檔案已傳送（2個檔案有問題）");
        row("ja", "selectedMessages", { 7 }, "7個選択中");
        row("zh", "selectedMessages", { 7 }, "已选择7条");
        // The languages put the number at different places, and the word for minutes comes with
        // the text, not with the argument.
        row("es", "lastMessageReceived", { 4 }, "Último mensaje recibido: hace 4 minutos");
        row("fr", "lastMessageReceived", { 4 }, "Dernier message reçu : il y a 4 minutes");
        // Punctuation and quotation marks.
        row("fr", "totalSize", { "3 MB" }, "Total : 3 MB");
        row("zh", "totalSize", { "3 MB" }, "总计：3 MB");
        row("ja", "totalSize", { "3 MB" }, "合計: 3 MB");
        row("de", "groupCreatedSuccessfully", { "Team" }, "Gruppe 'Team' erfolgreich erstellt");
        row("zh", "groupCreatedSuccessfully", { "Team" }, "群组“Team”创建成功");
        row("ja", "groupCreatedSuccessfully", { "Team" }, "グループ「Team」が正常に作成されました");
        row("zh_Hant", "clipboardContent", { "hi" }, "剪貼簿文字內容：「hi」");
        // Chinese texts of the window that every other language translates.
        row("zh", "groups", {}, "群组");
        row("zh", "joinGroup", {}, "加入群组");
        row("zh", "copyFile", {}, "复制文件");
        row("zh", "openFileLocation", {}, "打开文件位置");
        row("zh", "fileSent", {}, "文件已发送");
        row("zh", "clipboardNothingToPaste", {}, "剪贴板中没有可粘贴的内容");
        row("zh", "filesAddedFromClipboard", { 2 }, "已从剪贴板添加 2 个文件");
        row("zh", "fileAddedFromClipboard", { "a.pdf" }, "已从剪贴板添加文件: a.pdf");
        row("zh", "pendingFiles", { 3 }, "待发送文件 (3)");
        // The state is itself a Chinese text passed as an argument, and goes in unchanged.
        row("zh", "connectionTestSocketState", { "已连接" }, "🔌 WebSocket状态: 已连接");
        row("zh", "connectionTestLastReceived", { 6 }, "📬 最后收到消息: 6分钟前");
        row("zh", "connectionTestCannotSend", {}, "❌ 无法发送测试消息：连接断开");
        row("de", "groups", {}, "Gruppen");
        row("de", "pendingFiles", { 3 }, "Zu sendende Dateien (3)");
        row("ja", "filesAddedFromClipboard", { 2 }, "クリップボードから2個のファイルを追加しました");
        row("fr", "fileAddedFromClipboard", { "a.pdf" }, "Fichier ajouté depuis le presse-papiers : a.pdf");
    }

    // Compares the whole text, so a changed space or punctuation mark fails too. The local key is
    // a name here, which selects the overload of text() that looks the key up.
    void quotedTexts()
    {
        QFETCH(QString, table);
        QFETCH(QString, key);
        QFETCH(QVariantList, arguments);
        QFETCH(QString, expected);
        QCOMPARE(text(*::table(table), key, arguments), expected);
    }

    // Holds each table to rules that do not depend on its language, through the typed C++
    // interface.
    void rulesCommonToEveryTable()
    {
        for (const NamedTable &entry : allTables()) {
            const auto texts = entry.make();
            const QString where = QLatin1String(entry.name);
            // qFail() records the failure but does not leave the function, so the result is handed
            // back: the && chains stop at the first broken rule, and the loop ends below.
            const auto check = [&where](bool holds, const QString &what) {
                if (!holds)
                    QTest::qFail(qPrintable(where + ": " + what), __FILE__, __LINE__);
                return holds;
            };
            bool ok = check(texts->appVersion() == "1.0.0", "appVersion")
                && check(texts->devicePlatform(QStringLiteral("Windows"), QStringLiteral("PC")) == "Windows PC",
                    "devicePlatform")
                && check(texts->palimo() == "Palimo" && texts->appTitle() == "Palimo" && texts->appName() == "Palimo",
                    "product name")
                && check(texts->welcomeMessage().contains("Palimo"), "welcomeMessage");
            // The size passed is 30, so finding 25MB shows that the limit is part of the text. Two
            // line breaks make three lines: the message, the size and the limit.
            for (const QString &tooLarge : { texts->fileTooLarge("a.zip", "30"), texts->fileTooLargeToSend("30") })
                ok = ok && check(tooLarge.contains("25MB") && tooLarge.count('\n') == 2, tooLarge);
            ok = ok && check(texts->preparingFile("a.zip").endsWith("..."), "preparingFile");

            // True for zh, zh_CN and zh_Hant.
            const bool chinese = where.startsWith("zh");
            ok = ok && check(texts->uploading() == "Uploading...", "uploading");
            // Comparing two truth values asks for both directions: the two disconnected texts must
            // be equal outside Chinese and must differ within it. For unknown and unknownDate,
            // zh_Hant sides with the other languages, and only zh and zh_CN tell them apart.
            ok = ok && check(texts->deleteMessageConfirm() == texts->confirmDeleteSingleMessage(), "delete confirm")
                && check(texts->websocketConnected() == texts->connected(), "connected")
                && check((texts->websocketDisconnected() == texts->disconnected()) == !chinese, "disconnected")
                && check((texts->unknown() == texts->unknownDate()) == (where != "zh" && where != "zh_CN"), "unknown");
            if (!ok)
                return;
        }
    }

    // Takes the French table key by key, leaving out the two texts that stay English and so follow
    // English spacing.
    void frenchSpacesBeforeColonsQuestionAndExclamationMarks()
    {
        const AppLocalizationsFr fr;
        const QSet<QString> english = keySet("deviceDataParseFailed filterOwnMessageInLoadMore");
        // Matches a mark with something other than a plain space before it. "Total : 3 MB" passes
        // and "Total: 3 MB" does not; a no-break space would be reported as well. The markers hold
        // none of these marks, so they cannot cause a match.
        static const QRegularExpression unspaced(QStringLiteral("[^ ][:?!]"));
        for (const Key &k : allKeys()) {
            if (english.contains(k.name))
                continue;
            const QString translated = text(fr, k, markerArguments(k));
            QVERIFY2(!translated.contains(unspaced), qPrintable(k.name + ": " + translated));
        }
    }

    // An empty script or country means that the locale gives none. The last column is the class
    // name as className() shortens it.
    void lookup_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("country");
        QTest::addColumn<QString>("expected");

        QTest::newRow("de") << "de"
                            << ""
                            << ""
                            << "De";
        QTest::newRow("en") << "en"
                            << ""
                            << ""
                            << "En";
        QTest::newRow("es") << "es"
                            << ""
                            << ""
                            << "Es";
        QTest::newRow("fr") << "fr"
                            << ""
                            << ""
                            << "Fr";
        QTest::newRow("ja") << "ja"
                            << ""
                            << ""
                            << "Ja";
        QTest::newRow("zh") << "zh"
                            << ""
                            << ""
                            << "Zh";
        QTest::newRow("zh_CN") << "zh"
                               << ""
                               << "CN"
                               << "ZhCn";
        QTest::newRow("zh_Hant") << "zh"
                                 << "Hant"
                                 << ""
                                 << "ZhHant";
        // The country alone does not lead to the traditional table: without a script, zh_TW falls
        // back to plain zh.
        QTest::newRow("zh_TW without script") << "zh"
                                              << ""
                                              << "TW"
                                              << "Zh";
        // Both a script table and a country table would fit, and the script wins.
        QTest::newRow("zh_Hant_CN: script before country") << "zh"
                                                           << "Hant"
                                                           << "CN"
                                                           << "ZhHant";
        // There is no table for the script Hans, so the country decides.
        QTest::newRow("zh_Hans_CN") << "zh"
                                    << "Hans"
                                    << "CN"
                                    << "ZhCn";
        // A country without a table of its own falls back to the language.
        QTest::newRow("en_GB") << "en"
                               << ""
                               << "GB"
                               << "En";
        QTest::newRow("de_AT") << "de"
                               << ""
                               << "AT"
                               << "De";
    }

    // The table is checked for null before className() reads it, and a lookup that succeeds must
    // leave the error text empty.
    void lookup()
    {
        QFETCH(QString, language);
        QFETCH(QString, script);
        QFETCH(QString, country);
        QFETCH(QString, expected);
        QString error;
        const auto texts = lookupAppLocalizations(AppLocale(language, script, country), &error);
        QVERIFY(texts);
        QCOMPARE(className(*texts), expected);
        QVERIFY(error.isEmpty());
    }

    // The last column is the locale as the error message writes it, with the parts that are given
    // joined by underscores.
    void lookupRejectsUnsupportedLanguages_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("country");
        QTest::addColumn<QString>("shown");

        QTest::newRow("pt") << "pt"
                            << ""
                            << ""
                            << "pt";
        QTest::newRow("pt_BR") << "pt"
                               << ""
                               << "BR"
                               << "pt_BR";
        QTest::newRow("sr_Latn_RS") << "sr"
                                    << "Latn"
                                    << "RS"
                                    << "sr_Latn_RS";
        // AppLocale replaces outdated codes, so iw with DD is reported as he_DE. The codes that
        // were passed in do not appear in the message.
        QTest::newRow("deprecated codes read as current") << "iw"
                                                          << ""
                                                          << "DD"
                                                          << "he_DE";
    }

    // An unsupported language gives no table, and the message must match to the last word, with
    // the locale in quotes.
    void lookupRejectsUnsupportedLanguages()
    {
        QFETCH(QString, language);
        QFETCH(QString, script);
        QFETCH(QString, country);
        QFETCH(QString, shown);
        QString error;
        QVERIFY(!lookupAppLocalizations(AppLocale(language, script, country), &error));
        QCOMPARE(error,
            "AppLocalizations.delegate failed to load unsupported locale \"" + shown
                + "\". This is likely an issue with the tool that generated the text tables; please report it "
                  "together with the configuration that was used.");
        // The error pointer may be left out, and the result is the same.
        QVERIFY(!lookupAppLocalizations(AppLocale(language, script, country)));
    }

    // A supported language is enough here: zh_TW and en_GB count although they have no tables of
    // their own, in line with their fallback in lookup(). An empty language is not supported.
    void isSupportedLooksAtTheLanguageOnly()
    {
        QVERIFY(!AppLocalizationsDelegate::isSupported(AppLocale("pt")));
        QVERIFY(!AppLocalizationsDelegate::isSupported(AppLocale("pt", {}, "BR")));
        QVERIFY(!AppLocalizationsDelegate::isSupported(AppLocale("")));
        QVERIFY(AppLocalizationsDelegate::isSupported(AppLocale("zh", "Hant")));
        QVERIFY(AppLocalizationsDelegate::isSupported(AppLocale("zh", {}, "TW")));
        QVERIFY(AppLocalizationsDelegate::isSupported(AppLocale("en", {}, "GB")));
    }

    // Looking up each supported locale must lead to its own table and not to a fallback. The order
    // differs from allTables(), where English comes first.
    void supportedLocalesInMatchingOrder()
    {
        QStringList names;
        QStringList classes;
        for (const AppLocale &locale : AppLocalizationsDelegate::supportedLocales()) {
            names.append(locale.toString());
            classes.append(className(*lookupAppLocalizations(locale)));
        }
        QCOMPARE(names, (QStringList { "de", "en", "es", "fr", "ja", "zh", "zh_CN", "zh_Hant" }));
        QCOMPARE(classes, (QStringList { "De", "En", "Es", "Fr", "Ja", "Zh", "ZhCn", "ZhHant" }));
    }

    // Walks the holder through three requests: a new locale, the same one again, and one without a
    // table. Only the first may replace the table and emit the signal, so the count stays at 1 to
    // the end.
    void holderReplacesTheTableOnlyWhenTheLocaleChanges()
    {
        QStringList lines;
        // Collects the console lines, so the error of the refused locale can be counted and read.
        Console::setSink([&lines](const QString &line) { lines.append(line); });
        L10n l10n(AppLocale("en"));
        QCOMPARE(className(*l10n.texts()), "En");
        QSignalSpy changed(&l10n, &L10n::textsChanged);

        // A QPointer turns null when its object is destroyed, which shows below that the old table
        // does not stay around.
        QPointer<AppLocalizations> english = l10n.texts();
        QVERIFY(l10n.setLocale(AppLocale("de")));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(className(*l10n.texts()), "De");
        QCOMPARE(l10n.locale(), AppLocale("de"));
        // Keeps the event loop running while it waits, so a table that is deleted a little later
        // than the switch passes too.
        QTRY_VERIFY(english.isNull());

        AppLocalizations *german = l10n.texts();
        // Asking for the current locale succeeds but changes nothing: the very same table object
        // stays in place.
        QVERIFY(l10n.setLocale(AppLocale("de")));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(l10n.texts(), german);

        // A refused locale leaves table, locale and signal count as they were. The single line in
        // the list also shows that the two accepted requests printed nothing.
        QVERIFY(!l10n.setLocale(AppLocale("pt", {}, "BR")));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(l10n.texts(), german);
        QCOMPARE(l10n.locale(), AppLocale("de"));
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().startsWith("[ERROR] [L10N] "));
        QVERIFY(lines.first().contains("\"pt_BR\""));
        Console::setSink({});

        // The holder takes the same way as the lookup from its constructor on: the script decides,
        // though the country has no table.
        QCOMPARE(className(*L10n(AppLocale("zh", "Hant", "TW")).texts()), "ZhHant");
    }

    // A text a server sent that holds the table's Chinese texts is read in the
    // reader's language: whole, or head and detail apart, numbers kept; what no
    // table holds is shown as it came. A Chinese reader sees the text exactly
    // as it was sent.
    void serviceTextsInTheReadersLanguage_data()
    {
        // The first column is the text as it was built in Chinese, the second what a German reader
        // should see.
        QTest::addColumn<QString>("built");
        QTest::addColumn<QString>("german");
        QTest::newRow("fixed") << "群组不存在或邀请码无效"
                               << "Die Gruppe existiert nicht oder der Einladungscode ist ungültig";
        // The 100 belongs to the fixed text and is not an argument, so it must not be mistaken for
        // one.
        QTest::newRow("fixed, with a number in it") << "一次最多只能删除100条消息"
                                                    << "Es können höchstens 100 Nachrichten auf einmal gelöscht werden";
        // The head and the detail are both known texts and are translated, while "Exception"
        // between them is kept.
        QTest::newRow("head and detail")
            << "加入群组失败: Exception: 群组不存在或邀请码无效"
            << "Beitritt zur Gruppe fehlgeschlagen: Exception: Die Gruppe existiert nicht oder der Einladungscode ist "
               "ungültig";
        // The name contains a colon and a space itself, and has to come through whole.
        QTest::newRow("head and a name") << "群组ID无效: a/b: c"
                                         << "Ungültige Gruppen-ID: a/b: c";
        QTest::newRow("status number") << "服务器错误: 503"
                                       << "Serverfehler: 503";
        QTest::newRow("status number after a text") << "退出群组失败，服务器错误: 500"
                                                    << "Die Gruppe konnte nicht verlassen werden, Serverfehler: 500";
        // The detail is a text with an argument of its own, so reading goes one level deeper and
        // still keeps the 7.
        QTest::newRow("a key's argument is read too") << "发送失败: Exception: 目标ID无效: 7"
                                                      << "Senden fehlgeschlagen: Exception: Ungültige Ziel-ID: 7";
        // The Chinese text joins its parts with a wide colon, and the German one with a plain
        // colon and a space.
        QTest::newRow("wide colon") << "文件下载失败：网络错误"
                                    << "Download der Datei fehlgeschlagen: Netzwerkfehler";
        QTest::newRow("three levels") << "Exception: 下载失败: HTTP 404"
                                      << "Exception: Download fehlgeschlagen: HTTP 404";
        // The head is known and translated, the rest is in no table and stays Chinese.
        QTest::newRow("the server's own words") << "加入群组失败: Exception: 邀请码无效或已过期"
                                                << "Beitritt zur Gruppe fehlgeschlagen: Exception: 邀请码无效或已过期";
        QTest::newRow("unknown Chinese") << "服务器维护中"
                                         << "服务器维护中";
        // Colons in an address must not be taken for the border between head and detail.
        QTest::newRow("a network error") << "Error transferring http://127.0.0.1:9/x - server replied: Not Found"
                                         << "Error transferring http://127.0.0.1:9/x - server replied: Not Found";
        QTest::newRow("a number") << "500"
                                  << "500";
        QTest::newRow("empty") << ""
                               << "";
    }

    // German stands for a foreign reader. For zh and zh_CN the result must equal the input,
    // character for character.
    void serviceTextsInTheReadersLanguage()
    {
        QFETCH(QString, built);
        QFETCH(QString, german);
        const ServiceText &catalogue = ServiceText::chinese();
        QCOMPARE(catalogue.translate(built, AppLocalizationsDe()), german);
        QCOMPARE(catalogue.translate(built, AppLocalizationsZh()), built);
        QCOMPARE(catalogue.translate(built, AppLocalizationsZhCn()), built);
    }

    // Every Chinese text of the table, fixed or filled in, is read as its
    // key's text in each table; a text two keys share, as one of them.
    void everyChineseTextReadsAsItsKey()
    {
        static const QRegularExpression han(QStringLiteral("[\\x{3400}-\\x{9FFF}]"));
        const AppLocalizationsZh zh;
        const ServiceText &catalogue = ServiceText::chinese();
        for (const NamedTable &entry : allTables()) {
            const auto texts = entry.make();
            QStringList misread;
            for (const Key &k : allKeys()) {
                // Two lists of arguments for the same key: one to build the Chinese text, one to
                // say what a right reading holds. Numbers are 42 and 43 in both; a text argument
                // is the groupNotFound text, in Chinese in one and in the table's language in the
                // other, so an argument has to be translated along with its key.
                QVariantList chinese;
                QVariantList translated;
                for (int i = 0; k.takesArguments() && i < k.method.parameterCount(); ++i) {
                    const bool number = k.method.parameterMetaType(i).id() == QMetaType::LongLong;
                    chinese.append(number ? QVariant(qint64(42 + i)) : QVariant(zh.groupNotFound()));
                    translated.append(number ? QVariant(qint64(42 + i)) : QVariant(texts->groupNotFound()));
                }
                // A text whose only Chinese is in its arguments is no service's.
                if (!han.match(text(zh, k, markerArguments(k))).hasMatch())
                    continue;
                const QString built = text(zh, k, chinese);
                const QString read = catalogue.translate(built, *texts);
                // Two keys can share one Chinese text, as delete and deleteSelected do, and the
                // text alone cannot tell which was meant. A reading therefore counts when it fits
                // some key that gives the same Chinese text.
                const bool asAKeyWithThatText = std::ranges::any_of(allKeys(), [&](const Key &other) {
                    // Has to come before the calls of text(), which end the run when the number of
                    // arguments does not fit the key.
                    const bool alike = other.takesArguments() == k.takesArguments()
                        && (!k.takesArguments() || other.method.parameterTypes() == k.method.parameterTypes());
                    return alike && text(zh, other, chinese) == built && text(*texts, other, translated) == read;
                });
                if (!asAKeyWithThatText)
                    misread.append(k.name + QStringLiteral(": ") + built + QStringLiteral(" -> ") + read);
            }
            QVERIFY2(
                misread.isEmpty(), qPrintable(QLatin1String(entry.name) + QStringLiteral(": ") + misread.join("; ")));
        }
    }

    // One failure is shown under several locales in a row, so its text must be worked out for the
    // table handed in and not be fixed at the first showing.
    void serviceTextsFollowTheLocale()
    {
        L10n l10n(AppLocale("en"));
        const FailureText sent = FailureText::fromServer("消息ID为空");
        QCOMPARE(sent.shown(*l10n.texts()), "The message ID is empty");
        const QList<std::pair<AppLocale, QString>> readings
            = { { AppLocale("de"), "Die Nachrichten-ID ist leer" }, { AppLocale("ja"), "メッセージIDが空です" },
                  { AppLocale("zh", "Hant"), "訊息ID為空" }, { AppLocale("zh"), "消息ID为空" } };
        for (const auto &[locale, reading] : readings) {
            QVERIFY(l10n.setLocale(locale));
            // The table is fetched anew after each switch, since setLocale() replaces it. The last
            // reading, in zh, is the server's text again.
            QCOMPARE(sent.shown(*l10n.texts()), reading);
        }
    }
};

// Makes the main function with an application object, whose events the waiting test needs. The
// generated file is included after it because a class with Q_OBJECT is declared in this source
// file.
QTEST_MAIN(TestAppLocalizations)
#include "tst_app_localizations.moc"
