/*
 * Runs the share status page's state against scripted senders and a recording channel, first by
 * itself and then as a page on a real window, and also checks the dialog that asks before a link's
 * text is sent. Each state is built with a runner, a function that returns the sender's coroutine.
 * The coroutine's reports and its result become the title, the detail and the success flag. After
 * the end the state calls finishShare on the channel, and signals finished only if that call
 * succeeds. All tests share one channel, which is cleared before each run.
 */
#include "config/delay_scale.h"
#include "l10n/l10n.h"
#include "platform/share_channel.h"
#include "screens/share_status_screen_state.h"
#include "storage/session_token_store.h"
#include "support/app_under_test.h"
#include "support/console_capture.h"
#include "support/event_order.h"
#include "support/fake_secret_store.h"
#include "support/quick_items.h"
#include "utils/task_timeout.h"
#include "widgets/share_link_confirmation.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QPointer>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;

namespace {
// Stands in for the native side. It logs each method name in call order and answers with a null
// value and whatever error the test has set; an empty error means success.
class RecordingShareChannel final : public ShareChannel
{
public:
    QStringList calls;
    QString error;

    QCoro::Task<Reply> invokeMethod(QString method) override
    {
        calls.append(method);
        co_return Reply { {}, error };
    }
};

// A report of the sender: its words and, where they end the run, its outcome.
struct Report
{
    QString title;
    QString detail;
    std::optional<ShareOutcome> end = std::nullopt;
};
using Reports = QList<Report>;

// A sender that makes the given reports and returns the given result. The
// coroutines take everything by value: the runner that calls them may go first.
QCoro::Task<ShareOutcome> reportAndReturn(Reports reports, ShareOutcome result, ShareProgress progress)
{
    // The reports are a by-value parameter, so they live in the coroutine's frame and the loop's
    // reference stays valid across each suspension.
    for (const Report &report : reports) {
        // Sleeping before each report gives control back to the event loop, so reports arrive one
        // by one after the runner has returned its task. With no reports nothing suspends and the
        // result is ready at once.
        co_await QCoro::sleepFor(1ms);
        if (report.end)
            progress.end(report.title, report.detail, *report.end);
        else
            progress(report.title, report.detail);
    }
    // The result is returned even when a report has already ended the run, so a test can make the
    // two disagree and see which one counts.
    co_return result;
}

// The returned lambda is not itself a coroutine: it copies its captures into the parameters of
// reportAndReturn. Were it one, its captures would be read through the lambda object, which may be
// destroyed while the coroutine sleeps.
ShareStatusScreenState::Runner scripted(Reports reports, ShareOutcome result)
{
    return [reports, result](ShareProgress progress, std::stop_token) {
        return reportAndReturn(reports, result, std::move(progress));
    };
}

// As the sender does: reports that it verifies the device, waits for the
// session's token unless it is stopped, and sends only once it has the token.
QCoro::Task<ShareOutcome> sendOnceRead(
    SessionTokenStore *tokens, std::shared_ptr<int> sent, ShareProgress progress, std::stop_token stop)
{
    progress("Verifying user identity...", "Checking login status");
    // Yields false when the stop request comes before the token has been read. The run then fails
    // without touching the count, which is how the given-up case proves that nothing was sent.
    const bool read = co_await awaitUnlessStopped(tokens->untilRead(), std::move(stop));
    if (!read)
        co_return ShareOutcome::Failed;
    // The count is shared with the test, so it can be read after the page and its state are gone.
    ++*sent;
    progress.end("✅ Text sent successfully!", "Content sent to group", ShareOutcome::Sent);
    co_return ShareOutcome::Sent;
}

// Reports success once released.
QCoro::Task<ShareOutcome> afterRelease(
    std::shared_ptr<bool> release, std::shared_ptr<bool> reported, ShareProgress progress)
{
    // The test sets the flag on this same thread, so polling between sleeps needs no lock.
    while (!*release)
        co_await QCoro::sleepFor(5ms);
    // In the test the page is already gone here, so this call must cope with a state that no
    // longer exists. The flag is set only afterwards, which tells the test that the late report
    // has been made.
    progress.end("✅ Text sent successfully!", "Content sent to group", ShareOutcome::Sent);
    *reported = true;
    co_return ShareOutcome::Sent;
}
} // namespace

// These stand outside the unnamed namespace because the macro specialises a Qt template and must
// be used at global scope. Test data columns need them; the list type Reports is then covered
// through its element type.
Q_DECLARE_METATYPE(Report)
Q_DECLARE_METATYPE(ShareOutcome)

// The share status page: its texts while the sender reports, the outcome, the
// close 5 s after the end, and a page that goes before the end.
class TestShareStatusScreen : public QObject
{
    Q_OBJECT

    RecordingShareChannel m_channel;

private slots:
    void initTestCase()
    {
        // Shortens the page's delays to a hundredth: the 5 s before it closes become 50 ms.
        DelayScale::setFactorForTesting(0.01);
        MyApp::prepareApplication();
        // The tests compare literal English texts, so the language must not depend on the machine.
        L10n::instance().setLocale(AppLocale(QStringLiteral("en")));
    }

    void init()
    {
        // Qt Test calls init() before each data row too. A call left from an earlier row would
        // break the checks for exactly one finishShare, and a leftover error would keep later
        // pages open.
        m_channel.calls.clear();
        m_channel.error.clear();
    }

    // The end comes as a value: a report that carries an outcome ends the run
    // in its own words; else the result does, in the page's words. Words
    // alone end nothing.
    void outcome_data()
    {
        QTest::addColumn<Reports>("reports");
        QTest::addColumn<ShareOutcome>("result");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<bool>("success");
        const Reports waiting { { "Waiting for server processing...", "Ensuring file is completely uploaded" } };
        QTest::newRow("a report ends it, sent") << Reports { { "Sending message...", "Uploading text content" },
            { "✅ Text sent successfully!", "Content sent to group", ShareOutcome::Sent } }
                                                << ShareOutcome::Sent << "✅ Text sent successfully!"
                                                << "Content sent to group" << true;
        QTest::newRow("a report ends it, partly sent")
            << Reports { { "⚠️ Partly", "1/2", ShareOutcome::PartlySent } } << ShareOutcome::PartlySent
            << "⚠️ Partly"
            << "1/2" << false;
        QTest::newRow("a report ends it, failed")
            << Reports { { "❌ Nothing", "0/2", ShareOutcome::Failed } } << ShareOutcome::Failed << "❌ Nothing"
            << "0/2" << false;
        // The result contradicts the report on purpose: the run ended as sent, so the Failed that
        // follows must change neither words nor success.
        QTest::newRow("a report ends it before the result") << (waiting
            + Reports { { "✅ All files sent successfully!", "Sent 3 files to current group", ShareOutcome::Sent } })
                                                            << ShareOutcome::Failed << "✅ All files sent successfully!"
                                                            << "Sent 3 files to current group" << true;
        QTest::newRow("the result ends it, sent") << Reports { { "✅ File sent successfully!", "a.pdf sent to group" } }
                                                  << ShareOutcome::Sent << "Share Successful"
                                                  << "Content has been sent to the current group" << true;
        // A partly sent result gets the same words as a failed one; the sender's own "2/3" report
        // is replaced because it carried no outcome.
        QTest::newRow("the result ends it, partly sent")
            << (waiting + Reports { { "⚠️ Some files sent successfully", "Success: 2/3 files" } })
            << ShareOutcome::PartlySent << "Share Failed"
            << "Please try again later" << false;
        QTest::newRow("the result ends it, failed")
            << Reports { { "❌ No share content detected", "Please try sharing again" } } << ShareOutcome::Failed
            << "Share Failed"
            << "Please try again later" << false;
        QTest::newRow("words alone end nothing")
            << Reports { { "✅ All files sent successfully!", "Sent 3 files to current group" } } << ShareOutcome::Failed
            << "Share Failed"
            << "Please try again later" << false;
    }

    void outcome()
    {
        QFETCH(Reports, reports);
        QFETCH(ShareOutcome, result);
        QFETCH(QString, title);
        QFETCH(QString, detail);
        QFETCH(bool, success);
        ShareStatusScreenState state(scripted(reports, result), m_channel);
        // Before start() the page already shows its opening texts, so it is not blank while the
        // sender prepares.
        QCOMPARE(state.statusTitle(), L10n::instance().texts()->processingShare());
        QCOMPARE(state.statusDetail(), L10n::instance().texts()->shareProcessingStarted());
        int finished = 0;
        connect(&state, &ShareStatusScreenState::finished, this, [&] { ++finished; });
        state.start();
        QTRY_VERIFY_WITH_TIMEOUT(state.isCompleted(), 10000);
        QCOMPARE(state.statusTitle(), title);
        QCOMPARE(state.statusDetail(), detail);
        QCOMPARE(state.isSuccess(), success);
        // Completion and closing are two steps: finished comes only after the scaled delay, so it
        // needs a wait of its own.
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 10000);
        QCOMPARE(m_channel.calls, QStringList({ "finishShare" }));
    }

    void failedFinishKeepsThePage()
    {
        m_channel.error = "no native side";
        ShareStatusScreenState state(scripted({}, ShareOutcome::Sent), m_channel);
        bool finished = false;
        connect(&state, &ShareStatusScreenState::finished, this, [&] { finished = true; });
        // The capture must exist before start(), or the message could be missed.
        ConsoleCapture console;
        state.start();
        // Waiting for this message shows that the close was tried and failed, which gives the
        // check below its meaning; without it, finished might just not have come yet.
        QTRY_VERIFY_WITH_TIMEOUT(console.lines.contains("Failed to close application: no native side"), 10000);
        QVERIFY(!finished);
        QCOMPARE(state.statusTitle(), "Share Successful");
    }

    // A page that goes before the end: later reports and the result change nothing.
    void pageClosedEarly()
    {
        auto release = std::make_shared<bool>(false);
        auto reported = std::make_shared<bool>(false);
        ShareStatusScreenState::Runner runner = [release, reported](ShareProgress progress, std::stop_token) {
            return afterRelease(release, reported, std::move(progress));
        };
        auto state = std::make_unique<ShareStatusScreenState>(runner, m_channel);
        state->start();
        // The runner has reported nothing yet, so this text is the state's own and shows that the
        // run is under way before the page is dropped.
        QTRY_COMPARE_WITH_TIMEOUT(state->statusTitle(), "Preparing to send files...", 10000);
        // The state must go before the release, or the report would reach a live page and test
        // nothing.
        state.reset();
        *release = true;
        QTRY_VERIFY_WITH_TIMEOUT(*reported, 10000);
        // A page that went on would close itself after its scaled 5 s, before this timer.
        EventOrder::waitPastTimers(DelayScale::scaled(5s));
        QVERIFY(m_channel.calls.isEmpty());
    }

    // The page on the real window: the outcome, then it closes itself.
    void pageOnTheWindow()
    {
        AppUnderTest shell;
        QVERIFY(shell.load());
        auto *state = new ShareStatusScreenState(
            scripted(
                { { "✅ Text sent successfully!", "Content sent to group", ShareOutcome::Sent } }, ShareOutcome::Sent),
            m_channel);
        QPointer<QObject> page = shell.app->navigator()->openPopup(
            "screens/ShareStatusScreenSimple.qml", { { "screenState", QVariant::fromValue(state) } });
        QVERIFY(page);
        // Ties the state's life to the page's, so it is deleted when the page closes. The null
        // check above has to come first.
        state->setParent(page);
        QTRY_COMPARE_WITH_TIMEOUT(
            QuickItems::text(shell.window(), "shareStatusTitle"), "✅ Text sent successfully!", 10000);
        QCOMPARE(QuickItems::text(shell.window(), "shareStatusDetail"), "Content sent to group");
        QCOMPARE(QuickItems::find(shell.window(), "shareStatusIcon")->property("name").toString(), "checkCircle");
        QTRY_VERIFY_WITH_TIMEOUT(page.isNull(), 10000);
        QCOMPARE(m_channel.calls, QStringList({ "finishShare" }));
    }

    // While the session's token waits for the keyring, the page says so in
    // the splash's words and offers a retry and a way out. Once the keyring
    // answers the run goes on by itself; the way out ends it unsent and
    // closes the page at once.
    void waitingForTheKeyringOnTheWindow_data()
    {
        QTest::addColumn<bool>("givenUp");
        QTest::newRow("the keyring answers") << false;
        QTest::newRow("given up") << true;
    }

    void waitingForTheKeyringOnTheWindow()
    {
        QFETCH(bool, givenUp);
        AppUnderTest shell;
        FakeSecretStore keyring;
        keyring.secrets.insert("this-installation", "kept-token");
        // Locked before the store is built, so the first read cannot succeed. The secret is filed
        // under the same "this-installation" name that the store is given.
        keyring.mode = FakeSecretStore::Mode::Locked;
        shell.preferences.setString("auth_token_location", "secret_store");
        SessionTokenStore tokens(shell.preferences, &keyring, "this-installation");
        QVERIFY(shell.load());
        auto sent = std::make_shared<int>(0);
        // The state gets the token store besides the runner: the sender only reports that it
        // checks the login, so the keyring wait has to be learned from the store.
        auto *state = new ShareStatusScreenState(
            [&tokens, sent](ShareProgress progress, std::stop_token stop) {
                return sendOnceRead(&tokens, sent, std::move(progress), std::move(stop));
            },
            m_channel, &tokens);
        QPointer<QObject> page = shell.app->navigator()->openPopup(
            "screens/ShareStatusScreenSimple.qml", { { "screenState", QVariant::fromValue(state) } });
        QVERIFY(page);
        state->setParent(page);
        QQuickWindow *window = shell.window();
        window->resize(640, 480);

        QTRY_COMPARE_WITH_TIMEOUT(QuickItems::text(window, "shareStatusTitle"), "Waiting for your keyring", 10000);
        QCOMPARE(QuickItems::text(window, "shareStatusDetail"), L10n::instance().texts()->waitingForKeyringHint());
        QCOMPARE(QuickItems::text(window, "shareKeyringRetryButton"), "Retry");
        QCOMPARE(QuickItems::text(window, "shareGiveUpButton"), "Cancel");
        for (const char *name :
            { "shareStatusIcon", "shareStatusDetail", "shareKeyringRetryButton", "shareGiveUpButton" }) {
            QQuickItem *item = QuickItems::findItem(window, name);
            // Compares in window coordinates. An item that reaches past 640 by 480, or has no size
            // at all, fails, so the buttons must fit a small window.
            QVERIFY2(QRectF(0, 0, 640, 480).contains(item->mapRectToScene(item->boundingRect())), name);
        }
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::canClick(window, "shareKeyringRetryButton"), 10000);
        QVERIFY(QuickItems::click(window, "shareKeyringRetryButton"));
        // The first read came from the run itself and the second from the retry. The keyring is
        // still locked, so the page goes on waiting.
        QTRY_COMPARE_WITH_TIMEOUT(keyring.asked.count("read"), 2, 10000);

        if (givenUp) {
            QTRY_VERIFY_WITH_TIMEOUT(QuickItems::canClick(window, "shareGiveUpButton"), 10000);
            QVERIFY(QuickItems::click(window, "shareGiveUpButton"));
            QTRY_VERIFY_WITH_TIMEOUT(page.isNull(), 10000);
            QCOMPARE(m_channel.calls, QStringList({ "finishShare" }));
            // The keyring answers only after the page has closed. The store still reads the token,
            // and queued calls are run so that a sender wrongly left waiting would get its chance
            // to send before the count is checked.
            keyring.mode = FakeSecretStore::Mode::Answers;
            QTRY_VERIFY_WITH_TIMEOUT(tokens.isRead(), 10000);
            EventOrder::runQueuedCalls();
            QCOMPARE(*sent, 0);
            return;
        }
        keyring.mode = FakeSecretStore::Mode::Answers; // unlocked elsewhere: no click
        QTRY_COMPARE_WITH_TIMEOUT(QuickItems::text(window, "shareStatusTitle"), "✅ Text sent successfully!", 10000);
        QVERIFY(!QuickItems::isShown(QuickItems::findItem(window, "shareKeyringActions")));
        QCOMPARE(*sent, 1);
        QTRY_VERIFY_WITH_TIMEOUT(page.isNull(), 10000);
        QCOMPARE(m_channel.calls, QStringList({ "finishShare" }));
    }

    // A link's text is shown with the group it goes to, and sent only when
    // the user confirms it.
    void linkConfirmationOnTheWindow()
    {
        AppUnderTest shell;
        QVERIFY(shell.load());
        // Empty means no answer yet, which differs from false, the answer of a cancelled dialog.
        std::optional<bool> answer;
        // Takes the answer through a callback rather than waiting for the task, since the test
        // itself has to click the button that completes it.
        QCoro::connect(ShareLinkConfirmation::ask(*shell.app->navigator(), "from a web page", "Office"), this,
            [&](bool send) { answer = send; });
        QTRY_COMPARE_WITH_TIMEOUT(QuickItems::text(shell.window(), "shareLinkText"), "from a web page", 10000);
        QCOMPARE(QuickItems::text(shell.window(), "shareLinkGroup"), "To group: Office");
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(QuickItems::findItem(shell.window(), "shareLinkGroup")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::canClick(shell.window(), "shareLinkConfirm"), 10000);
        QVERIFY(QuickItems::click(shell.window(), "shareLinkConfirm"));
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 10000);
        QVERIFY(*answer);

        // Without the reset the first dialog's answer would satisfy the wait below before the
        // second one is answered.
        answer.reset();
        QCoro::connect(ShareLinkConfirmation::ask(*shell.app->navigator(), "again", QString()), this,
            [&](bool send) { answer = send; });
        QTRY_COMPARE_WITH_TIMEOUT(QuickItems::text(shell.window(), "shareLinkText"), "again", 10000);
        // Waiting until the button can be clicked makes sure the dialog is really up, so a hidden
        // group line is not just a dialog still opening.
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::canClick(shell.window(), "shareLinkCancel"), 10000);
        // No group is current yet: no group line.
        QVERIFY(!QuickItems::isShown(QuickItems::findItem(shell.window(), "shareLinkGroup")));
        QVERIFY(QuickItems::click(shell.window(), "shareLinkCancel"));
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 10000);
        QVERIFY(!*answer);
    }
};

// Unlike a test of plain logic, this one opens windows and clicks in them, so it needs the main
// function that creates a GUI application.
QTEST_MAIN(TestShareStatusScreen)
#include "tst_share_status_screen.moc"
