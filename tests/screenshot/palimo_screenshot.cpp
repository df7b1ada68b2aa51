// Renders one page of the real window with a scripted session and writes it as
// a PNG, for scripts/screenshot:
//   palimo_screenshot PAGE LOCALE OUTPUT.png [narrow]
// PAGE is splash, login, login-failed, home, terms, terms-document, update,
// update-forced, settings, logout-confirm or logout-force; LOCALE a locale
// name such as en, de, zh_CN or zh_TW; "narrow" draws the window at its
// minimum width.
#include "platform/platform_locale.h"
#include "router/my_app.h"
#include "services/app_version_service.h"
#include "services/preferences_store.h"
#include "support/fake_session.h"
#include "support/fake_url_launcher.h"
#include "support/page_harness.h"
#include "support/quick_items.h"
#include "utils/console.h"
#include "widgets/force_update_dialog_helper.h"

#include <QGuiApplication>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(PalimoPlugin)

namespace {
int usage()
{
    std::fputs("usage: palimo_screenshot splash|login|login-failed|home|terms|terms-document|update|update-forced|"
               "settings|logout-confirm|logout-force LOCALE OUTPUT.png [narrow]\n",
        stderr);
    return 2;
}

QVariantList sampleGroups()
{
    const QVariantMap laptop { { "id", "d1" }, { "name", "ThinkPad" } };
    const QVariantMap phone { { "id", "d2" }, { "name", "Pixel 8" } };
    const QVariantMap desktop { { "id", "d3" }, { "name", "Office PC" } };
    return { QVariantMap { { "id", "g1" }, { "name", "Home" }, { "devices", QVariantList { laptop, phone } } },
        QVariantMap { { "id", "g2" }, { "name", "Work" }, { "devices", QVariantList { laptop, phone, desktop } } } };
}

QQuickItem *findItem(QObject *root, const char *objectName)
{
    return root->findChild<QQuickItem *>(QLatin1String(objectName));
}
} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication application(argc, argv);
    MyApp::prepareApplication();
    Console::setSink([](const QString &) {}); // only the result line below
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4 && !(arguments.size() == 5 && arguments[4] == u"narrow"))
        return usage();
    const bool narrow = arguments.size() == 5;
    const QString page = arguments[1];
    const QString output = arguments[3];

    QTemporaryDir home;
    PreferencesStore preferences(home.filePath("preferences.sqlite"));
    if (page != u"terms" && page != u"terms-document")
        preferences.setBool("terms_accepted", true);

    FakeSession session;
    session.device = { { "deviceId", "6f1c2a3e-0000-5000-8000-000000000001" }, { "name", "ThinkPad" },
        { "platform", "Linux" }, { "model", "Debian GNU/Linux 12" } };
    const bool settings = page == u"settings" || page.startsWith(u"logout-");
    session.groupList = sampleGroups();
    if (page == u"splash")
        session.loading = true;
    else if (page == u"home" || page.startsWith(u"terms") || page.startsWith(u"update") || settings)
        session.loggedIn = true;
    else if (page == u"login-failed")
        session.pendingFailure = "Server busy, try later"; // a refusal with the server's own message
    else if (page != u"login")
        return usage();
    if (page == u"logout-force")
        session.logoutResult = false; // a log-out that reports failure

    MyApp::Platform platform { [&preferences]() -> PreferencesStore & { return preferences; },
        PlatformLocale::parse(arguments[2]), [](int) {} };
    MyApp root(session, platform);
    if (!root.load())
        return 1;
    QQuickWindow *window = root.window();
    if (!QTest::qWaitForWindowExposed(window))
        return 1;
    if (narrow)
        window->resize(window->minimumWidth(), window->height());

    FakeUrlLauncher launcher;
    AppVersionService versions(QUrl("http://127.0.0.1:9/api"), PackageInfo { "1.1.0", "1" }, launcher);
    if (page.startsWith(u"update")) {
        VersionCheckResult result;
        result.needsUpdate = true;
        result.isForceUpdate = page == u"update-forced";
        result.currentVersion = "1.1.0";
        result.latestVersion = "1.2.0";
        result.updateNote = "Faster file transfers and a new device list.";
        result.downloadLink = "https://palimo.app/download";
        ForceUpdateDialogHelper::show(
            *root.navigator(), [] {}, result, versions);
    }

    if (settings) {
        if (!PageHarness::pushPage(root, "screens/SettingsScreen.qml"))
            return 1;
        QTest::qWait(800);
        if (page.startsWith(u"logout-") && !QuickItems::click(window, "logoutButton"))
            return 1;
        QTest::qWait(600);
        if (page == u"logout-force" && !QuickItems::click(window, "logoutConfirmButton"))
            return 1; // the force-log-out dialog follows 2 s after the failure
    }

    // Let the entrance animations play out.
    QTest::qWait(2300);
    if (page == u"terms-document") {
        QQuickItem *text = findItem(window, "agreementText");
        if (!text)
            return 1;
        QMetaObject::invokeMethod(text, "linkActivated", Q_ARG(QString, "privacy"));
        QTest::qWait(600);
    }

    if (!window->grabWindow().save(output)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(output));
        return 1;
    }
    QTextStream(stdout) << "screenshot written to " << output << Qt::endl;
    return 0;
}
