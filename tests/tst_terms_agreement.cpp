/*
 * Checks the first-run agreement at three levels: the parser of its text format by itself, the
 * state object over a real preferences store, and the dialog and document viewer in a loaded
 * application window. The state cases share one temporary folder, so each gives its store a file
 * name of its own. Loading, saving and animation finish after the call that starts them, so a case
 * either creates its signal spy before the event loop runs or polls with the QTRY macros.
 * Declining is observed through recorded exit codes, which lets the test process go on. Delays are
 * scaled down for the whole run.
 */
#include "config/delay_scale.h"
#include "support/app_under_test.h"
#include "support/console_capture.h"
#include "support/quick_items.h"
#include "widgets/agreement_markup.h"
#include "widgets/terms_agreement_state.h"

#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtTest>

using Kind = AgreementBlock::Kind;
// Lets a QVariant hold the enum, which the typed test column and QFETCH rely on. The macro has to
// stand at namespace scope, outside the test class.
Q_DECLARE_METATYPE(Kind)

// The first-run agreement: its documents, the acceptance and its failure, the
// decline, and the dialog as the home window shows it.
class TestTermsAgreement : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Builds a state over the caller's store, with the application's own documents unless another
    // asset folder is given. Declare the store and the exit list before the result: the callback
    // keeps the bare list pointer, and locals are destroyed in reverse order, so the state goes
    // first. Without a list an exit code is dropped.
    std::unique_ptr<TermsAgreementState> agreement(PreferencesStore &store, const QString &locale,
        QList<int> *exits = nullptr, const QString &assets = QStringLiteral(":/assets"))
    {
        return std::make_unique<TermsAgreementState>(
            store, locale,
            [exits](int code) {
                if (exits)
                    exits->append(code);
            },
            assets);
    }

    // The home window of a device with a session, and the terms dialog on it.
    static bool openHome(AppUnderTest &shell)
    {
        // The session has to be set before load(), so that the window starts out logged in. The
        // result is false if loading fails or no dialog turns up in time; a dialog that is found
        // may still be opening.
        shell.session.loggedIn = true;
        return shell.load()
            && QTest::qWaitFor([&shell] { return QuickItems::find(shell.window(), "termsAgreementDialog"); });
    }

private slots:
    // Qt Test calls this once before the first case, so the factor is in force before a state or a
    // window exists. At 0.01, a scaled delay of 300 ms comes to 3 ms.
    void initTestCase() { DelayScale::setFactorForTesting(0.01); }
    void cleanupTestCase() { DelayScale::setFactorForTesting(1); }

    void markup_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("term");

        QTest::newRow("heading") << "**Scope**" << AgreementBlock::Heading << "Scope"
                                 << "";
        QTest::newRow("indented heading") << "   **Scope**  " << AgreementBlock::Heading << "Scope"
                                          << "";
        // The bullet mark, the stars and the colon all go, and the space at the end is trimmed,
        // leaving "Data" and "what we keep".
        QTest::newRow("term") << "*   **Data**: what we keep " << AgreementBlock::Term << "what we keep"
                              << "Data";
        QTest::newRow("bullet") << "*   one point" << AgreementBlock::Bullet << "one point"
                                << "";
        QTest::newRow("indented bullet") << "    *   one point" << AgreementBlock::Bullet << "one point"
                                         << "";
        // A bullet needs exactly the spacing of the rows above: with two spaces after the star
        // instead of three the line is a paragraph, and its star stays in the text.
        QTest::newRow("two spaces") << "*  not a bullet" << AgreementBlock::Paragraph << "*  not a bullet"
                                    << "";
        QTest::newRow("dash") << "- not a bullet" << AgreementBlock::Paragraph << "- not a bullet"
                              << "";
        QTest::newRow("inner stars") << "a **b** c" << AgreementBlock::Paragraph << "a **b** c"
                                     << "";
        QTest::newRow("empty") << "  " << AgreementBlock::Gap << ""
                               << "";
        // Once the stars are taken off nothing is left to show, so the line counts as a gap and
        // not as an empty heading.
        QTest::newRow("only stars") << "**" << AgreementBlock::Gap << ""
                                    << "";
        QTest::newRow("three stars") << "***" << AgreementBlock::Gap << ""
                                     << "";
        // The same two stars open and end the term, so its name is empty while the description "x"
        // is kept.
        QTest::newRow("colon at once") << "*   **: x" << AgreementBlock::Term << "x"
                                       << "";
    }

    void markup()
    {
        QFETCH(QString, line);
        QFETCH(Kind, kind);
        QFETCH(QString, text);
        QFETCH(QString, term);
        const QList<AgreementBlock> blocks = AgreementMarkup::parse(line);
        // A failed QCOMPARE returns from the function, so the indexing below is not reached with
        // an empty list.
        QCOMPARE(blocks.size(), 1);
        QCOMPARE(blocks[0].kind, kind);
        QCOMPARE(blocks[0].text, text);
        QCOMPARE(blocks[0].term, term);
    }

    void markupEdges()
    {
        // With a second pair of stars and colon in a term line, the line yields no block at all,
        // whereas a blank line still yields a gap.
        QCOMPARE(AgreementMarkup::parse("*   **A**: b **: c").size(), 0);
        // The blank line between the two paragraphs counts as a block of its own: paragraph, gap,
        // paragraph.
        QCOMPARE(AgreementMarkup::parse("one\n\ntwo").size(), 3);

        // The brackets disappear and the words inside are flagged as links. The plain runs keep
        // their spaces and the full stop, so the spans joined in order read as the whole sentence.
        const QList<AgreementSpan> spans = AgreementMarkup::parseLinks("Read [Terms] and [Privacy].");
        QCOMPARE(spans,
            (QList<AgreementSpan> {
                { "Read ", false }, { "Terms", true }, { " and ", false }, { "Privacy", true }, { ".", false } }));
        // Brackets with nothing between them, or in the wrong order, are ordinary characters, and
        // the text is not split at them.
        QCOMPARE(AgreementMarkup::parseLinks("empty [] and ]reversed["),
            (QList<AgreementSpan> { { "empty [] and ]reversed[", false } }));

        // The text's own angle brackets must be escaped while the tags added for the link stay
        // live: the b tag is shown as written, and only "c" is underlined and coloured.
        const QVariantMap paragraph
            = AgreementMarkup::toVariantList(AgreementMarkup::parse("a <b> [c]"), QColor(0xEC445A))[0].toMap();
        QCOMPARE(paragraph["kind"], "paragraph");
        QCOMPARE(paragraph["styledText"], "a &lt;b&gt; <u><font color=\"#ec445a\">c</font></u>");

        // A term item: the term semi-bold in the accent colour, then its description.
        const QVariantMap term = AgreementMarkup::toVariantList(
            AgreementMarkup::parse("*   **Data & you**: what <we> keep"), QColor(0xEC445A))[0]
                                     .toMap();
        QCOMPARE(term["kind"], "term");
        // The colon of the source line is gone and one space parts term and description. Both
        // halves are escaped, each on its own side of the closing tag.
        QCOMPARE(term["richText"],
            "<span style=\"color:#ec445a; font-weight:600\">Data &amp; you</span> what &lt;we&gt; keep");
    }

    void documentsFollowTheSystemLocale_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("language");
        // A Chinese locale gets the Chinese documents whatever its script or region; other
        // languages and an empty locale get the English ones.
        QTest::newRow("zh_CN") << "zh_CN"
                               << "zh";
        QTest::newRow("zh_Hant_TW") << "zh_Hant_TW"
                                    << "zh";
        QTest::newRow("zh") << "zh"
                            << "zh";
        QTest::newRow("en_US") << "en_US"
                               << "en";
        QTest::newRow("ja_JP") << "ja_JP"
                               << "en";
        QTest::newRow("none") << ""
                              << "en";
    }

    void documentsFollowTheSystemLocale()
    {
        QFETCH(QString, locale);
        QFETCH(QString, language);
        PreferencesStore store(m_dir.filePath("documents.sqlite"));
        const auto state = agreement(store, locale);
        QVERIFY(state->termsText().isEmpty()); // loaded in the next turn
        // The texts are still empty here and no event loop has run since construction, so the spy
        // is in place before the signal can come.
        QSignalSpy loaded(state.get(), &TermsAgreementState::textsChanged);
        QVERIFY(loaded.wait());

        QFile terms(":/assets/terms_of_service_" + language + ".txt");
        QFile privacy(":/assets/privacy_policy_" + language + ".txt");
        QVERIFY(terms.open(QIODevice::ReadOnly) && privacy.open(QIODevice::ReadOnly));
        QCOMPARE(state->termsText(), QString::fromUtf8(terms.readAll()));
        QCOMPARE(state->privacyPolicyText(), QString::fromUtf8(privacy.readAll()));
        // Two empty documents would compare equal above; the block count makes sure there is real
        // text and that it splits into blocks.
        QVERIFY(state->termsBlocks().size() > 10);
    }

    void missingDocumentsFallBackToEnglishNotices()
    {
        ConsoleCapture console;
        PreferencesStore store(m_dir.filePath("missing.sqlite"));
        // The folder is never created, so opening the documents fails. The notices are English
        // even though the locale is Chinese.
        const auto state = agreement(store, "zh_CN", nullptr, m_dir.filePath("no-assets"));
        QSignalSpy loaded(state.get(), &TermsAgreementState::textsChanged);
        QVERIFY(loaded.wait());
        QCOMPARE(state->privacyPolicyText(), "Privacy Policy content could not be loaded.");
        QCOMPARE(state->termsText(), "Terms of Service content could not be loaded.");
        // value(0) gives an empty string when nothing was captured, so the check fails instead of
        // reading past the end of the list.
        QVERIFY(console.lines.value(0).startsWith("Error loading agreement texts: "));
    }

    void acceptStoresTheAgreementThenReports()
    {
        PreferencesStore store(m_dir.filePath("accept.sqlite"));
        const auto state = agreement(store, "en");
        QSignalSpy accepted(state.get(), &TermsAgreementState::accepted);

        state->accept(); // not agreed yet
        QVERIFY(!state->saving());
        state->toggleAgreed();
        QVERIFY(state->canAccept());
        state->toggleAgreed();
        QVERIFY(!state->canAccept());
        state->setAgreed(true);

        state->accept();
        QVERIFY(state->saving());
        QVERIFY(!state->canAccept());
        // The value can be read back as soon as accept() returns: storing comes first, and only
        // the report is delayed.
        QCOMPARE(store.getBool("terms_accepted"), std::optional(true));
        QCOMPARE(accepted.size(), 0); // 300 ms later
        QVERIFY(accepted.wait(1000));
        // Saving stays true after success, so the agreement cannot be sent twice; after a failed
        // write it goes back to false.
        QVERIFY(state->saving());
        // A second store opened on the same file shows that the value reached the disk and not
        // just the first store's memory.
        QCOMPARE(PreferencesStore(m_dir.filePath("accept.sqlite")).getBool("terms_accepted"), std::optional(true));
    }

    void aStoreThatCannotWriteLeavesTheAgreementOpen()
    {
        ConsoleCapture console;
        // A file where the store's folder should be: nothing can be written.
        QFile blocker(m_dir.filePath("blocker"));
        // Opening for writing creates the file, which then occupies the name that the store's path
        // needs as a folder.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        PreferencesStore store(m_dir.filePath("blocker/prefs.sqlite"));
        QVERIFY(!store.isPersistent());
        const auto state = agreement(store, "en");
        QSignalSpy failed(state.get(), &TermsAgreementState::saveFailed);
        QSignalSpy accepted(state.get(), &TermsAgreementState::accepted);
        state->setAgreed(true);
        state->accept();
        // The failure is reported within accept() itself, so the count is read without waiting.
        QCOMPARE(failed.size(), 1);
        QVERIFY(!state->saving());
        QVERIFY(state->canAccept());
        // Proving that no report follows takes a wait longer than the delay of a successful
        // accept, which the scale factor keeps short.
        QVERIFY(!accepted.wait(100));
        QVERIFY(console.lines.contains("Error saving agreement status: Failed to save agreement status"));
    }

    void declineExitsWithCodeZero()
    {
        PreferencesStore store(m_dir.filePath("decline.sqlite"));
        QList<int> exits;
        const auto state = agreement(store, "en", &exits);
        state->decline();
        QCOMPARE(exits, QList { 0 });
        // Declining leaves no entry at all, which is different from storing false.
        QVERIFY(!store.containsKey("terms_accepted"));
    }

    // The home window shows the dialog while the terms are not accepted; the
    // box enables Agree, and accepting closes it.
    void dialogOnTheHomeWindow()
    {
        AppUnderTest shell;
        QVERIFY(openHome(shell));
        QQuickWindow *window = shell.window();
        QObject *dialog = QuickItems::find(window, "termsAgreementDialog");
        // A popup is "opened" only when its enter transition has ended; a click made before that
        // could miss its moving target.
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(QuickItems::text(window, "agreementTitle"), "Terms and Privacy Agreement");

        QVERIFY(!QuickItems::findItem(window, "agreeButton")->isEnabled());
        QVERIFY(QuickItems::click(window, "agreeCheckBox"));
        QVERIFY(QuickItems::findItem(window, "agreeButton")->isEnabled());
        QVERIFY(QuickItems::click(window, "agreeCheckBox"));
        QVERIFY(!QuickItems::findItem(window, "agreeButton")->isEnabled());

        // A tap on the row beside the text ticks the box as well.
        QQuickItem *row = QuickItems::findItem(window, "agreementRow");
        // The point lies two pixels inside the row's right edge at half its height, clear of the
        // box. mapToScene turns it into the window coordinates that mouseClick expects.
        QTest::mouseClick(
            window, Qt::LeftButton, {}, row->mapToScene({ row->width() - 2, row->height() / 2 }).toPoint());
        QVERIFY(QuickItems::findItem(window, "agreeCheckBox")->property("checked").toBool());

        QVERIFY(QuickItems::click(window, "agreeButton"));
        QTRY_VERIFY(!QuickItems::find(window, "termsAgreementDialog"));
        QCOMPARE(shell.preferences.getBool("terms_accepted"), std::optional(true));
        QVERIFY(shell.exitCodes.isEmpty());
    }

    void dialogDeclineAndDocumentViewer()
    {
        AppUnderTest shell;
        QVERIFY(openHome(shell));
        QQuickWindow *window = shell.window();
        QTRY_VERIFY(QuickItems::isShown(QuickItems::findItem(window, "agreementText")));

        QQuickItem *text = QuickItems::findItem(window, "agreementText");
        // Invoking the signal by name acts as a followed link without having to know where the
        // link lies in the laid-out text.
        QMetaObject::invokeMethod(text, "linkActivated", Q_ARG(QString, "terms"));
        QTRY_VERIFY(QuickItems::find(window, "agreementDocumentViewer"));
        QObject *viewer = QuickItems::find(window, "agreementDocumentViewer");
        QCOMPARE(viewer->property("title").toString(), "Terms of Service");
        QVERIFY(viewer->property("blocks").toList().size() > 10);
        QTRY_VERIFY(QuickItems::isShown(QuickItems::findItem(window, "closeDocumentButton")));
        QVERIFY(QuickItems::click(window, "closeDocumentButton"));
        QTRY_VERIFY(!QuickItems::find(window, "agreementDocumentViewer"));

        QVERIFY(QuickItems::click(window, "disagreeButton"));
        // The list must hold exactly one zero: the exit is asked for once, during the click.
        QCOMPARE(shell.exitCodes, QList { 0 });
        QVERIFY(!shell.preferences.containsKey("terms_accepted"));
    }

    // A person reads what they agree to: the document scrolls by wheel, by
    // dragging and by keys, and Escape closes it.
    void documentViewerScrollsByWheelDragAndKeys()
    {
        AppUnderTest shell;
        QVERIFY(openHome(shell));
        QQuickWindow *window = shell.window();
        QTRY_VERIFY(QuickItems::isShown(QuickItems::findItem(window, "agreementText")));
        QMetaObject::invokeMethod(
            QuickItems::findItem(window, "agreementText"), "linkActivated", Q_ARG(QString, "privacy"));
        QTRY_VERIFY(QuickItems::isShown(QuickItems::findItem(window, "agreementDocumentScroll")));
        QQuickItem *scroll = QuickItems::findItem(window, "agreementDocumentScroll");
        const auto contentY = [scroll] { return scroll->property("contentY").toReal(); };
        // The largest scroll position: content 2000 high in a view 500 high ends at 1500. Like
        // contentY it is read afresh on each call, so the polling macros see changes.
        const auto bottom = [scroll] { return scroll->property("contentHeight").toReal() - scroll->height(); };
        // Waits until scrolling has stopped. A position noted during movement would be no fair
        // reference for the next key, as the view would go on moving by itself.
        const auto settle
            = [scroll] { return QTest::qWaitFor([scroll] { return !scroll->property("moving").toBool(); }, 10000); };
        // The document is laid out once a frame has been drawn with it.
        QSignalSpy frames(window, &QQuickWindow::frameSwapped);
        window->update();
        QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 1, 10000);
        // This means the content is more than twice as high as the view, which leaves room for
        // Page Down and a further Down.
        QVERIFY(bottom() > scroll->height());
        QCOMPARE(contentY(), 0.0);
        const QPoint middle = scroll->mapToScene(QPointF(scroll->width() / 2, scroll->height() / 2)).toPoint();

        // Keys: End, Home, Page Down, Down, Up.
        QTest::keyClick(window, Qt::Key_End);
        QTRY_COMPARE_WITH_TIMEOUT(contentY(), bottom(), 10000);
        QTest::keyClick(window, Qt::Key_Home);
        QTRY_COMPARE_WITH_TIMEOUT(contentY(), 0.0, 10000);
        QTest::keyClick(window, Qt::Key_PageDown);
        // Half a view is enough to pass, so the page step may keep some lines of overlap.
        QTRY_VERIFY_WITH_TIMEOUT(contentY() >= scroll->height() * 0.5, 10000);
        QVERIFY(settle());
        const qreal afterPage = contentY();
        QTest::keyClick(window, Qt::Key_Down);
        QTRY_VERIFY_WITH_TIMEOUT(contentY() > afterPage, 10000);
        QVERIFY(settle());
        const qreal afterDown = contentY();
        QTest::keyClick(window, Qt::Key_Up);
        QTRY_VERIFY_WITH_TIMEOUT(contentY() < afterDown, 10000);
        QVERIFY(settle());
        QTest::keyClick(window, Qt::Key_PageUp);
        QTRY_COMPARE_WITH_TIMEOUT(contentY(), 0.0, 10000);

        // The wheel, a notch at a time.
        for (int notch = 0; notch < 3; ++notch) {
            // An angle delta of 120 is one notch of a common wheel, and a negative one scrolls
            // towards the end. The event can live on the stack because sendEvent delivers it
            // before returning.
            QWheelEvent wheel(middle, window->mapToGlobal(middle), QPoint(), QPoint(0, -120), Qt::NoButton,
                Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(window, &wheel);
        }
        QTRY_VERIFY_WITH_TIMEOUT(contentY() > 0, 10000);
        QVERIFY(settle());

        // A drag upwards moves the text up.
        QTest::keyClick(window, Qt::Key_Home);
        QTRY_COMPARE_WITH_TIMEOUT(contentY(), 0.0, 10000);
        QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, middle);
        // Ten moves of 15 pixels, 20 ms apart, make a drag of 150 pixels. A single jump would not
        // resemble a hand's movement, and the 50 expected below allows for the distance used up
        // before a drag is recognised.
        for (int step = 1; step <= 10; ++step)
            QTest::mouseMove(window, middle - QPoint(0, step * 15), 20);
        QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, middle - QPoint(0, 150), 20);
        QTRY_VERIFY_WITH_TIMEOUT(contentY() > 50, 10000);

        // Escape closes the viewer and leaves the agreement dialog open.
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!QuickItems::find(window, "agreementDocumentViewer"), 10000);
        QObject *dialog = QuickItems::find(window, "termsAgreementDialog");
        QVERIFY(dialog);
        QVERIFY(dialog->property("modal").toBool());
    }

    void noDialogOnceAccepted()
    {
        AppUnderTest shell;
        shell.session.loggedIn = true;
        // Stored before load(), so the window already finds the agreement accepted when it starts.
        shell.preferences.setBool("terms_accepted", true);
        QVERIFY(shell.load());
        // Reaching the home screen comes first, since a missing dialog on some other page would
        // prove nothing.
        QTRY_COMPARE(shell.topPage(), "homeScreen");
        // The home page's start, which would ask for the terms, follows its
        // first frame and tells nothing here: the window is the subject.
        QTest::qWait(50);
        QVERIFY(!QuickItems::find(shell.window(), "termsAgreementDialog"));
    }
};

// The cases need a GUI application for their windows. The moc output is included below because the
// Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(TestTermsAgreement)
#include "tst_terms_agreement.moc"
