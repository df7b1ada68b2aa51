/*
 * Drives the update dialog in a loaded app window by clicking items found by name, with a fake
 * launcher in place of the desktop's. Each test calls show(), which starts the helper's task,
 * waits until the dialog is open and lets m_showDone tell when the task has ended. Clicks then
 * lead to a retry, a launched link or an error dialog, and the tests read m_retries, the
 * launcher's list and the popups' state. The window is new for each test, while launcher and
 * version service live as long as the test object and are shared.
 */
#include "api/app_version_service.h"
#include "config/delay_scale.h"
#include "support/app_under_test.h"
#include "support/fake_url_launcher.h"
#include "support/quick_items.h"
#include "widgets/force_update_dialog_helper.h"

#include <QCoroTask>
#include <QtTest>

namespace {
// The versions and the note are the values that offeredUpdate() looks for on the dialog, so both
// have to change together.
VersionCheckResult update(bool forced, const QString &link = QStringLiteral("https://palimo.app/download"))
{
    VersionCheckResult result;
    result.needsUpdate = true;
    result.isForceUpdate = forced;
    result.currentVersion = "1.1.0";
    result.latestVersion = "1.2.0";
    result.updateNote = "Faster transfers";
    result.downloadLink = link;
    return result;
}
} // namespace

// The update dialog on the real window: its buttons, what closes it, and the
// update flow with its error dialog.
class TestForceUpdateDialog : public QObject
{
    Q_OBJECT

    FakeUrlLauncher m_launcher;
    // Takes m_launcher in its initializer, so it must stay declared after it: members are
    // initialized in order of declaration.
    AppVersionService m_versions { QUrl("http://127.0.0.1:9/api"), PackageInfo { "1.1.0", "1" }, m_launcher };
    std::unique_ptr<AppUnderTest> m_shell;
    int m_retries = 0;
    // Set when the task of the latest show() ends, not when the dialog starts to close.
    bool m_showDone = false;

    QQuickWindow *window() { return m_shell->window(); }

    // Clears the flag first, so that a second show() in one test cannot pass on the end of the
    // first. Returns false if the dialog is not found or does not finish opening within the wait.
    bool show(const VersionCheckResult &result)
    {
        m_showDone = false;
        QCoro::connect(ForceUpdateDialogHelper::show(
                           *m_shell->app->navigator(), [this] { ++m_retries; }, result, m_versions),
            this, [this] { m_showDone = true; });
        QObject *dialog = QuickItems::find(window(), "forceUpdateDialog");
        return dialog && QTest::qWaitFor([dialog] { return dialog->property("opened").toBool(); });
    }

    bool dialogShown() { return QuickItems::find(window(), "forceUpdateDialog") != nullptr; }
    // Open once its entrance has played; closed once it has left the screen.
    bool popupOpen(const char *name)
    {
        QObject *popup = QuickItems::find(window(), name);
        return popup && popup->property("opened").toBool();
    }
    // Not the opposite of popupOpen(): while a popup fades out, opened is already false and
    // visible still true, so both functions return false. A popup that does not exist counts as
    // closed.
    bool popupClosed(const char *name)
    {
        QObject *popup = QuickItems::find(window(), name);
        return !popup || !popup->property("visible").toBool();
    }

private slots:
    // Runs before every test and every data row. The launcher outlives the window, so its list and
    // its success flag are reset here; session and terms are set before load(), so the app starts
    // with them.
    void init()
    {
        m_launcher.launched.clear();
        m_launcher.launchSucceeds = true;
        m_retries = 0;
        m_shell = std::make_unique<AppUnderTest>();
        m_shell->session.loggedIn = true;
        m_shell->preferences.setBool("terms_accepted", true);
        QVERIFY(m_shell->load());
    }
    void cleanup() { m_shell.reset(); }

    void offeredUpdate()
    {
        QVERIFY(show(update(false)));
        QCOMPARE(QuickItems::text(window(), "updateTitle"), "Update Available");
        QCOMPARE(QuickItems::text(window(), "currentVersionValue"), "1.1.0");
        QCOMPARE(QuickItems::text(window(), "latestVersionValue"), "1.2.0");
        QCOMPARE(QuickItems::text(window(), "updateNote"), "Faster transfers");
        QVERIFY(!QuickItems::isShown(QuickItems::findItem(window(), "forceUpdateWarning")));

        QVERIFY(QuickItems::click(window(), "laterButton"));
        QTRY_VERIFY(m_showDone);
        // Checked without waiting: by the time the task ends, the dialog must already be gone.
        QVERIFY(!dialogShown());
        QCOMPARE(m_retries, 0);
    }

    void backClosesOnlyAnOfferedUpdate()
    {
        QVERIFY(show(update(true)));
        // The key's shortcut acts as the key is sent, and a dialog that starts
        // to close is no longer opened.
        QTest::keyClick(window(), Qt::Key_Escape);
        QVERIFY(popupOpen("forceUpdateDialog"));
        QVERIFY(!m_showDone);
        // A forced update ignores Escape, but its retry button closes it and ends the task.
        QVERIFY(QuickItems::click(window(), "retryButton"));
        QTRY_VERIFY(m_showDone);

        QVERIFY(show(update(false)));
        QTest::keyClick(window(), Qt::Key_Escape);
        QTRY_VERIFY(m_showDone);
        // The one retry comes from the button in the first half; closing with Escape adds none.
        QCOMPARE(m_retries, 1);
    }

    void forcedUpdateHasNoLaterAndStaysAfterOpening()
    {
        QVERIFY(show(update(true)));
        QCOMPARE(QuickItems::text(window(), "updateTitle"), "Force Update Required");
        QVERIFY(!QuickItems::isShown(QuickItems::findItem(window(), "laterButton")));
        QVERIFY(QuickItems::isShown(QuickItems::findItem(window(), "forceUpdateWarning")));

        // A tap outside does nothing.
        QTest::mouseClick(window(), Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(popupOpen("forceUpdateDialog"));

        QVERIFY(QuickItems::click(window(), "updateNowButton"));
        // The launch follows the click asynchronously, so the list is polled until it holds the
        // link.
        QTRY_COMPARE(m_launcher.launched, QStringList { "https://palimo.app/download" });
        QTRY_VERIFY(popupClosed("updateProgressDialog"));
        // Opening the link does not settle a forced update: the dialog stays and the task goes on
        // until retry is clicked.
        QVERIFY(popupOpen("forceUpdateDialog"));
        QVERIFY(popupClosed("updateErrorDialog"));

        QVERIFY(QuickItems::click(window(), "retryButton"));
        QTRY_VERIFY(m_showDone);
        QCOMPARE(m_retries, 1);
    }

    void openedOfferedUpdateCloses()
    {
        QVERIFY(show(update(false)));
        QVERIFY(QuickItems::click(window(), "updateNowButton"));
        // For an offered update, the opened link ends the task with no further click.
        QTRY_VERIFY(m_showDone);
        QCOMPARE(m_launcher.launched.size(), 1);
    }

    // No link, a link that is not a web page, or a launcher that fails: the
    // error dialog lies over the update dialog; its retry runs the flow again.
    void linkThatCannotOpenShowsTheErrorDialog_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("launcherWorks");
        // The launcher would succeed in this row and the next, so the error can only come from the
        // link itself.
        QTest::newRow("empty") << "" << true;
        QTest::newRow("file") << "file:///etc/passwd" << true;
        QTest::newRow("launcher fails") << "https://palimo.app/download" << false;
    }

    void linkThatCannotOpenShowsTheErrorDialog()
    {
        QFETCH(QString, link);
        QFETCH(bool, launcherWorks);
        // Set after init() has run for this row; the next init() restores it.
        m_launcher.launchSucceeds = launcherWorks;

        QVERIFY(show(update(true, link)));
        QVERIFY(QuickItems::click(window(), "updateNowButton"));
        QTRY_VERIFY(popupOpen("updateErrorDialog"));
        QTRY_VERIFY(popupClosed("updateProgressDialog"));
        QVERIFY(popupOpen("forceUpdateDialog"));

        const int attempts = m_launcher.launched.size();
        QVERIFY(QuickItems::click(window(), "errorRetryButton"));
        QTRY_VERIFY(popupOpen("updateErrorDialog"));
        // Only the https link reaches the launcher, whose list also grows when a launch fails, so
        // the retry adds one entry. The other two links are refused before any launch and the
        // count stays.
        QCOMPARE(m_launcher.launched.size(), link.startsWith("https") ? attempts + 1 : attempts);
        QTRY_VERIFY(popupClosed("updateProgressDialog"));
        QVERIFY(QuickItems::click(window(), "errorCancelButton"));
        QTRY_VERIFY(popupClosed("updateErrorDialog"));
        QVERIFY(popupOpen("forceUpdateDialog"));
        // Cancel closes the error dialog alone; the forced update below is still waiting for an
        // answer.
        QVERIFY(!m_showDone);
    }

    void withoutANavigatorNothingShows()
    {
        RootNavigator detached;
        QVERIFY(!detached.isAvailable());
        bool done = false;
        QCoro::connect(ForceUpdateDialogHelper::show(
                           detached, [] {}, update(false), m_versions),
            this, [&done] { done = true; });
        // A plain check without running the event loop: with no navigator the task must end at
        // once, inside the call above.
        QVERIFY(done);
    }
};

QTEST_MAIN(TestForceUpdateDialog)
#include "tst_force_update_dialog.moc"
