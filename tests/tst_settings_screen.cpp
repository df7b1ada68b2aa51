/*
 * Drives the settings page and the state object behind it, from the texts a user reads down to the
 * address handed to the launcher. Page tests fill the fake session, load a whole app, push the
 * page and then read or click its items by object name. Link tests skip the app: they build the
 * state directly with a fake launcher and a notice center of their own. Page loading and
 * navigation finish asynchronously, so a test waits for the page before it reads or clicks
 * anything.
 */
#include "screens/settings_screen_state.h"
#include "support/app_under_test.h"
#include "support/await_task.h"
#include "support/fake_url_launcher.h"
#include "support/page_harness.h"
#include "support/quick_items.h"
#include "support/stand_in_opener.h"

#include <QtTest>

namespace {
// In milliseconds. The waiting macros return as soon as their condition holds, so only a failing
// check spends the full 20 seconds.
constexpr int kLong = 20000; // generous: the machine is busy
const SettingsScreenState::Links kLinks { QUrl("https://palimo.app/"), QUrl("https://palimo.app/privacy"),
    QUrl("https://palimo.app/terms") };
} // namespace

// The settings page: this device's rows with their fallbacks, the fixed
// version, and the opening of the maker's pages.
class TestSettingsScreen : public QObject
{
    Q_OBJECT

    std::unique_ptr<AppUnderTest> m_shell;

    // Relies on the subtitle's object name being the row's name plus a suffix: "deviceNameRow" is
    // read from "deviceNameRowSubtitle".
    QString subtitle(const QString &row) { return QuickItems::text(m_shell->window(), row + "Subtitle"); }

private slots:
    // QtTest calls this before each data row as well as each plain test, so no session, preference
    // or page stack carries over.
    void init()
    {
        m_shell = std::make_unique<AppUnderTest>();
        m_shell->preferences.setBool("terms_accepted", true);
    }
    // Also runs after a failed check, so the app is gone before the next one is built. Objects
    // local to a test are destroyed earlier, when its function returns.
    void cleanup() { m_shell.reset(); }

    void deviceRows_data()
    {
        QTest::addColumn<QVariantMap>("device");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("id");
        // The type text is platform, space, model. With neither present the platform falls back to
        // "Unknown" and the model to nothing, which leaves the trailing space.
        QTest::newRow("no session") << QVariantMap() << "Unknown Device"
                                    << "Unknown "
                                    << "Unknown";
        // The long id is shown shortened: "6f1c2a3e-0000-..." becomes "6f1c2a3e", the eight
        // characters before the first dash.
        QTest::newRow("registered device") << QVariantMap { { "name", "ThinkPad" }, { "platform", "Linux" },
            { "model", "Debian GNU/Linux 12" }, { "deviceId", "6f1c2a3e-0000-5000-8000-000000000001" } }
                                           << "ThinkPad"
                                           << "Linux Debian GNU/Linux 12"
                                           << "6f1c2a3e";
        // Five characters are fewer than the shortened length, so the id must appear whole,
        // without padding or failure.
        QTest::newRow("short id, no model")
            << QVariantMap { { "platform", "Linux" }, { "deviceId", "ab12c" } } << "Unknown Device"
            << "Linux "
            << "ab12c";
        // The keys exist but hold invalid variants, which must read the same as absent keys. The
        // map itself is not empty, so this row runs logged in.
        QTest::newRow("null values") << QVariantMap { { "name", QVariant() }, { "deviceId", QVariant() } }
                                     << "Unknown Device"
                                     << "Unknown "
                                     << "Unknown";
    }

    // The page's rows as the user reads them, and the state behind them.
    void deviceRows()
    {
        QFETCH(QVariantMap, device);
        QFETCH(QString, name);
        QFETCH(QString, type);
        QFETCH(QString, id);
        // An empty map stands for being logged out; only the "no session" row takes that path.
        m_shell->session.loggedIn = !device.isEmpty();
        m_shell->session.device = device;
        QVERIFY(m_shell->load());
        QVERIFY(PageHarness::pushPage(*m_shell->app, "screens/SettingsScreen.qml"));
        // The comparisons below do not wait, so the page must be on top before they read its
        // subtitles.
        QTRY_COMPARE_WITH_TIMEOUT(m_shell->topPage(), QString("settingsScreen"), kLong);

        QCOMPARE(subtitle("deviceNameRow"), name);
        QCOMPARE(subtitle("deviceTypeRow"), type);
        QCOMPARE(subtitle("deviceIdRow"), id);
        QCOMPARE(subtitle("versionRow"), QString("1.0.0"));
        QCOMPARE(subtitle("productRow"), QString("Your info, always around you"));
    }

    // A session that ends while the page shows falls back to the texts for missing values.
    void rowsFollowTheSession()
    {
        m_shell->session.loggedIn = true;
        m_shell->session.device = { { "name", "ThinkPad" }, { "deviceId", "6f1c2a3e-0000" } };
        QVERIFY(m_shell->load());
        QVERIFY(PageHarness::pushPage(*m_shell->app, "screens/SettingsScreen.qml"));
        QTRY_COMPARE_WITH_TIMEOUT(subtitle("deviceNameRow"), QString("ThinkPad"), kLong);

        m_shell->session.device.clear();
        // The map was changed in place, so the change is announced separately. The id is then
        // compared without waiting, because the name's fallback shows that the update has arrived.
        m_shell->session.notify();
        QTRY_COMPARE_WITH_TIMEOUT(subtitle("deviceNameRow"), QString("Unknown Device"), kLong);
        QCOMPARE(subtitle("deviceIdRow"), QString("Unknown"));
    }

    // The back control closes the page and shows the one below it again.
    void backClosesThePage()
    {
        m_shell->session.loggedIn = true;
        QVERIFY(m_shell->load());
        QVERIFY(PageHarness::pushPage(*m_shell->app, "screens/SettingsScreen.qml"));
        QTRY_COMPARE_WITH_TIMEOUT(m_shell->topPage(), QString("settingsScreen"), kLong);
        // Being on top is not enough for a click; the navigator must also have finished its work.
        QTRY_VERIFY_WITH_TIMEOUT(!m_shell->navigatorBusy(), kLong);
        QVERIFY(QuickItems::click(m_shell->window(), "settingsBackButton"));
        QTRY_COMPARE_WITH_TIMEOUT(m_shell->topPage(), QString("homeScreen"), kLong);
        // A count of one proves that the settings page was removed, not covered by a second home
        // page.
        QCOMPARE(m_shell->pageCount(), 1);
    }

    void openLinks_data()
    {
        QTest::addColumn<int>("link");
        QTest::addColumn<QString>("address");
        QTest::newRow("website") << int(SettingsScreenState::Link::website) << "https://palimo.app/";
        QTest::newRow("privacy policy") << int(SettingsScreenState::Link::privacyPolicy)
                                        << "https://palimo.app/privacy";
        QTest::newRow("terms of use") << int(SettingsScreenState::Link::termsOfUse) << "https://palimo.app/terms";
    }

    // The address is handed over whether or not the launcher claims to take it.
    void openLinks()
    {
        QFETCH(int, link);
        QFETCH(QString, address);
        // Launcher, notices and state are new in each pass, so the list of launched addresses
        // holds exactly one entry both times.
        for (bool launchable : { true, false }) {
            FakeUrlLauncher launcher;
            if (!launchable)
                launcher.launchableSchemes.clear();
            NoticeCenter notices;
            SettingsScreenState state(launcher, kLinks);
            state.setNotices(&notices);
            // The launch is a coroutine; waitFor runs the event loop until it completes, so the
            // checks below see its final result.
            QCoro::waitFor(state.launch(SettingsScreenState::Link(link)));
            QCOMPARE(launcher.launched, QStringList { address });
            QVERIFY(!notices.showing());
        }
    }

    // The website row has the general wording "link", while the other two name their document.
    void rowsTellTheOpenersRefusal_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("notice");
        QTest::newRow("website") << "websiteRow"
                                 << "https://palimo.app/"
                                 << "Cannot open the link";
        QTest::newRow("privacy policy") << "privacyPolicyRow"
                                        << "https://palimo.app/privacy"
                                        << "Cannot open the privacy policy";
        QTest::newRow("terms of use") << "termsOfUseRow"
                                      << "https://palimo.app/terms"
                                      << "Cannot open the terms of use";
    }

    // A row tapped on a desktop whose opener finds no browser tells it in
    // red, through the page's own rows and the desktop's launcher. (That an
    // opened page tells nothing, openLinks shows.)
    void rowsTellTheOpenersRefusal()
    {
        QFETCH(QString, row);
        QFETCH(QString, address);
        QFETCH(QString, notice);
        StandInOpener opener;
        QVERIFY(opener.isValid());
        m_shell->session.loggedIn = true;
        QVERIFY(m_shell->load());
        QVERIFY(PageHarness::pushPage(*m_shell->app, "screens/SettingsScreen.qml"));
        QTRY_COMPARE_WITH_TIMEOUT(m_shell->topPage(), QString("settingsScreen"), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(!m_shell->navigatorBusy(), kLong);
        NoticeCenter *notices = m_shell->app->notices();

        // The settings' own addresses (the defaults), as the page opens them.
        opener.answer(StandInOpener::Answer::Refuses);
        QVERIFY(QuickItems::click(m_shell->window(), row));
        // The notice arrives some time after the click, so its text is awaited. Once it shows, the
        // opener has already answered, and the color and the handed address can be compared at
        // once.
        QTRY_COMPARE_WITH_TIMEOUT(notices->text(), notice, kLong);
        QCOMPARE(notices->color(), QColor(0xF4, 0x43, 0x36));
        QCOMPARE(opener.handed(), QStringList { address });
    }

    void unusableAddress_data()
    {
        QTest::addColumn<int>("link");
        QTest::addColumn<QString>("notice");
        QTest::newRow("website") << int(SettingsScreenState::Link::website) << "Cannot open the link";
        QTest::newRow("privacy policy") << int(SettingsScreenState::Link::privacyPolicy)
                                        << "Cannot open the privacy policy";
        QTest::newRow("terms of use") << int(SettingsScreenState::Link::termsOfUse) << "Cannot open the terms of use";
    }

    // An address that is no URL opens nothing, and each row tells the user.
    void unusableAddress()
    {
        QFETCH(int, link);
        QFETCH(QString, notice);
        FakeUrlLauncher launcher;
        NoticeCenter notices;
        // A bare word parses as a relative QUrl without a scheme, so it is neither empty nor
        // invalid to Qt. All three links get it, so whichever one the row selects is unusable.
        SettingsScreenState state(launcher, { QUrl("palimo"), QUrl("palimo"), QUrl("palimo") });
        state.setNotices(&notices);
        QCoro::waitFor(state.launch(SettingsScreenState::Link(link)));
        // An empty list shows that the address was turned down before the launcher was asked to
        // open it.
        QVERIFY(launcher.launched.isEmpty());
        QVERIFY(notices.showing());
        QCOMPARE(notices.text(), notice);
        QCOMPARE(notices.color(), QColor(0xF4, 0x43, 0x36));
    }
};

// Supplies main(), which creates the application object and runs the private slots. The moc
// include after it is needed because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestSettingsScreen)
#include "tst_settings_screen.moc"
