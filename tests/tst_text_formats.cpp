#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

namespace {
// A text item of a QML file: where it starts, its text binding (or a note
// that it has none of its own), and whether it states its text format.
struct TextItem
{
    int line = 0;
    QString text;
    bool statesFormat = false;
};

// The QML text items (Text, Label, TextEdit, TextArea) of a source and their
// own properties; the properties of items nested in them are not theirs.
QList<TextItem> textItems(const QString &source)
{
    static const QRegularExpression start(QStringLiteral("(?<![\\w.])(Text|Label|TextEdit|TextArea)\\s*\\{"));
    static const QRegularExpression textBinding(QStringLiteral("(?:^|[\\s;{])text\\s*:\\s*([^\\n]*)"));
    static const QRegularExpression formatBinding(QStringLiteral("(?:^|[\\s;{])textFormat\\s*:"));
    QList<TextItem> items;
    for (auto match = start.globalMatch(source); match.hasNext();) {
        const QRegularExpressionMatch found = match.next();
        // The block's own level: nested blocks blanked out, lines kept.
        QString own;
        int depth = 1;
        for (qsizetype i = found.capturedEnd(); i < source.size() && depth > 0; ++i) {
            const QChar c = source.at(i);
            if (c == u'{')
                ++depth;
            else if (c == u'}')
                --depth;
            own.append(depth == 1 && c != u'{' && c != u'}' ? c : c == u'\n' ? c : u' ');
        }
        TextItem item;
        item.line = int(source.left(found.capturedStart()).count(u'\n')) + 1;
        item.statesFormat = formatBinding.match(own).hasMatch();
        const QRegularExpressionMatch text = textBinding.match(own);
        if (!text.hasMatch()) {
            // Given its text through an alias or an assignment.
            item.text = QStringLiteral("(set from elsewhere)");
            items.append(item);
            continue;
        }
        // One binding per line unless the line ends in the middle of an expression.
        QString binding = text.captured(1);
        qsizetype next = text.capturedEnd(1);
        while (
            QRegularExpression(QStringLiteral("[-+?:(,|&]\\s*$")).match(binding).hasMatch() && next + 1 < own.size()) {
            const qsizetype end = own.indexOf(u'\n', next + 1);
            binding += u' ' + own.mid(next + 1, end < 0 ? -1 : end - next - 1);
            next = end < 0 ? own.size() : end;
        }
        item.text = binding.section(u';', 0, 0).simplified();
        items.append(item);
    }
    return items;
}

// A text that no one outside this program chooses: literals and the
// language tables' texts without arguments taken from elsewhere.
bool isFixedText(QString binding)
{
    binding.replace(
        QRegularExpression(QStringLiteral("\"(\\\\.|[^\"\\\\])*\"|'(\\\\.|[^'\\\\])*'")), QStringLiteral("_lit_"));
    binding.remove(QRegularExpression(QStringLiteral("//.*$")));
    binding.remove(QRegularExpression(QStringLiteral("L10n\\.texts\\.\\w+(\\(\\s*(_lit_|\\d+)?\\s*\\))?")));
    binding.remove(QStringLiteral("_lit_"));
    return !binding.contains(QRegularExpression(QStringLiteral("[A-Za-z_]")));
}
} // namespace

// Names, titles and file names come from other devices and the server: a text
// item that shows anything but a fixed text says how to read it, so that
// markup in a name is shown as written and never loads anything.
class TestTextFormats : public QObject
{
    Q_OBJECT

private slots:
    void findsTextItemsThatShowData_data()
    {
        QTest::addColumn<QString>("qml");
        QTest::addColumn<QStringList>("offenders"); // the text bindings that need a format
        QTest::newRow("fixed texts") << R"(Label { text: L10n.texts.copy }
            Text { text: "Palimo"; elide: Text.ElideRight }
            Label { text: L10n.texts.createdOn("") + " " + L10n.texts.devices })"
                                     << QStringList {};
        QTest::newRow("data") << R"(Label {
                objectName: "chatTitle"
                text: screen.conversation.title || ""
            }
            Label { Layout.fillWidth: true; text: name; elide: Text.ElideRight })"
                              << QStringList { "screen.conversation.title || \"\"", "name" };
        QTest::newRow("a text that quotes data") << R"(Label { text: L10n.texts.pathError(page.path) })"
                                                 << QStringList { "L10n.texts.pathError(page.path)" };
        QTest::newRow("data on the next line") << R"(Label {
                text: L10n.texts.devices + " · " +
                      group.name
            })" << QStringList { "L10n.texts.devices + \" · \" + group.name" };
        QTest::newRow("a text set from elsewhere") << R"(Popup {
                property alias question: questionLabel.text
                Label { id: questionLabel; wrapMode: Text.Wrap }
            })" << QStringList { "(set from elsewhere)" };
        QTest::newRow("with its format") << R"(Label { textFormat: Text.PlainText; text: group.name }
            Label {
                text: modelData.richText
                textFormat: Text.RichText
            })" << QStringList {};
        QTest::newRow("a nested item's properties are its own") << R"(Label {
                text: device.name
                MouseArea { property string textFormat: "x" }
            }
            Rectangle { Label { textFormat: Text.PlainText; text: a.b } })"
                                                                << QStringList { "device.name" };
    }
    void findsTextItemsThatShowData()
    {
        QFETCH(QString, qml);
        QFETCH(QStringList, offenders);
        QStringList found;
        for (const TextItem &item : textItems(qml)) {
            if (!item.statesFormat && !isFixedText(item.text))
                found.append(item.text);
        }
        QCOMPARE(found, offenders);
    }

    void everyTextItemThatShowsDataStatesItsFormat()
    {
        QStringList offenders;
        int files = 0;
        for (QDirIterator it(
                 QStringLiteral(":/Palimo"), { QStringLiteral("*.qml") }, QDir::Files, QDirIterator::Subdirectories);
             it.hasNext();) {
            QFile file(it.next());
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
            ++files;
            for (const TextItem &item : textItems(QString::fromUtf8(file.readAll()))) {
                if (!item.statesFormat && !isFixedText(item.text))
                    offenders.append(QStringLiteral("%1:%2: %3").arg(file.fileName()).arg(item.line).arg(item.text));
            }
        }
        QVERIFY(files > 30);
        QVERIFY2(offenders.isEmpty(), qPrintable(offenders.join(u'\n')));
    }
};

QTEST_GUILESS_MAIN(TestTextFormats)
#include "tst_text_formats.moc"
