// Turns the localized-text tables, one ARB-style JSON file per language, into
// the typed C++ interface AppLocalizations and one class per table.
//
//   palimo_l10n_gen <output dir> <template.arb> [<table.arb>...]
//
// The template (English) declares every key. A key that takes arguments lists
// them, in order, under "@key": {"placeholders": [{"name": "count", "type":
// "int"}]}; the types are "int", "String" and "Object" (any value, shown as its
// text form). A text refers to an argument as {name}; every other character,
// braces included, is literal.
//
// A table whose "@@locale" has one subtag ("de") defines every key. A table
// with two subtags ("zh_CN", "zh_Hant") derives from its language's table and
// defines only the keys it changes. Every text must use each argument exactly
// as often as the template's text does, so no translation drops or repeats one.
//
// Any fault in the files stops the build with "file: key: reason".

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

namespace {

// One declared placeholder. Its position in Key::arguments is both its place in the C++ parameter
// list and the index by which segments refer to it.
struct Argument
{
    // Used unchanged as the parameter name in the generated code, hence the identifier check in
    // readTemplate().
    QString name;
    QString type; // "int", "String" or "Object"
};

// One piece of a text: a constant string, or a reference to an argument.
struct Segment
{
    QString literal;
    // Index into Key::arguments, or -1 when this piece is the constant text in literal.
    int argument = -1;
};

// One template entry. Its English segments are the yardstick for every table's argument counts;
// they stay empty when the English text could not be parsed, and the failure reported then
// prevents generation.
struct Key
{
    QString name;
    QList<Argument> arguments;
    QList<Segment> englishSegments;
    // The unparsed text, kept so that an error message can quote it.
    QString englishText;
};

// One input file after checking. The template becomes a table too, so English gets its class in
// the same way as the other languages.
struct Table
{
    QString file;
    QString locale;
    QString className;
    // The plain interface for a language, or the language's class for a variant: "zh_CN" has the
    // base "AppLocalizationsZh".
    QString baseClassName;
    // Holds just the keys this file defines and whose texts passed the checks. An absent key in a
    // variant is inherited from the base class.
    QMap<QString, QList<Segment>> texts;
};

// Collects faults instead of stopping at the first, so one run can report many. Functions return
// what they could read, and main() asks failed() before it writes anything.
class Failure
{
public:
    void report(const QString &file, const QString &key, const QString &reason)
    {
        // An empty key marks a fault of the file as a whole, such as one that cannot be opened.
        const QString where = key.isEmpty() ? file : file + QStringLiteral(": ") + key;
        std::fprintf(stderr, "%s: %s\n", qPrintable(where), qPrintable(reason));
        m_failed = true;
    }
    bool failed() const { return m_failed; }

private:
    bool m_failed = false;
};

// Shared by the checks on key and placeholder names and by parseText(), where it decides whether
// braces hold a reference or plain text. Compiled once, on first use.
const QRegularExpression &identifierPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return pattern;
}

// Keys are the names QML and the table files use. The few that are C++
// keywords get a trailing underscore in C++ only ("delete" -> delete_()).
QString cppName(const QString &key)
{
    // Qt's macros belong here because the generated header includes QObject, and the preprocessor
    // would replace a member with such a name.
    static const std::set<QString> keywords = { "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor",
        "bool", "break", "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
        "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield",
        "decltype", "default", "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern",
        "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new",
        "noexcept", "not", "not_eq", "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
        "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast",
        "struct", "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
        "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
        // Qt's keyword macros
        "signals", "slots", "emit", "foreach" };
    return keywords.count(key) ? key + QLatin1Char('_') : key;
}

// "zh_Hant" -> "ZhHant", "en" -> "En".
QString classSuffix(const QString &locale)
{
    // Everything after a part's first letter is lowered, so "zh_CN" becomes "ZhCn". The class name
    // therefore differs in case from the locale used in the file name.
    QString suffix;
    for (const QString &part : locale.split(QLatin1Char('_'))) {
        if (part.isEmpty())
            continue;
        suffix += part.left(1).toUpper() + part.mid(1).toLower();
    }
    return suffix;
}

// Scans from left to right and splits the text into constants and references. With the argument
// "name", "Hi {name}!" gives the constant "Hi ", a reference to index 0 and the constant "!".
// Returns nothing after reporting an unknown argument.
std::optional<QList<Segment>> parseText(
    const QString &text, const QList<Argument> &arguments, const QString &file, const QString &key, Failure &failure)
{
    QList<Segment> segments;
    QString literal;
    qsizetype position = 0;
    while (position < text.size()) {
        const QChar c = text.at(position);
        // Stays -1 for every character other than an opening brace, and for an opening brace that
        // is never closed.
        const qsizetype close = c == QLatin1Char('{') ? text.indexOf(QLatin1Char('}'), position + 1) : -1;
        const QString name = close > 0 ? text.mid(position + 1, close - position - 1) : QString();
        // Only this one character is taken as literal, so the scan can still find a reference
        // further on. In "{a {b}" the first brace encloses "a {b", which is no identifier, and the
        // later {b} is then recognized.
        if (close < 0 || !identifierPattern().match(name).hasMatch()) {
            literal += c;
            ++position;
            continue;
        }
        int index = -1;
        for (int i = 0; i < arguments.size(); ++i) {
            if (arguments.at(i).name == name)
                index = i;
        }
        // A well-formed reference that no placeholder declares is a fault and not literal text;
        // otherwise a misspelt name would be shown to the user.
        if (index < 0) {
            failure.report(file, key, QStringLiteral("unknown argument {%1}").arg(name));
            return std::nullopt;
        }
        // Closes the constant collected so far. Adjacent references add no empty segment between
        // them.
        if (!literal.isEmpty())
            segments.append({ literal, -1 });
        literal.clear();
        segments.append({ QString(), index });
        position = close + 1;
    }
    if (!literal.isEmpty())
        segments.append({ literal, -1 });
    return segments;
}

// Counts by argument index: "{a} of {b}, {a}" gives 2 and 1. The positions of the references are
// not recorded, so a translation is free to reorder them.
QList<int> argumentUses(const QList<Segment> &segments, qsizetype argumentCount)
{
    QList<int> uses(argumentCount, 0);
    for (const Segment &segment : segments) {
        if (segment.argument >= 0)
            ++uses[segment.argument];
    }
    return uses;
}

// Returns nothing after reporting, whether the file cannot be read, is not valid JSON or has
// something other than an object at the top.
std::optional<QJsonObject> readJson(const QString &file, Failure &failure)
{
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly)) {
        failure.report(file, {}, input.errorString());
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(input.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        failure.report(
            file, {}, QStringLiteral("not a JSON object: %1 at offset %2").arg(error.errorString()).arg(error.offset));
        return std::nullopt;
    }
    return document.object();
}

// Carries on after a fault to find further ones. A key whose name or text is rejected is left out
// of the result, so readTable() also reports it as unknown. A key with a bad placeholder is kept
// without that placeholder.
QList<Key> readTemplate(const QString &file, const QJsonObject &json, Failure &failure)
{
    QList<Key> keys;
    // QJsonObject iterates in key order, so the generated members are sorted by name and moving
    // entries around in the file does not change the output.
    for (auto it = json.begin(); it != json.end(); ++it) {
        const QString name = it.key();
        if (name.startsWith(QLatin1Char('@')))
            continue;
        if (!identifierPattern().match(name).hasMatch()) {
            failure.report(file, name, QStringLiteral("a key must be an identifier"));
            continue;
        }
        if (!it.value().isString() || it.value().toString().isEmpty()) {
            failure.report(file, name, QStringLiteral("the text must be a non-empty string"));
            continue;
        }
        Key key { name, {}, {}, it.value().toString() };
        // A missing "@key" entry or missing "placeholders" simply yields an empty array here, and
        // the key becomes one without arguments.
        const QJsonArray placeholders = json.value(QLatin1Char('@') + name).toObject().value("placeholders").toArray();
        for (const QJsonValue &placeholder : placeholders) {
            const Argument argument { placeholder["name"].toString(), placeholder["type"].toString() };
            if (!identifierPattern().match(argument.name).hasMatch()
                || !QStringList { "int", "String", "Object" }.contains(argument.type)) {
                failure.report(file, name,
                    QStringLiteral("a placeholder needs an identifier name and the type int, String or Object"));
                continue;
            }
            // Two equal names would make a reference ambiguous and give the generated function two
            // parameters with the same name.
            if (std::ranges::any_of(key.arguments, [&](const Argument &a) { return a.name == argument.name; })) {
                failure.report(file, name, QStringLiteral("two placeholders named %1").arg(argument.name));
                continue;
            }
            key.arguments.append(argument);
        }
        if (const auto segments = parseText(key.englishText, key.arguments, file, name, failure))
            key.englishSegments = *segments;
        keys.append(key);
    }
    // A second pass finds metadata left behind when its key was renamed or removed. "@@locale" is
    // the one exception; an entry such as "@@author" is reported, because there is no key
    // "@author".
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (it.key().startsWith(QLatin1Char('@')) && it.key() != QLatin1String("@@locale")
            && !json.contains(it.key().mid(1)))
            failure.report(file, it.key(), QStringLiteral("metadata for a key that does not exist"));
    }
    return keys;
}

// Checks one file against the template's keys. Only an unusable locale yields no table; other
// faults are reported and the table is still returned, so main() can go on to check how the tables
// relate.
std::optional<Table> readTable(const QString &file, const QJsonObject &json, const QList<Key> &keys, Failure &failure)
{
    Table table;
    table.file = file;
    table.locale = json.value("@@locale").toString();
    // One language of two or three small letters, then at most one script or region. "zh_Hant_TW"
    // and "zh-CN" are both refused.
    if (!QRegularExpression(QStringLiteral("^[a-z]{2,3}(_([A-Z][a-z]{3}|[A-Z]{2}))?$"))
             .match(table.locale)
             .hasMatch()) {
        failure.report(file, "@@locale", QStringLiteral("needs a locale such as \"de\", \"zh_CN\" or \"zh_Hant\""));
        return std::nullopt;
    }
    const QStringList subtags = table.locale.split(QLatin1Char('_'));
    table.className = QStringLiteral("AppLocalizations") + classSuffix(table.locale);
    table.baseClassName = subtags.size() == 1 ? QStringLiteral("AppLocalizations")
                                              : QStringLiteral("AppLocalizations") + classSuffix(subtags.first());

    // Filled with every template key, whether or not this file defines it, to recognize the
    // surplus keys afterwards.
    std::set<QString> known;
    for (const Key &key : keys) {
        known.insert(key.name);
        const QJsonValue value = json.value(key.name);
        // Undefined means the key is absent. An explicit JSON null is a value, so it fails the
        // string check below, in a variant as well.
        if (value.isUndefined()) {
            if (subtags.size() == 1)
                failure.report(file, key.name, QStringLiteral("missing; a language's table defines every key"));
            continue;
        }
        if (!value.isString() || value.toString().isEmpty()) {
            failure.report(file, key.name, QStringLiteral("the text must be a non-empty string"));
            continue;
        }
        const auto segments = parseText(value.toString(), key.arguments, file, key.name, failure);
        if (!segments)
            continue;
        // If English uses two arguments once each, the counts are 1 and 1. A translation that
        // drops the second has 1 and 0 and is refused.
        if (argumentUses(*segments, key.arguments.size()) != argumentUses(key.englishSegments, key.arguments.size())) {
            failure.report(file, key.name,
                QStringLiteral("uses its arguments a different number of times than \"%1\"").arg(key.englishText));
            continue;
        }
        table.texts.insert(key.name, *segments);
    }
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (!it.key().startsWith(QLatin1Char('@')) && !known.count(it.key()))
            failure.report(file, it.key(), QStringLiteral("not a key of the template"));
    }
    return table;
}

// Builds C++ source text, not the string itself: a quote, backslash or line break left as it is
// would end or alter the generated literal.
QString cppStringLiteral(const QString &text)
{
    QString out = QStringLiteral("QStringLiteral(\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '"':
            out += QStringLiteral("\\\"");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\t':
            out += QStringLiteral("\\t");
            break;
        // Control characters become three-digit octal escapes, so U+0001 followed by "2" is
        // written \0012. An octal escape ends after three digits, whereas a hexadecimal one would
        // swallow the digit that follows. Other characters, non-ASCII ones included, are copied
        // and end up as UTF-8 in the file.
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\%1").arg(c.unicode(), 3, 8, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out + QStringLiteral("\")");
}

// Serves three places: the interface with names, the overrides without, and the definitions, which
// pass uses. Empty uses means that nothing is known, and every argument is named. Leaving a name
// out keeps the signature the same and avoids a warning about an unused parameter.
QString parameterList(const Key &key, bool withNames, const QList<int> &uses = {})
{
    QStringList parameters;
    for (int i = 0; i < key.arguments.size(); ++i) {
        const Argument &argument = key.arguments.at(i);
        // These types must be the same in declaration and definition, or the override would not
        // match. "int" becomes 64 bits wide.
        QString parameter = argument.type == QLatin1String("int") ? QStringLiteral("qint64")
            : argument.type == QLatin1String("String")            ? QStringLiteral("const QString &")
                                                                  : QStringLiteral("const QVariant &");
        // A text that does not show an argument leaves it unnamed.
        if (withNames && (uses.isEmpty() || uses.at(i) > 0))
            parameter += (parameter.endsWith(QLatin1Char('&')) ? QString() : QStringLiteral(" ")) + argument.name;
        parameters.append(parameter);
    }
    return parameters.join(QStringLiteral(", "));
}

// Builds the return expression. An int argument "count" followed by " files" gives
// QString::number(count) % QStringLiteral(" files"). There is at least one piece, because empty
// texts are refused when the tables are read.
QString expression(const Key &key, const QList<Segment> &segments)
{
    QStringList pieces;
    for (const Segment &segment : segments) {
        if (segment.argument < 0) {
            pieces.append(cppStringLiteral(segment.literal));
            continue;
        }
        const Argument &argument = key.arguments.at(segment.argument);
        if (argument.type == QLatin1String("int"))
            pieces.append(QStringLiteral("QString::number(%1)").arg(argument.name));
        else if (argument.type == QLatin1String("Object"))
            pieces.append(argument.name + QStringLiteral(".toString()"));
        else
            pieces.append(argument.name);
    }
    // QStringBuilder joins the pieces with a single allocation.
    return pieces.join(QStringLiteral(" % "));
}

// The header holds the keys, their arguments and which keys each table
// defines, never a text: a changed wording rebuilds only its table's source,
// not everything that includes the header.
QString header(const QList<Key> &keys, const QList<Table> &tables, const QString &templateFile)
{
    QString out;
    QTextStream s(&out);
    s << "// Generated by palimo_l10n_gen from " << QFileInfo(templateFile).fileName()
      << " and the other table files; edit those, not this.\n"
         "#pragma once\n\n"
         "#include <QObject>\n#include <QString>\n#include <QVariant>\n#include <QtQml/qqmlregistration.h>\n\n"
         "// Every user-facing text of the application, one member per key (its words\n"
         "// are in the table files). Plain texts are properties for QML; texts with\n"
         "// arguments are invokable. A table is stateless.\n"
         "class AppLocalizations : public QObject\n{\n    Q_OBJECT\n    QML_ELEMENT\n"
         "    QML_UNCREATABLE(\"The current table is L10n.texts\")\n";
    // The property carries the key's own name and only its getter the adjusted one, so QML still
    // reads "delete" although the C++ function is delete_().
    for (const Key &key : keys) {
        if (key.arguments.isEmpty())
            s << "    Q_PROPERTY(QString " << key.name << " READ " << cppName(key.name) << " CONSTANT)\n";
    }
    s << "\npublic:\n";
    // Pure virtual, so a language class that lacked a key could not be instantiated. Texts with
    // arguments are Q_INVOKABLE because a property getter cannot take any.
    for (const Key &key : keys) {
        if (key.arguments.isEmpty())
            s << "    virtual QString " << cppName(key.name) << "() const = 0;\n";
        else
            s << "    Q_INVOKABLE virtual QString " << cppName(key.name) << '(' << parameterList(key, true)
              << ") const = 0;\n";
    }
    s << "\nprotected:\n    AppLocalizations() = default;\n};\n";
    // Depends on main() having sorted the languages before their variants, since a base class must
    // be complete where it is derived from. The table classes need no Q_OBJECT: properties and
    // invokables belong to the interface and reach the overrides through virtual calls.
    for (const Table &table : tables) {
        s << "\nclass " << table.className << " : public " << table.baseClassName << "\n{\npublic:\n";
        for (const Key &key : keys) {
            if (table.texts.contains(key.name))
                s << "    QString " << cppName(key.name) << '(' << parameterList(key, false) << ") const override;\n";
        }
        s << "};\n";
    }
    return out;
}

// Writes one definition for each override that header() declares. Both walk the same keys and ask
// the same map, so a change to that condition has to be made in both.
QString source(const QList<Key> &keys, const Table &table)
{
    QString out;
    QTextStream s(&out);
    s << "// Generated by palimo_l10n_gen from " << QFileInfo(table.file).fileName() << "; edit that, not this.\n"
      << "#include \"l10n/generated/app_localizations.h\"\n\n#include <QStringBuilder>\n";
    for (const Key &key : keys) {
        const auto it = table.texts.constFind(key.name);
        if (it == table.texts.constEnd())
            continue;
        // Tells parameterList() which arguments this text shows, so that the others stay unnamed
        // in the definition.
        const QList<int> uses = argumentUses(*it, key.arguments.size());
        s << "\nQString " << table.className << "::" << cppName(key.name) << '(' << parameterList(key, true, uses)
          << ") const\n{\n    return " << expression(key, *it) << ";\n}\n";
    }
    return out;
}

// Rewrites a file only when its text changes, so an untouched table does not
// make everything that includes the header build again.
bool writeIfChanged(const QString &path, const QString &text, Failure &failure)
{
    // Compared and written as raw bytes, without the Text flag, so no line-ending conversion can
    // make equal content look different.
    const QByteArray bytes = text.toUtf8();
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == bytes)
        return true;
    // Closed before the replacement, because Windows does not let an open file be replaced. If the
    // file did not exist, open() failed and this does nothing.
    existing.close();
    QSaveFile output(path);
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failed or
    // partial write leaves the previous file as it was.
    if (!output.open(QIODevice::WriteOnly) || output.write(bytes) != bytes.size() || !output.commit()) {
        failure.report(path, {}, output.errorString());
        return false;
    }
    return true;
}

} // namespace

// Returns 2 for a wrong command line, 1 for a fault in the tables or in writing, and 0 on success.
// Every table is read and checked before the first file is written.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: palimo_l10n_gen <output dir> <template.arb> [<table.arb>...]\n");
        return 2;
    }
    const QString outputDir = arguments.at(0);
    const QString templateFile = arguments.at(1);

    Failure failure;
    const auto templateJson = readJson(templateFile, failure);
    // Without the template there is nothing to check the other files against, so this fault ends
    // the run at once.
    if (!templateJson)
        return 1;
    const QList<Key> keys = readTemplate(templateFile, *templateJson, failure);

    // The list starts with the template itself. Dropping duplicates lets the command line name it
    // again among the tables; the same file under another spelling is caught later as a second
    // table for its locale.
    QStringList files = arguments.mid(1);
    files.removeDuplicates();
    QList<Table> tables;
    for (const QString &file : files) {
        const auto json = file == templateFile ? templateJson : readJson(file, failure);
        if (!json)
            continue;
        if (auto table = readTable(file, *json, keys, failure))
            tables.append(*table);
    }
    // Languages first, so every variant's base class is declared before it.
    std::stable_sort(tables.begin(), tables.end(), [](const Table &a, const Table &b) {
        // A locale has no underscore or one, so this makes two groups. The sort is stable and
        // keeps the given order within each: "de", "zh_CN", "zh" becomes "de", "zh", "zh_CN".
        return a.locale.count(QLatin1Char('_')) < b.locale.count(QLatin1Char('_'));
    });
    // Holds the classes met so far. Because languages come first, a variant's base is already in
    // the set when the variant is checked, wherever it stood on the command line.
    std::set<QString> classes;
    for (const Table &table : tables) {
        if (!classes.insert(table.className).second)
            failure.report(table.file, "@@locale", QStringLiteral("a second table for %1").arg(table.locale));
        if (table.baseClassName != QLatin1String("AppLocalizations") && !classes.count(table.baseClassName))
            failure.report(table.file, "@@locale", QStringLiteral("no table for its language"));
    }
    // The gate for everything collected above: one fault in one table means that no file is
    // written.
    if (failure.failed())
        return 1;

    if (!writeIfChanged(
            outputDir + QStringLiteral("/app_localizations.h"), header(keys, tables, templateFile), failure))
        return 1;
    for (const Table &table : tables) {
        // Uses the locale as written in the file, for example app_localizations_zh_CN.cpp, not the
        // class suffix.
        const QString path = outputDir + QStringLiteral("/app_localizations_") + table.locale + QStringLiteral(".cpp");
        if (!writeIfChanged(path, source(keys, table), failure))
            return 1;
    }
    return 0;
}
