#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "storage/session_token_store.h"
#include "support/app_under_test.h"
#include "support/console_capture.h"
#include "support/event_order.h"
#include "support/fake_secret_store.h"
#include "support/quick_items.h"
#include "theme/app_theme.h"

#include <QScopeGuard>
#include <QtTest>

// The real window over a scripted session: which page the session leads to,
// the login page's registration and its failure notice, the home page's
// records, and the pages that only their path reaches.
class TestAppShell : public QObject
{
    Q_OBJECT

    std::unique_ptr<AppUnderTest> m_shell;

    AppUnderTest &start(bool loading, bool loggedIn, std::optional<AppLocale> locale = AppLocale("en"))
    {
        m_shell = std::make_unique<AppUnderTest>(std::move(locale));
        m_shell->session.loading = loading;
        m_shell->session.loggedIn = loggedIn;
        m_shell->preferences.setBool("terms_accepted", true);
        return *m_shell;
    }
    QQuickWindow *window() const { return m_shell->window(); }

private slots:
    void cleanup()
    {
        m_shell.reset();
        L10n::instance().setLocale(AppLocale("en"));
    }

    void theWindowIsTheApplications()
    {
        AppUnderTest &shell = start(true, false);
        QVERIFY(shell.load());
        QCOMPARE(window()->title(), "Palimo");
        QCOMPARE(shell.topPage(), "splashScreen");
        QCOMPARE(QuickItems::text(window(), "splashTitle"), "Palimo");
        QCOMPARE(QuickItems::text(window(), "splashSlogan"), "Your info, always around you");
    }

    // The first frame of a device whose token the secret store keeps back:
    // the splash, which says so and offers to ask again, in every language at
    // the window's minimum size: all of it in the window, the logo clear of
    // its top edge.
    void theSplashSaysWhileTheKeyringKeepsTheSessionWaiting_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("country");
        for (const char *language : { "en", "de", "es", "fr", "ja", "zh" })
            QTest::newRow(language) << language << QString();
        QTest::newRow("zh_CN") << "zh"
                               << "CN";
        QTest::newRow("zh_TW") << "zh"
                               << "TW";
    }

    void theSplashSaysWhileTheKeyringKeepsTheSessionWaiting()
    {
        QFETCH(QString, language);
        QFETCH(QString, country);
        AppUnderTest &shell = start(true, false, AppLocale(language, {}, country));
        FakeSecretStore secrets;
        secrets.mode = FakeSecretStore::Mode::Silent;
        shell.preferences.setString("auth_token_location", "secret_store");
        SessionTokenStore tokens(shell.preferences, &secrets, shell.home.path());
        // The window goes before the store it reads.
        const auto closeWindow = qScopeGuard([this] { m_shell.reset(); });
        shell.prepare = [&tokens](MyApp &app) { app.setSessionTokens(&tokens); };
        tokens.load();
        QVERIFY(shell.load());
        window()->resize(window()->minimumWidth(), window()->minimumHeight());
        QCOMPARE(shell.topPage(), "splashScreen");

        QTRY_VERIFY(QuickItems::isShown(QuickItems::findItem(window(), "keyringWaiting")));
        AppLocalizations *texts = L10n::instance().texts();
        QCOMPARE(QuickItems::text(window(), "keyringWaitingTitle"), texts->waitingForKeyring());
        QCOMPARE(QuickItems::text(window(), "keyringWaitingHint"), texts->waitingForKeyringHint());
        QCOMPARE(QuickItems::text(window(), "keyringRetryButton"), texts->retry());
        // Where the frame draws them, once the column has laid them out.
        QVERIFY(EventOrder::waitForFrame(window()));
        QCOMPARE(window()->size(), QSize(640, 480));
        for (const char *name : { "appLogo", "keyringWaitingTitle", "keyringWaitingHint", "keyringRetryButton" }) {
            QQuickItem *item = QuickItems::findItem(window(), name);
            const QRectF drawn = item->mapRectToScene(item->boundingRect());
            const qreal margin = name == QLatin1String("appLogo") ? 16 : 0;
            QVERIFY2(drawn.left() >= 0 && drawn.right() <= window()->width() && drawn.top() >= margin
                    && drawn.bottom() <= window()->height() - margin,
                qPrintable(QString("%1 at %2,%3 %4x%5")
                               .arg(name)
                               .arg(drawn.x())
                               .arg(drawn.y())
                               .arg(drawn.width())
                               .arg(drawn.height())));
            // Wrapped, never cut: the text takes no more room than the item has.
            if (item->property("contentWidth").isValid())
                QVERIFY(item->property("contentWidth").toReal() <= item->width() + 0.5);
        }
        // A question still open is not asked again.
        QVERIFY(!QuickItems::canClick(window(), "keyringRetryButton"));

        // The store answers that it cannot: asked again from the splash.
        secrets.mode = FakeSecretStore::Mode::Refuses;
        secrets.release();
        QTRY_VERIFY(QuickItems::canClick(window(), "keyringRetryButton"));
        QVERIFY(QuickItems::click(window(), "keyringRetryButton"));
        // Only the retry asked with the prompt again; the quiet checks between never do.
        QCOMPARE(secrets.asked.count("read"), 2);
        QVERIFY(QuickItems::isShown(QuickItems::findItem(window(), "keyringWaiting")));
    }

    void theLanguageFollowsThePlatformLocale()
    {
        AppUnderTest &shell = start(true, false, AppLocale("zh", {}, "TW"));
        QVERIFY(shell.load());
        QCOMPARE(L10n::instance().locale(), AppLocale("zh", "Hant"));
        QCOMPARE(QuickItems::text(window(), "splashSlogan"), "你的資訊，隨時在你身邊");
    }

    // A change of the platform's language while the application runs reaches
    // the texts on screen.
    void theLanguageFollowsALocaleChangeWhileRunning()
    {
        AppUnderTest &shell = start(false, false);
        std::optional<AppLocale> platformLocale = AppLocale("en");
        shell.readLocale = [&platformLocale] { return platformLocale; };
        QVERIFY(shell.load());
        QTRY_VERIFY(QuickItems::isShown(QuickItems::findItem(window(), "registerButton")));
        QCOMPARE(QuickItems::text(window(), "registerButton"), "Register Device");

        platformLocale = AppLocale("de", {}, "AT");
        QEvent change(QEvent::LocaleChange);
        QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
        QCOMPARE(L10n::instance().locale(), AppLocale("de"));
        QTRY_COMPARE(QuickItems::text(window(), "registerButton"), "Gerät registrieren");

        // A language without a table falls back to English, as at start.
        platformLocale = AppLocale("pt", {}, "BR");
        QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
        QTRY_COMPARE(QuickItems::text(window(), "registerButton"), "Register Device");
    }

    void registrationFromTheLoginPage()
    {
        AppUnderTest &shell = start(false, false);
        QVERIFY(shell.load());
        QCOMPARE(shell.topPage(), "loginScreen");
        QTRY_VERIFY(QuickItems::isShown(QuickItems::findItem(window(), "registerButton")));
        QCOMPARE(QuickItems::text(window(), "registerButton"), "Register Device");

        QVERIFY(QuickItems::click(window(), "registerButton"));
        QCOMPARE(shell.session.registerCalls, 1);
        QCOMPARE(QuickItems::text(window(), "registerButton"), "Registering...");
        // A second press while it runs does nothing.
        QVERIFY(!QuickItems::click(window(), "registerButton"));
        QCOMPARE(shell.session.registerCalls, 1);

        // The session loads (splash), then fails: a new login page tells why, once.
        shell.session.pendingFailure = "Exception: 服务器内部错误";
        shell.session.setState(true, false);
        QTRY_COMPARE(shell.topPage(), "splashScreen");
        shell.session.setState(false, false);
        QTRY_COMPARE(shell.topPage(), "loginScreen");
        // The notice's text stays after its few seconds, which a busy machine may let pass unseen.
        QTRY_COMPARE(shell.app->notices()->text(), "Device registration failed: Exception: 服务器内部错误");
        QCOMPARE(shell.app->notices()->color(), AppTheme::alertRed());
        QTRY_COMPARE(QuickItems::text(window(), "noticeText"), "Device registration failed: Exception: 服务器内部错误");
        QCOMPARE(QuickItems::text(window(), "registerButton"), "Register Device");
        QVERIFY(shell.session.pendingFailure.isEmpty());

        // Accepted: the home window.
        shell.session.setState(true, false);
        shell.session.setState(false, true);
        QTRY_COMPARE(shell.topPage(), "homeScreen");
    }

    void aFailureWhileTheLoginPageStaysIsToldThere()
    {
        AppUnderTest &shell = start(false, false);
        QVERIFY(shell.load());
        QTRY_VERIFY(QuickItems::isShown(QuickItems::findItem(window(), "registerButton")));
        QVERIFY(QuickItems::click(window(), "registerButton"));
        shell.session.pendingFailure = "refused";
        shell.session.notify(); // ended without loading
        QCOMPARE(shell.app->notices()->text(), "Device registration failed: refused");
        QCOMPARE(QuickItems::text(window(), "registerButton"), "Register Device");
    }

    // The groups come from the group holder (tst_home_screen); without one the
    // window shows none, and the header follows the session's device.
    void theHomePageShowsTheSessionsDevice()
    {
        AppUnderTest &shell = start(false, true);
        shell.session.device = { { "deviceId", "6f1c" }, { "name", "Office PC" } };
        QVERIFY(shell.load());
        QCOMPARE(shell.topPage(), "homeScreen");
        QCOMPARE(QuickItems::text(window(), "deviceName"), "Office PC");
        QTRY_VERIFY(QuickItems::isShown(QuickItems::findItem(window(), "noGroups")));
        QCOMPARE(QuickItems::text(window(), "noGroupsMessage"), "No groups yet");

        shell.session.device = { { "deviceId", "6f1c" }, { "name", "Renamed PC" } };
        shell.session.notify();
        QTRY_COMPARE(QuickItems::text(window(), "deviceName"), "Renamed PC");
        shell.session.device = {};
        shell.session.notify();
        QTRY_COMPARE(QuickItems::text(window(), "deviceName"), "Palimo");
    }

    // An update of the session that leaves the user where they are keeps the
    // navigator's pages, also one opened above the home page.
    void notificationsKeepThePagesAboveTheHomePage()
    {
        AppUnderTest &shell = start(false, true);
        shell.session.groupList = { QVariantMap { { "id", "g7" }, { "name", "Work" } } };
        QVERIFY(shell.load());
        shell.app->router()->go("/home/device-group/g7");
        QTRY_COMPARE(shell.topPage(), "deviceGroupScreen");
        QTRY_VERIFY(!shell.navigatorBusy());
        QCOMPARE(shell.pageCount(), 2);
        QCOMPARE(QuickItems::text(window(), "pageTitle"), "Work");
        QQuickItem *page = QuickItems::findItem(window(), "deviceGroupScreen");

        shell.session.setGroups({ QVariantMap { { "id", "g7" }, { "name", "Work (renamed)" } } });
        QCOMPARE(QuickItems::findItem(window(), "deviceGroupScreen"), page);
        QCOMPARE(QuickItems::text(window(), "pageTitle"), "Work (renamed)");
        QCOMPARE(shell.pageCount(), 2);

        QVERIFY(QuickItems::click(window(), "backButton"));
        QTRY_COMPARE(shell.topPage(), "homeScreen");
        QTRY_VERIFY(!shell.navigatorBusy());
        QCOMPARE(shell.pageCount(), 1);

        shell.session.setState(false, false);
        QTRY_COMPARE(shell.topPage(), "loginScreen");
        QTRY_VERIFY(!shell.navigatorBusy());
        QCOMPARE(shell.pageCount(), 1);
    }

    void lifecycleChangesAreLogged()
    {
        AppUnderTest &shell = start(false, false);
        QVERIFY(shell.load());
        ConsoleCapture console;

        window()->showMinimized();
        QTRY_VERIFY(console.lines.contains("📱 应用进入后台"));
        const qsizetype hidden = console.lines.indexOf("📱 应用已隐藏");
        QCOMPARE(console.lines.mid(hidden), QStringList({ "📱 应用已隐藏", "📱 应用进入后台" }));

        console.lines.clear();
        window()->showNormal();
        QTRY_VERIFY(console.lines.size() >= 2);
        QCOMPARE(console.lines.mid(0, 2), QStringList({ "📱 应用已隐藏", "📱 应用失去焦点" }));

        QMetaObject::invokeMethod(qApp, "aboutToQuit"); // as quitting the event loop does
        QCOMPARE(console.lines.constLast(), "📱 应用即将终止");
    }

    void pathsOnlyTheirRouteReaches()
    {
        AppUnderTest &shell = start(false, true, AppLocale("zh"));
        QVERIFY(shell.load());
        shell.app->router()->go("/home/scan");
        QTRY_COMPARE(shell.topPage(), "qrScanScreen");
        QCOMPARE(QuickItems::text(window(), "pageTitle"), "扫描二维码");

        shell.app->router()->go("/home/device-group/404");
        QTRY_COMPARE(shell.topPage(), "deviceGroupScreen");
        QTRY_COMPARE(QuickItems::text(window(), "pageTitle"), "设备群组");

        shell.app->router()->go("/elsewhere");
        QTRY_COMPARE(shell.topPage(), "pathErrorScreen");
        QTRY_COMPARE(QuickItems::text(window(), "pathErrorText"), "路径错误：/elsewhere");
    }
};

QTEST_MAIN(TestAppShell)
#include "tst_app_shell.moc"
