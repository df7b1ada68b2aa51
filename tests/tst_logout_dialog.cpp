#include "config/delay_scale.h"
#include "providers/auth_provider.h"
#include "support/app_under_test.h"
#include "support/channel_fixture.h"
#include "support/event_order.h"
#include "support/page_harness.h"
#include "support/quick_items.h"
#include "support/scaled_backend.h"
#include "widgets/connection_status_state.h"
#include "widgets/logout_flow.h"

#include <QtTest>

using namespace std::chrono_literals;

// The log-out from the settings page: the confirmation, the progress, the
// outcomes with their notices and navigation, and the page that goes while
// the flow still has steps to take.
class TestLogoutDialog : public QObject
{
    Q_OBJECT

    ScaledBackend m_backend { 0.01 };
    std::unique_ptr<AppUnderTest> m_shell;

    QQuickWindow *window() const { return m_shell->window(); }
    bool popupOpen(QQuickWindow *in, const char *name) const
    {
        QObject *popup = QuickItems::find(in, name);
        return popup && popup->property("opened").toBool();
    }
    bool popupGone(QQuickWindow *in, const char *name) const
    {
        QObject *popup = QuickItems::find(in, name);
        return !popup || !popup->property("visible").toBool();
    }
    bool noDialogs(QQuickWindow *in) const
    {
        return popupGone(in, "logoutConfirmDialog") && popupGone(in, "logoutProgressDialog")
            && popupGone(in, "forceLogoutDialog");
    }
    // Opens the settings page over the home window and its log-out confirmation.
    bool openConfirmation(MyApp &app)
    {
        QQuickWindow *in = app.window();
        if (!PageHarness::pushPage(app, "screens/SettingsScreen.qml"))
            return false;
        if (!QTest::qWaitFor([in] { return QuickItems::findItem(in, "settingsBackButton") != nullptr; }, 10000))
            return false;
        QObject *navigator = QuickItems::find(in, "rootNavigator");
        if (!QTest::qWaitFor([navigator] { return !navigator->property("busy").toBool(); }, 10000))
            return false;
        return QuickItems::click(in, "logoutButton")
            && QTest::qWaitFor([&] { return popupOpen(in, "logoutConfirmDialog"); }, 10000);
    }
    bool confirm(QQuickWindow *in) { return QuickItems::click(in, "logoutConfirmButton"); }

private slots:
    void initTestCase() { QVERIFY(m_backend.start()); }

    void init()
    {
        DelayScale::setFactorForTesting(0.01);
        m_shell = std::make_unique<AppUnderTest>();
        m_shell->session.loggedIn = true;
        m_shell->session.endSessionOnLogout = true;
        m_shell->preferences.setBool("terms_accepted", true);
        QVERIFY(m_shell->load());
        QTRY_COMPARE(m_shell->topPage(), QString("homeScreen"));
    }
    void cleanup() { m_shell.reset(); }

    void cancelDoesNothing_data()
    {
        QTest::addColumn<bool>("byEscape");
        QTest::newRow("cancel button") << false;
        QTest::newRow("escape") << true;
    }

    void cancelDoesNothing()
    {
        QFETCH(bool, byEscape);
        QVERIFY(openConfirmation(*m_shell->app));
        if (byEscape)
            QTest::keyClick(window(), Qt::Key_Escape);
        else
            QVERIFY(QuickItems::click(window(), "logoutCancelButton"));
        // The flow is idle once its dialogs are gone; a log-out, and its notice,
        // would have been asked for in the same click.
        QTRY_VERIFY(noDialogs(window()));
        QCOMPARE(m_shell->session.logoutCalls, 0);
        QVERIFY(!m_shell->app->notices()->showing());
        QCOMPARE(m_shell->topPage(), QString("settingsScreen"));
    }

    // A tap outside the confirmation does not close it.
    void tapOutsideKeepsTheConfirmation()
    {
        QVERIFY(openConfirmation(*m_shell->app));
        // The click is handled as it is sent, and a popup that starts to close
        // is no longer opened.
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, QPoint(5, window()->height() - 5));
        QVERIFY(popupOpen(window(), "logoutConfirmDialog"));
    }

    void success()
    {
        m_shell->session.holdLogout = true;
        QVERIFY(openConfirmation(*m_shell->app));
        QVERIFY(confirm(window()));
        QTRY_VERIFY(popupOpen(window(), "logoutProgressDialog"));
        QVERIFY(popupGone(window(), "logoutConfirmDialog"));
        QCOMPARE(m_shell->session.logoutCalls, 1);

        m_shell->session.releaseLogout();
        QTRY_VERIFY(popupGone(window(), "logoutProgressDialog"));
        QCOMPARE(m_shell->app->notices()->text(), QString("Logged out successfully"));
        QCOMPARE(m_shell->app->notices()->color(), QColor(0x10, 0xB9, 0x81));
        // The fake session ends without notifying: the login page shows because the flow went there.
        QTRY_COMPARE(m_shell->app->router()->location(), QString("/login"));
        QTRY_COMPARE(m_shell->topPage(), QString("loginScreen"));
    }

    void errorEndsTheFlow()
    {
        m_shell->session.logoutError = "socket closed";
        QVERIFY(openConfirmation(*m_shell->app));
        QVERIFY(confirm(window()));
        QTRY_COMPARE(m_shell->app->notices()->text(), QString("Logout failed: socket closed"));
        QCOMPARE(m_shell->app->notices()->color(), QColor(0xEC, 0x44, 0x5A));
        QTRY_VERIFY(noDialogs(window()));
        // The failure's notice (3 s) ends after the force-log-out dialog's wait (2 s) would.
        QTRY_VERIFY(!m_shell->app->notices()->showing());
        QVERIFY(noDialogs(window()));
        QCOMPARE(m_shell->app->router()->location(), QString("/home"));
    }

    // A reported failure offers the force log-out; retry runs the whole flow again.
    void failureOffersForceLogout()
    {
        m_shell->session.logoutResult = false;
        QVERIFY(openConfirmation(*m_shell->app));
        QVERIFY(confirm(window()));
        QTRY_COMPARE(m_shell->app->notices()->text(), QString("Error logging out"));
        QCOMPARE(m_shell->app->notices()->color(), QColor(0xEC, 0x44, 0x5A));
        QTRY_VERIFY(popupOpen(window(), "forceLogoutDialog"));
        QCOMPARE(m_shell->app->router()->location(), QString("/home"));

        QVERIFY(QuickItems::click(window(), "logoutRetryButton"));
        QTRY_VERIFY(popupOpen(window(), "logoutConfirmDialog"));
        QVERIFY(confirm(window()));
        QTRY_COMPARE(m_shell->session.logoutCalls, 2);
        QTRY_VERIFY(popupOpen(window(), "forceLogoutDialog"));

        QVERIFY(QuickItems::click(window(), "forceLogoutButton"));
        QTRY_COMPARE(m_shell->topPage(), QString("loginScreen"));
        QCOMPARE(m_shell->session.logoutCalls, 2); // nothing else is called
    }

    void pageGoneBeforeTheNextStep_data()
    {
        QTest::addColumn<bool>("logoutResult");
        QTest::addColumn<bool>("whileLoggingOut");
        QTest::newRow("during the wait for the login page") << true << false;
        QTest::newRow("during the wait for the force-log-out dialog") << false << false;
        QTest::newRow("while logging out") << true << true;
    }

    // The page goes: no navigation, no notice after it, and no dialog left behind.
    void pageGoneBeforeTheNextStep()
    {
        QFETCH(bool, logoutResult);
        QFETCH(bool, whileLoggingOut);
        // Long waits, so that the page is surely gone before they end.
        DelayScale::setFactorForTesting(3.0);
        m_shell->session.logoutResult = logoutResult;
        m_shell->session.holdLogout = true;
        QVERIFY(openConfirmation(*m_shell->app));
        QPointer<QQuickItem> page = QuickItems::findItem(window(), "settingsScreen");
        QVERIFY(confirm(window()));
        QTRY_COMPARE(m_shell->session.logoutCalls, 1);
        if (!whileLoggingOut) {
            m_shell->session.releaseLogout();
            QTRY_VERIFY(m_shell->app->notices()->showing());
        }
        m_shell->app->notices()->dismiss();
        PageHarness::popPage(*m_shell->app);
        QTRY_VERIFY_WITH_TIMEOUT(!page, 10000);
        QVERIFY(noDialogs(window()));
        if (whileLoggingOut)
            m_shell->session.releaseLogout();

        // Nothing of the flow may follow the page. Its next step would come after
        // a scaled 1.5 s or 6 s; a timer past that fires after the step would have.
        EventOrder::waitPastTimers(DelayScale::scaled(logoutResult ? 500ms : 2s));
        QCOMPARE(m_shell->app->router()->location(), QString("/home"));
        QCOMPARE(m_shell->topPage(), QString("homeScreen"));
        QVERIFY(noDialogs(window()));
        QVERIFY(!m_shell->app->notices()->showing());
    }

    void againstTheBackend_data()
    {
        QTest::addColumn<QJsonObject>("script");
        QTest::newRow("200") << QJsonObject();
        QTest::newRow("500") << QJsonObject { { "path", "/api/device-auth/logout" }, { "status", 500 } };
        QTest::newRow("hung past the time-out")
            << QJsonObject { { "path", "/api/device-auth/logout" }, { "hang", true } };
    }

    // The session holder of the application, connected to the backend: the
    // session ends whatever the backend answers, and the socket stays down.
    void againstTheBackend()
    {
        QFETCH(QJsonObject, script);
        // Registering and connecting have limits (10 s health check, 8 s and
        // 13 s to connect) that must stay roomy on a loaded machine.
        DelayScale::setFactorForTesting(0.05);
        m_shell.reset();
        m_backend.reset();
        ChannelFixture channel(m_backend);
        QVERIFY(channel.registerDevice());
        channel.preferences.setBool("terms_accepted", true);
        AuthProvider session(channel.auth, channel.service, channel.refresher);
        channel.refresher.initialize();
        MyApp app(session,
            MyApp::Platform { [&channel]() -> PreferencesStore & { return channel.preferences; },
                AppLocale(QStringLiteral("en")), [](int) {} });
        QVERIFY(app.load());
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        QTRY_VERIFY_WITH_TIMEOUT(session.isLoggedIn() && !session.isLoading(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(channel.manager.isConnected(), 10000);
        ConnectionStatusState indicator(channel.manager, [&channel] { return channel.now(); });
        if (!script.isEmpty())
            m_backend.script(script);

        QVERIFY(openConfirmation(app));
        QVERIFY(confirm(app.window()));
        QTRY_VERIFY_WITH_TIMEOUT(!session.isLoggedIn(), 10000);
        QVERIFY(!channel.auth.getAuthToken());
        QVERIFY(channel.preferences.containsKey("server_device_data"));
        QTRY_VERIFY(!channel.manager.isConnected());
        QTRY_COMPARE(app.notices()->text(), QString("Logged out successfully"));
        QTRY_VERIFY_WITH_TIMEOUT(noDialogs(app.window()), 10000);
        QCOMPARE(m_backend.requests("/api/device-auth/logout").size(), 1);
        QTRY_COMPARE(app.router()->location(), QString("/login"));
        QObject *navigator = QuickItems::find(app.window(), "rootNavigator");
        QTRY_COMPARE(navigator->property("currentItem").value<QQuickItem *>()->objectName(), QString("loginScreen"));

        // Neither the refresher, nor the reconnect timers, nor a tap on the indicator reopen it.
        const int handshakes = m_backend.handshakeCount();
        channel.advanceClock(20000);
        channel.refresher.onLogout();
        QCoro::waitFor(indicator.refreshConnection());
        // No reconnect may come within ten seconds, past the first reconnect
        // delays (3 s, 6 s): the window is the subject.
        QTest::qWait(DelayScale::scaledMs(10000));
        QCOMPARE(m_backend.handshakeCount(), handshakes);
        QVERIFY(!channel.manager.isConnected());
    }
};

QTEST_MAIN(TestLogoutDialog)
#include "tst_logout_dialog.moc"
