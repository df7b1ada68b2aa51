/*
 * Exercises AppRouter against a FakeSession whose loading and login flags the tests set directly
 * or through setState. Two data-driven tests call the static redirect and match functions with
 * plain values, so they need no router object. The remaining tests build a router on a session,
 * then drive it with go or with session notifications and check the location, the page stack and
 * how often pagesReplaced fires. Each test creates its own session, so no state carries over
 * between them.
 */
#include "router/app_router.h"
#include "support/console_capture.h"
#include "support/fake_session.h"

#include <QSignalSpy>
#include <QtTest>

using Page = AppRouter::Page;

// Where the session sends each path, which pages a path shows, and when the
// navigator's pages are replaced.
class TestAppRouter : public QObject
{
    Q_OBJECT

    static QList<Page> pagesOf(const AppRouter &router)
    {
        // Reduces the stack to its page kinds, bottom page first, so tests can compare the order
        // without spelling out each page's path and groupId.
        QList<Page> pages;
        for (const AppRouter::RoutePage &page : router.pages())
            pages.append(page.page);
        return pages;
    }

private slots:
    void redirect_data()
    {
        // Qt Test runs redirect once per row below. The values streamed into a row must follow the
        // order and types of these columns, and QFETCH looks them up by column name.
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("loading");
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<QString>("target"); // empty: no redirect

        QTest::newRow("loading at /") << "/" << true << false << "";
        QTest::newRow("loading at /login, logged in") << "/login" << true << true << "";
        QTest::newRow("loading at unknown") << "/nowhere" << true << false << "";
        QTest::newRow("session at /") << "/" << false << true << "/home";
        QTest::newRow("session at /login") << "/login" << false << true << "/home";
        QTest::newRow("session at /home") << "/home" << false << true << "";
        QTest::newRow("session at device group") << "/home/device-group/7" << false << true << "";
        // With a session an unknown path stays put, which lets match show the error page for it;
        // without one, the same path leads to /login.
        QTest::newRow("session at unknown") << "/nowhere" << false << true << "";
        QTest::newRow("none at /login") << "/login" << false << false << "";
        QTest::newRow("none at /") << "/" << false << false << "/login";
        QTest::newRow("none at /home") << "/home" << false << false << "/login";
        QTest::newRow("none at scan") << "/home/scan" << false << false << "/login";
        QTest::newRow("none at unknown") << "/nowhere" << false << false << "/login";
    }

    void redirect()
    {
        QFETCH(QString, path);
        QFETCH(bool, loading);
        QFETCH(bool, loggedIn);
        QFETCH(QString, target);
        // A missing redirect becomes an empty string here, so it equals the empty target of the
        // rows that expect none.
        QCOMPARE(AppRouter::redirect(path, loading, loggedIn).value_or(QString()), target);
    }

    void match_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QList<Page>>("pages");
        QTest::addColumn<QString>("groupId");

        QTest::newRow("splash") << "/" << QList { AppRouter::SplashPage } << "";
        QTest::newRow("login") << "/login" << QList { AppRouter::LoginPage } << "";
        QTest::newRow("home") << "/home" << QList { AppRouter::HomePage } << "";
        QTest::newRow("scan above home") << "/home/scan" << QList { AppRouter::HomePage, AppRouter::QrScanPage } << "";
        QTest::newRow("device group above home")
            << "/home/device-group/g-42" << QList { AppRouter::HomePage, AppRouter::DeviceGroupPage } << "g-42";
        // The prefix alone is not enough: an empty id gives the error page by itself, with no home
        // page beneath it.
        QTest::newRow("device group without id") << "/home/device-group/" << QList { AppRouter::PathErrorPage } << "";
        QTest::newRow("device group, extra segment")
            << "/home/device-group/1/x" << QList { AppRouter::PathErrorPage } << "";
        QTest::newRow("unknown") << "/settings" << QList { AppRouter::PathErrorPage } << "";
        QTest::newRow("child of login") << "/login/scan" << QList { AppRouter::PathErrorPage } << "";
    }

    void match()
    {
        QFETCH(QString, path);
        QFETCH(QList<Page>, pages);
        QFETCH(QString, groupId);
        const QList<AppRouter::RoutePage> matched = AppRouter::match(path);
        QList<Page> kinds;
        for (const AppRouter::RoutePage &page : matched)
            kinds.append(page.page);
        // This comparison has to come before the constLast calls. Every row expects at least one
        // page, so an empty result fails and returns here instead of reading the last element of
        // an empty list.
        QCOMPARE(kinds, pages);
        QCOMPARE(matched.constLast().groupId, groupId);
        // The top page carries the full requested path, even when it is the error page: /settings
        // stays /settings.
        QCOMPARE(matched.constLast().path, path);
    }

    void startsWhereTheSessionLeads()
    {
        FakeSession loading;
        // The flag is set before the router is built because the constructor already picks the
        // starting location from the session.
        loading.loading = true;
        QCOMPARE(pagesOf(AppRouter(loading)), QList { AppRouter::SplashPage });

        FakeSession none;
        QCOMPARE(AppRouter(none).location(), "/login");

        FakeSession session;
        session.loggedIn = true;
        QCOMPARE(AppRouter(session).location(), "/home");
    }

    void goAppliesTheRedirectAndDropsTheQuery()
    {
        FakeSession session;
        session.loggedIn = true;
        AppRouter router(session);

        // Both the query and the fragment are cut before matching, so the group id is 9 and not
        // "9?from=test#top".
        router.go("/home/device-group/9?from=test#top");
        QCOMPARE(router.location(), "/home/device-group/9");
        QCOMPARE(router.pages().constLast().groupId, "9");

        router.go("/login");
        QCOMPARE(router.location(), "/home");

        router.go("/missing");
        QCOMPARE(pagesOf(router), QList { AppRouter::PathErrorPage });

        // Assigning the field sends no notification, so the next go must read the session's
        // current state to end at /login.
        session.loggedIn = false;
        router.go("/home/scan");
        QCOMPARE(router.location(), "/login");
    }

    // A notification that leads where the user already is keeps the pages
    // (an online flag must not close an open page); a new target replaces them.
    void notificationsReplaceThePagesOnlyWhenTheTargetChanges()
    {
        FakeSession session;
        session.loading = true;
        AppRouter router(session);
        // The spy is attached after construction, so it counts only replacements that follow the
        // initial splash page.
        QSignalSpy replaced(&router, &AppRouter::pagesReplaced);

        session.notify(); // still loading
        QCOMPARE(replaced.size(), 0);

        session.setState(false, true);
        QCOMPARE(replaced.size(), 1);
        QCOMPARE(router.location(), "/home");

        router.go("/home/device-group/5");
        // Resets the count after the explicit navigation, so the checks below measure
        // notifications alone.
        replaced.clear();
        session.setGroups({ QVariantMap { { "id", "5" }, { "name", "Renamed" } } });
        session.notify();
        QCOMPARE(replaced.size(), 0);
        QCOMPARE(router.location(), "/home/device-group/5");

        // Leaving a group loads while logged in: the open page stays, so it
        // sees the outcome and closes itself.
        session.setState(true, true);
        session.setState(false, true);
        QCOMPARE(router.location(), "/home/device-group/5");
        QCOMPARE(replaced.size(), 0);

        // Ending the session changes the target from the open group to /login, so this step
        // accounts for the single replacement since the clear.
        session.setState(false, false);
        QCOMPARE(router.location(), "/login");
        QCOMPARE(replaced.size(), 1);
    }

    void registrationShowsTheSplashThenANewLoginPage()
    {
        FakeSession session;
        AppRouter router(session);
        QSignalSpy replaced(&router, &AppRouter::pagesReplaced);
        // Loading while logged out leaves /login for the splash, unlike loading while logged in,
        // which keeps the open page. The path goes /login, /, /login: two replacements, although
        // it ends where it began.
        session.setState(true, false);
        QCOMPARE(router.location(), "/");
        session.setState(false, false);
        QCOMPARE(router.location(), "/login");
        QCOMPARE(replaced.size(), 2);
    }

    void buildingTheScanPageIsLogged()
    {
        FakeSession session;
        session.loggedIn = true;
        AppRouter router(session);
        // Capture starts after the router exists, so only output from go is compared. The list
        // must match exactly: a second build of the scan page or any other captured line would
        // fail.
        ConsoleCapture console;
        router.go("/home/scan");
        QCOMPARE(console.lines, QStringList { "Build scanning page" });
    }
};

// Supplies a main without a GUI application, which suffices because the tests handle page
// descriptions and not widgets. The moc include after it is needed because the Q_OBJECT class is
// defined in a source file.
QTEST_GUILESS_MAIN(TestAppRouter)
#include "tst_app_router.moc"
