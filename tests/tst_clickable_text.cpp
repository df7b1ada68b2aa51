/*
 * Follows a message text from plain string to opened address. LinkedText turns it into HTML whose
 * anchors are mere indexes into its list of matches; render() reads that HTML back as a reader
 * would and resolves each anchor. ClickableText does the same lookup for a click and passes the
 * address to a launcher, which is a fake here. The window tests repeat this with the real QML item
 * and mouse events. The window launcher is static state shared between tests, so cleanup() clears
 * it after each one.
 */
#include "support/app_under_test.h"
#include "support/dev_backend.h"
#include "support/fake_url_launcher.h"
#include "support/page_harness.h"
#include "support/quick_items.h"
#include "widgets/clickable_text.h"

#include <QClipboard>
#include <QCoroTask>
#include <QGuiApplication>
#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>

namespace {
// The text as a reader sees it, and each link as "shown=address".
struct Rendered
{
    QString plain;
    QStringList links;
};

// Lets QTextDocument parse the HTML, then walks its blocks and their fragments, runs of equal
// formatting, to collect the anchors. Comparing the parsed result leaves the exact markup free to
// change.
Rendered render(const LinkedText &linked)
{
    QTextDocument document;
    document.setHtml(linked.html);
    Rendered rendered { document.toPlainText(), {} };
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            const QTextCharFormat format = fragment.fragment().charFormat();
            if (!format.isAnchor())
                continue;
            // An anchor without a match gives null and is listed as "?", so a dead link shows up
            // in the comparison instead of crashing the test.
            const UrlMatch *match = linked.matchForAnchor(format.anchorHref());
            rendered.links.append(fragment.fragment().text() + QLatin1Char('=') + (match ? match->url : "?"));
        }
    }
    return rendered;
}
} // namespace

class TestClickableText : public QObject
{
    Q_OBJECT

private slots:
    // clicksInTheWindow registers a launcher that lives on its own stack. Dropping the pointer
    // here, which also happens after a failed check, keeps it from reaching the next test.
    void cleanup() { ClickableText::setWindowLauncher(nullptr); }

    void build_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("links");

        QTest::newRow("empty") << "" << QStringList {};
        QTest::newRow("plain") << "hello there" << QStringList {};
        QTest::newRow("only a link") << "https://a.com/x" << QStringList { "https://a.com/x=https://a.com/x" };
        QTest::newRow("without scheme") << "see example.org now" << QStringList { "example.org=https://example.org" };
        QTest::newRow("two links") << "a.com b.org" << QStringList { "a.com=https://a.com", "b.org=https://b.org" };
        // Tags, the ampersand and the quotes must all come back as typed, and the address inside
        // the tag must not become a link.
        QTest::newRow("markup is text") << "<img src=http://127.0.0.1:9/x.png><b>x</b> & \"q\"" << QStringList {};
        // HTML folds runs of white space, so the double space, the empty line and the tab survive
        // only if the markup keeps them on purpose.
        QTest::newRow("spaces and lines") << "a  b\n\nc\td" << QStringList {};
        // Anchors are numbers too, so digits in the text must not be taken for links.
        QTest::newRow("numbers are text") << "offline message 1, 2 and 3" << QStringList {};
        // The content "0" would be a valid index, but an anchor typed by the sender must stay
        // plain text.
        QTest::newRow("anchor markup is text") << "<a href=\"javascript:x\">0</a>" << QStringList {};
    }

    // What the reader sees is the text itself, and each link opens its own match.
    void build()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, links);
        const LinkedText linked = LinkedText::build(text, QColor(0xEC, 0x44, 0x5A));
        const Rendered rendered = render(linked);
        QCOMPARE(rendered.plain, text);
        QCOMPARE(rendered.links, links);
        QVERIFY(!linked.html.contains("<img"));
        QVERIFY(!linked.html.contains("<b>"));
    }

    // A text longer than the bound shows its beginning and an ellipsis, with
    // the links of that beginning only, and never half a surrogate pair.
    void longTextsShowTheirBeginning_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("links");
        const qsizetype bound = LinkedText::kShownLength;
        const QString head = "see a.com ";
        // Fills up to the bound exactly: the head takes 10 UTF-16 units and the filler the
        // remaining bound - 10.
        const QString filler = QString(bound - head.size(), QLatin1Char('x'));
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
        QTest::newRow("at the bound") << head + filler << head + filler << 1;
        // The text runs 6 units past the bound. The cut takes off " b.org" and its link, so one
        // link is left and the shown text is the bound plus the ellipsis.
        QTest::newRow("past the bound") << head + filler + " b.org" << head + filler + QChar(0x2026) << 1;
        // The emoji takes two UTF-16 units, at bound - 1 and bound. Cutting at the bound would
        // leave its first half, so the whole pair goes and bound - 1 units remain before the
        // ellipsis.
        QTest::newRow("pair across the bound") << head + filler.left(filler.size() - 1) + emoji + "y"
                                               << head + filler.left(filler.size() - 1) + QChar(0x2026) << 1;
    }

    void longTextsShowTheirBeginning()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QFETCH(int, links);
        const LinkedText linked = LinkedText::build(text, Qt::white);
        const Rendered rendered = render(linked);
        QCOMPARE(rendered.plain, shown);
        QCOMPARE(rendered.links.size(), links);
        QCOMPARE(linked.shortened, shown != text);
        // The cached form has to agree with a fresh build in the shortened flag too, not just in
        // the HTML.
        const LinkedText again = LinkedText::cached(text, Qt::white);
        QCOMPARE(again.html, linked.html);
        QCOMPARE(again.shortened, linked.shortened);
    }

    // In the real window the menu's Select All then Copy copies the whole of
    // a shortened text, and a part of it as selected.
    void copyingAShortenedText()
    {
        AppUnderTest shell;
        QVERIFY(shell.load());
        // The text is 10 units longer than the bound, so " end" is not on screen. Finding it on
        // the clipboard proves that copying goes back to the full text.
        const QString text = "start " + QString(LinkedText::kShownLength, QLatin1Char('z')) + " end";
        // Declared after the shell so that it is destroyed first, while the application it was
        // created in still exists.
        std::unique_ptr<QQuickItem> item(PageHarness::createItem(
            *shell.app, "widgets/MessageClickableText.qml", { { "plainText", text }, { "width", 400 } }));
        QVERIFY(item);
        QTRY_VERIFY(item->height() > 0);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
        // Opens the menu with a right click near the start of the text, picks a row and waits
        // until the menu is hidden, as the next right click would otherwise meet an open menu. The
        // selection has to survive that second click.
        const auto choose = [&](const char *row) {
            QTest::mouseClick(
                shell.window(), Qt::RightButton, Qt::NoModifier, item->mapToScene(QPointF(20, 8)).toPoint());
            QTRY_VERIFY_WITH_TIMEOUT(QuickItems::canClick(shell.window(), row), 10000);
            QVERIFY(QuickItems::click(shell.window(), row));
            QTRY_VERIFY_WITH_TIMEOUT(
                !QuickItems::find(shell.window(), "clickableTextMenu")->property("visible").toBool(), 10000);
        };
        choose("clickableTextSelectAll");
        choose("clickableTextCopy");
        QCOMPARE(QGuiApplication::clipboard()->text(), text);

        // Selects positions 0 up to but not including 5, the word "start". A partial selection
        // must not be widened to the full text.
        QMetaObject::invokeMethod(item.get(), "select", Q_ARG(int, 0), Q_ARG(int, 5));
        choose("clickableTextCopy");
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("start"));
    }

    void anchorsAreOnlyIndexes_data()
    {
        QTest::addColumn<QString>("anchor");
        QTest::addColumn<QString>("address");
        QTest::newRow("first") << "0"
                               << "https://a.com";
        QTest::newRow("second") << "1"
                                << "https://b.org";
        QTest::newRow("past the end") << "2"
                                      << "";
        QTest::newRow("negative") << "-1"
                                  << "";
        // A lenient number parser would read "01" as 1 and open the second link; only the exact
        // form of an index counts.
        QTest::newRow("padded") << "01"
                                << "";
        // Even the address of an existing link is refused, so markup cannot name its own target.
        QTest::newRow("an address") << "https://a.com"
                                    << "";
        QTest::newRow("empty") << ""
                               << "";
    }

    void anchorsAreOnlyIndexes()
    {
        QFETCH(QString, anchor);
        QFETCH(QString, address);
        FakeUrlLauncher launcher;
        ClickableText text(launcher);
        text.setText("a.com b.org");
        QCOMPARE(text.addressOf(anchor), address);
        // Waiting for the task first makes the check below meaningful: a refused anchor must leave
        // the launcher untouched.
        QCoro::waitFor(text.open(anchor));
        QCOMPARE(launcher.launched, address.isEmpty() ? QStringList {} : QStringList { address });
    }

    void linkColour()
    {
        const LinkedText white = LinkedText::build("a.com", Qt::white);
        QTextDocument document;
        document.setHtml(white.html);
        // The text is nothing but the link, so the first fragment of the first block is the link
        // itself.
        const QTextCharFormat format = document.begin().begin().fragment().charFormat();
        QVERIFY(format.isAnchor());
        QCOMPARE(format.foreground().color(), QColor(Qt::white));
        QVERIFY(format.fontUnderline());
        QCOMPARE(format.fontWeight(), int(QFont::Medium));
    }

    // In the real window: a click on a link written with and without a scheme
    // opens its address, and markup from another device loads nothing.
    void clicksInTheWindow_data()
    {
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("opened");
        QTest::newRow("with scheme") << "https://palimo.app/a?b=1"
                                     << "https://palimo.app/a?b=1";
        QTest::newRow("without scheme") << "palimo.app/docs"
                                        << "https://palimo.app/docs";
    }

    void clicksInTheWindow()
    {
        QFETCH(QString, written);
        QFETCH(QString, opened);
        FakeUrlLauncher launcher;
        ClickableText::setWindowLauncher(&launcher);
        AppUnderTest shell;
        QVERIFY(shell.load());
        std::unique_ptr<QQuickItem> item(PageHarness::createItem(*shell.app, "widgets/MessageClickableText.qml",
            { { "plainText", "open " + written + " now" }, { "width", 400 } }));
        QVERIFY(item);
        QTRY_VERIFY(item->height() > 0);
        QRectF box;
        // "open " takes positions 0 to 4, so position 7 is the third character of the link in both
        // rows. Asking the item for its rectangle keeps the click independent of font and size.
        QMetaObject::invokeMethod(item.get(), "positionToRectangle", Q_RETURN_ARG(QRectF, box), Q_ARG(int, 7));
        const QPointF at = item->mapToScene(box.center());
        QTest::mouseClick(shell.window(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
        // Comparing the whole list also catches a click that opens the link twice.
        QTRY_COMPARE_WITH_TIMEOUT(launcher.launched, QStringList { opened }, 10000);
    }

    void markupLoadsNothing()
    {
        DevBackend backend;
        QVERIFY(backend.start());
        AppUnderTest shell;
        QVERIFY(shell.load());
        // The image address points at the running backend, so an attempt to load it would appear
        // among its requests.
        const QString markup = QStringLiteral("<img src=http://127.0.0.1:%1/x.png><b>x</b>").arg(backend.port());
        std::unique_ptr<QQuickItem> item(PageHarness::createItem(
            *shell.app, "widgets/MessageClickableText.qml", { { "plainText", markup }, { "width", 400 } }));
        QVERIFY(item);
        QTRY_VERIFY(item->height() > 0);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
        // No image may be fetched; one that a laid-out text asked for would have
        // reached the backend within the window, which is the subject.
        QTest::qWait(500);
        QString shown;
        // getText returns the text without formatting. If the tags had been taken as markup, they
        // would be missing from it.
        QMetaObject::invokeMethod(item.get(), "getText", Q_RETURN_ARG(QString, shown), Q_ARG(int, 0),
            Q_ARG(int, item->property("length").toInt()));
        QCOMPARE(shown, markup);
        QCOMPARE(backend.requests("/x.png").size(), 0);
    }
};

// Unlike the guiless main, this creates a GUI application, which the windows, the clipboard and
// the fonts need.
QTEST_MAIN(TestClickableText)
#include "tst_clickable_text.moc"
