/*
 * Drives the two page states directly, with no window: tests feed in typed or scanned text and
 * read back the codes that reached the join, the notices and the close signals. A scripted
 * coroutine takes the place of the group join. Unless held, it finishes inside the call that
 * started it, so results can be compared on the next line. A held join, and the join page's pause
 * before closing, need the event loop and are waited for.
 */
#include "config/delay_scale.h"
#include "l10n/l10n.h"
#include "screens/join_codes.h"
#include "screens/join_group_state.h"
#include "screens/qr_scan_state.h"
#include "support/event_order.h"
#include "theme/app_theme.h"

#include <QCoroTimer>
#include <QtTest>

#include <stdexcept>

// The rules and states of the two join pages with a scripted join: which
// typed and scanned texts each page accepts, one join at a time, the notices
// of the outcome and when the page closes.
class TestJoinPages : public QObject
{
    Q_OBJECT

    static constexpr int kWaitMs = 20000;

    // A join that records its codes and answers when released (at once unless held).
    struct ScriptedJoin
    {
        QStringList codes;
        bool hold = false;
        bool result = true;
        QString errorText;
        QString throwText;
        int running = 0; // joins still held; each reads this object until it ends

        // Hands the state two callbacks, one that runs the join and one that gives the error text
        // when asked. Both capture this object by pointer, so it must outlive the joins still
        // running. Result and throwText are read when a join ends.
        GroupJoin join()
        {
            return { [this](QString code) -> QCoro::Task<bool> {
                        // Recorded before the hold, so a test can see which code started a join
                        // that has not ended yet.
                        codes.append(code);
                        ++running;
                        while (hold)
                            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
                        // Counted down before the throw, so that a join ending in an exception
                        // also brings the count back to 0.
                        --running;
                        if (!throwText.isEmpty())
                            throw std::runtime_error(throwText.toStdString());
                        co_return result;
                    },
                [this] { return errorText; } };
        }
        // Lowers the flag and nothing more: a held join notices at its next 5 ms check, so the
        // test has to run the event loop before the outcome shows.
        void release() { hold = false; }
    };

    // Members are destroyed in reverse order, so the notices and the join declared first are still
    // there while the state goes. The spy comes last because it connects to a state that must
    // already be constructed.
    struct JoinPage
    {
        NoticeCenter notices;
        ScriptedJoin join;
        JoinGroupState state;
        QSignalSpy closes { &state, &JoinGroupState::closeRequested };
        JoinPage()
        {
            state.setNotices(&notices);
            state.setGroupJoin(join.join());
        }
    };

    struct ScanPage
    {
        NoticeCenter notices;
        ScriptedJoin join;
        QrScanState state;
        QSignalSpy closes { &state, &QrScanState::closeRequested };
        ScanPage()
        {
            state.setNotices(&notices);
            state.setGroupJoin(join.join());
        }
    };

    const AppLocalizations &texts() const { return *L10n::instance().texts(); }

private slots:
    // The factor is for delays taken through DelayScale; kWaitMs and the 5 ms check of a held join
    // keep their length.
    void initTestCase() { DelayScale::setFactorForTesting(0.01); }
    void cleanupTestCase() { DelayScale::setFactorForTesting(1.0); }

    // The rows mark both ends of the accepted length, counted after trimming: 3 characters are
    // refused, 4 ("  ab12 " becomes "AB12") and 20 are sent, 21 are refused. Blanks alone count as
    // no input and get a different notice from a wrong length.
    void typedCodesOnTheJoinPage_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent"); // empty: nothing sent
        QTest::addColumn<QString>("notice");
        QTest::newRow("empty") << "   "
                               << "" << texts().pleaseEnterInviteCode();
        QTest::newRow("three characters") << "ab1"
                                          << "" << texts().inviteCodeLengthError();
        QTest::newRow("trimmed and in capitals") << "  ab12 "
                                                 << "AB12"
                                                 << "";
        QTest::newRow("twenty characters") << QString(20, 'k') << QString(20, 'K') << "";
        QTest::newRow("twenty-one characters") << QString(21, 'k') << "" << texts().inviteCodeLengthError();
    }
    void typedCodesOnTheJoinPage()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        QFETCH(QString, notice);
        JoinPage page;
        page.join.result = false;
        page.state.submitTypedCode(typed);
        QCOMPARE(page.join.codes, sent.isEmpty() ? QStringList() : QStringList { sent });
        // An empty notice in a row means unchecked, not silent: the rows that do send a code get
        // the refusal's own notice here.
        if (!notice.isEmpty()) {
            QCOMPARE(page.notices.text(), notice);
            QCOMPARE(page.notices.color(), AppTheme::noticeGrey());
        }
    }

    void theJoinPageOpensInCodeInput()
    {
        JoinPage page;
        QVERIFY(!page.state.scanMode());
        QVERIFY(!page.state.joining());
        QVERIFY(!page.notices.showing());
    }

    // An empty text and an empty capture start no join. Of two texts in one capture, the first
    // reaches the join with its blanks intact and the second is dropped. Typed codes, in contrast,
    // are trimmed and put in capitals.
    void theJoinPageHandsTheScannedTextOnUnchanged()
    {
        JoinPage page;
        page.join.result = false;
        page.state.switchMode();
        page.state.scannerStarted();
        page.state.codesDetected({ "" });
        page.state.codesDetected({});
        QVERIFY(page.join.codes.isEmpty());
        page.state.codesDetected({ " {\"joinCode\":\"ABCD1234\"} ", "SECOND" });
        QCOMPARE(page.join.codes, QStringList { " {\"joinCode\":\"ABCD1234\"} " });
    }

    // While the first join is held, neither a second typed code nor a scanned one reaches the
    // join. The single close at the end comes from the first.
    void oneJoinAtATimeOnTheJoinPage()
    {
        JoinPage page;
        page.join.hold = true;
        page.state.submitTypedCode("ABCD");
        QVERIFY(page.state.joining());
        page.state.submitTypedCode("EFGH");
        page.state.switchMode();
        page.state.scannerStarted();
        page.state.codesDetected({ "IJKL" });
        QCOMPARE(page.join.codes, QStringList { "ABCD" });
        page.join.release();
        QTRY_COMPARE_WITH_TIMEOUT(page.closes.size(), 1, kWaitMs);
    }

    void aJoinThatSucceedsClosesThePageAfterItsNotice()
    {
        JoinPage page;
        QStringList shown; // text, icon and whether the page had closed, per notice
        // The showing() test leaves out changes to no notice. The third entry is the count of
        // closes so far, so "0" proves the notice came before the close, and exactly three entries
        // prove there was one notice.
        connect(&page.notices, &NoticeCenter::currentChanged, this, [&] {
            if (page.notices.showing())
                shown << page.notices.text() << page.notices.icon() << QString::number(page.closes.size());
        });
        page.state.submitTypedCode("abcd1234");
        QTRY_COMPARE_WITH_TIMEOUT(page.closes.size(), 1, kWaitMs);
        QCOMPARE(shown, (QStringList { texts().joinGroupSuccessExclamation(), "checkCircle", "0" }));
    }

    void aRefusedJoinLeavesTheJoinPageOpen_data()
    {
        QTest::addColumn<QString>("holderError");
        QTest::addColumn<QString>("notice");
        QTest::newRow("the holder's text") << "加入码无效"
                                           << "加入码无效";
        QTest::newRow("no text") << "" << texts().joinGroupFailedGeneric();
    }
    void aRefusedJoinLeavesTheJoinPageOpen()
    {
        QFETCH(QString, holderError);
        QFETCH(QString, notice);
        JoinPage page;
        page.join.result = false;
        page.join.errorText = holderError;
        page.state.switchMode();
        page.state.scannerStarted();
        // Entering scan mode has put up the camera warning. It is cleared so that the notice read
        // below is the one of the refusal.
        page.notices.dismiss();
        page.state.codesDetected({ "ABCD1234" });
        QCOMPARE(page.notices.text(), notice);
        QCOMPARE(page.notices.color(), AppTheme::errorRed());
        QCOMPARE(page.notices.icon(), "error");
        QVERIFY(!page.state.joining());
        QVERIFY(page.state.scanMode());
        // Past the pause after which a join that went through closes the page.
        EventOrder::waitPastTimers(DelayScale::scaled(JoinGroupState::kCloseDelay));
        QCOMPARE(page.closes.size(), 0);
    }

    void aJoinThatThrowsShowsOperationFailed()
    {
        JoinPage page;
        page.join.throwText = "boom";
        page.state.submitTypedCode("ABCD");
        QCOMPARE(page.notices.text(), texts().operationFailed("boom"));
        QVERIFY(!page.state.joining());
        QCOMPARE(page.closes.size(), 0);
    }

    // The notices and the join stand outside the page here, since both must survive it: the state
    // is destroyed with its join still held, and the join then goes on reading the script.
    void aJoinPageClosedDuringTheJoinShowsNothing()
    {
        NoticeCenter window;
        ScriptedJoin join;
        join.hold = true;
        auto state = std::make_unique<JoinGroupState>();
        state->setNotices(&window);
        state->setGroupJoin(join.join());
        state->submitTypedCode("ABCD");
        state.reset(); // the user closes the page
        join.release();
        // The join ends after the page has gone; whatever it would show comes then.
        QTRY_COMPARE_WITH_TIMEOUT(join.running, 0, kWaitMs);
        EventOrder::waitPastTimers(DelayScale::scaled(JoinGroupState::kCloseDelay));
        QVERIFY(!window.showing());
        QCOMPARE(window.pendingCount(), 0);
    }

    // A failure before scannerStarted counts as a camera that never came up: the page falls back
    // to code input but keeps the error text, which the next switch to scan mode clears.
    void enteringScanModeWarnsAndAFailedCameraReturnsToCodeInput()
    {
        JoinPage page;
        page.state.switchMode();
        QVERIFY(page.state.scanMode());
        QCOMPARE(page.notices.text(), texts().desktopCameraUnstableTip());
        QCOMPARE(page.notices.color(), AppTheme::warningOrange());
        page.notices.dismiss();

        page.state.scannerFailed("no camera found");
        QVERIFY(!page.state.scanMode());
        QCOMPARE(page.state.cameraError(), "Camera initialization failed: no camera found");
        QCOMPARE(page.notices.text(), texts().cameraUnavailableSwitchedToInput());
        QCOMPARE(page.notices.color(), AppTheme::warningOrange());

        // The next switch tries again, with the warning again.
        page.notices.dismiss();
        page.state.switchMode();
        QVERIFY(page.state.scanMode());
        QVERIFY(page.state.cameraError().isEmpty());
        QCOMPARE(page.notices.text(), texts().desktopCameraUnstableTip());
    }

    // With scannerStarted called first, a failure leaves the page in scan mode with its error set;
    // going back to input clears it.
    void aCameraLostWhileScanningShowsTheUnavailablePanel()
    {
        JoinPage page;
        page.state.switchMode();
        page.state.scannerStarted();
        QVERIFY(page.state.scannerReady());
        page.state.scannerFailed("device unplugged");
        QVERIFY(page.state.scanMode());
        QVERIFY(!page.state.scannerReady());
        QVERIFY(!page.state.cameraError().isEmpty());
        page.state.switchToInput();
        QVERIFY(!page.state.scanMode());
        QVERIFY(page.state.cameraError().isEmpty());
    }

    // Accepted codes have 8 characters after trimming, either bare or as the joinCode of a JSON
    // payload, and the first acceptable text of a capture wins. {"ab":1} is itself 8 characters
    // long, so its row shows that such an object is not taken as a bare code.
    void theScanPageRule_data()
    {
        QTest::addColumn<QStringList>("capture");
        QTest::addColumn<QString>("code"); // empty: ignored
        const QString payload = R"({"type":"palimo_group_join","joinCode":"%1","groupId":"g1"})";
        QTest::newRow("payload") << QStringList { payload.arg("ABCD1234") } << "ABCD1234";
        QTest::newRow("payload, 7 characters") << QStringList { payload.arg("ABCD123") } << "";
        QTest::newRow("payload, 9 characters") << QStringList { payload.arg("ABCD12345") } << "";
        QTest::newRow("numeric join code")
            << QStringList { R"({"type":"palimo_group_join","joinCode":12345678})" } << "12345678";
        QTest::newRow("another kind of 8 characters") << QStringList { R"({"ab":1})" } << "";
        QTest::newRow("no join code") << QStringList { R"({"type":"palimo_group_join"})" } << "";
        QTest::newRow("a number") << QStringList { "12345678" } << "12345678";
        QTest::newRow("blanks around") << QStringList { "  ABCD1234 " } << "ABCD1234";
        QTest::newRow("lower case kept") << QStringList { "abcd1234" } << "abcd1234";
        QTest::newRow("second code") << QStringList { "", "too long for a code", "WXYZ9876" } << "WXYZ9876";
        QTest::newRow("nothing acceptable") << QStringList { "1234567", "https://palimo.app" } << "";
    }
    void theScanPageRule()
    {
        QFETCH(QStringList, capture);
        QFETCH(QString, code);
        QCOMPARE(JoinCodes::scanPageCode(capture).value_or(QString()), code);
    }

    // Blanks are trimmed before the length is checked, so 12 typed characters can give a code of
    // 8. Case is kept, where the join page would turn abcd1234 into capitals.
    void theScanPageManualCode_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent");
        QTest::newRow("7 characters") << "ABCD123"
                                      << "";
        QTest::newRow("9 characters") << "ABCD12345"
                                      << "";
        QTest::newRow("8 with blanks around") << "  ABCD1234  "
                                              << "ABCD1234";
        QTest::newRow("lower case") << "abcd1234"
                                    << "abcd1234";
    }
    void theScanPageManualCode()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        ScanPage page;
        QCOMPARE(page.state.submitManualCode(typed), !sent.isEmpty());
        QCOMPARE(page.join.codes, sent.isEmpty() ? QStringList() : QStringList { sent });
    }

    // Unlike the join page, this page also closes on a refusal and on an exception. In the thrown
    // row the result false is never returned, because the join throws first.
    void everyJoinClosesTheScanPageWithItsNotice_data()
    {
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("holderError");
        QTest::addColumn<QString>("throwText");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QColor>("color");
        QTest::newRow("joined") << true << ""
                                << "" << texts().joinGroupSuccess() << AppTheme::successGreen();
        QTest::newRow("refused") << false << "加入码无效"
                                 << ""
                                 << "加入码无效" << AppTheme::alertRed();
        QTest::newRow("refused, no text") << false << ""
                                          << "" << texts().joinGroupFailed() << AppTheme::alertRed();
        QTest::newRow("thrown") << false << ""
                                << "offline" << texts().joinFailed() + ": offline" << AppTheme::alertRed();
    }
    void everyJoinClosesTheScanPageWithItsNotice()
    {
        QFETCH(bool, result);
        QFETCH(QString, holderError);
        QFETCH(QString, throwText);
        QFETCH(QString, notice);
        QFETCH(QColor, color);
        ScanPage page;
        page.join.result = result;
        page.join.errorText = holderError;
        page.join.throwText = throwText;
        // A start value that no row expects, so a close signal that never came can't pass for a
        // close with no notice showing.
        QString noticeAtClose = "none";
        connect(&page.state, &QrScanState::closeRequested, this,
            [&] { noticeAtClose = page.notices.showing() ? page.notices.text() : QString(); });
        page.state.codesDetected({ "ABCD1234" });
        QCOMPARE(page.closes.size(), 1);
        QCOMPARE(noticeAtClose, QString()); // the page closes first
        QCOMPARE(page.notices.text(), notice);
        QCOMPARE(page.notices.color(), color);
        QVERIFY(!page.state.joining());
    }

    // submitManualCode answers true even while a join runs, so true means an acceptable code and
    // not a started join. The recorded codes show that both later ones were dropped.
    void oneJoinAtATimeOnTheScanPage()
    {
        ScanPage page;
        page.join.hold = true;
        page.state.codesDetected({ "ABCD1234" });
        QVERIFY(page.state.joining());
        page.state.codesDetected({ "EFGH5678" });
        QVERIFY(page.state.submitManualCode("IJKL9012")); // the dialog closes; the join is ignored
        QCOMPARE(page.join.codes, QStringList { "ABCD1234" });
        page.join.release();
        QTRY_COMPARE_WITH_TIMEOUT(page.closes.size(), 1, kWaitMs);
    }
};

// Runs the tests on a QCoreApplication, which gives the timers their event loop without a display.
// The moc include is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestJoinPages)
#include "tst_join_pages.moc"
