// Renders one page of the real window with a scripted session and writes it as
// a PNG, for scripts/screenshot:
//   palimo_screenshot PAGE LOCALE OUTPUT.png [narrow | WIDTHxHEIGHT]
// PAGE is splash, login, login-failed, home, home-0, home-1, home-30,
// create-group, terms, terms-document, update, update-forced, settings,
// logout-confirm, logout-force, media-image, media-video, message-actions,
// multi-select or storage-info (the conversation view's sheets and dialogs
// over the home window); LOCALE a locale name such as en, de, zh_CN
// or zh_TW; "narrow" draws the window at its minimum width, WIDTHxHEIGHT at
// that size. The home pages show that many groups of a local backend (home:
// two) and create-group its dialog over one.
#include "conversation/message_actions.h"
#include "conversation/multi_select_controller.h"
#include "platform/app_links.h"
#include "platform/platform_locale.h"
#include "router/my_app.h"
#include "screens/media_viewer_state.h"
#include "services/app_version_service.h"
#include "services/conversation_document.h"
#include "services/message_actions_service.h"
#include "services/preferences_store.h"
#include "services/system_share_service.h"
#include "support/backend_devices.h"
#include "support/fake_file_launcher.h"
#include "support/fake_session.h"
#include "support/fake_share_sheet.h"
#include "support/fake_url_launcher.h"
#include "support/group_fixture.h"
#include "support/page_harness.h"
#include "support/quick_items.h"
#include "utils/console.h"
#include "widgets/force_update_dialog_helper.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QQmlComponent>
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
    std::fputs("usage: palimo_screenshot splash|login|login-failed|home|home-0|home-1|home-30|create-group|terms|"
               "terms-document|update|update-forced|settings|logout-confirm|logout-force|media-image|media-video|"
               "message-actions|multi-select|storage-info LOCALE OUTPUT.png "
               "[narrow|WIDTHxHEIGHT]\n",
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

// Names of the groups of the home pages, the first ones first.
const QStringList kGroupNames { "Home", "Work", "Family photos", "Travel 2026", "Study notes", "Project Aurora",
    "Receipts", "Music", "Design drafts", "Weekend trip", "Recipes", "Garden", "Books to read", "Office printers",
    "Kids' school", "Car", "Apartment", "Running club", "Band rehearsal", "Client Müller GmbH",
    "A group with a rather long name that does not fit", "Tax 2025", "Phone backups", "Wallpapers", "Podcasts", "Scans",
    "Board games", "Holiday cards", "Camera roll", "Archive" };

// This device at the local backend with `count` groups, each with one to four
// of its devices; the first group is the current one.
bool prepareGroups(const DevBackend &backend, GroupFixture &me, int count)
{
    if (!me.registerDevice())
        return false;
    QStringList peers;
    for (const QString &name : { "peer-phone", "peer-laptop", "peer-desktop" })
        peers.append(registerBackendDevice(backend, name).serverId);
    QJsonObject state = backend.get("/state").toObject();
    QJsonObject groups = state.value("groups").toObject();
    for (int i = 0; i < count; ++i) {
        const QString id = QStringLiteral("g%1").arg(i + 1, 2, 10, QLatin1Char('0'));
        groups.insert(id,
            QJsonObject { { "id", id }, { "name", kGroupNames.value(i) }, { "ownerId", me.serverDeviceId() },
                { "createdAt", QStringLiteral("2026-01-%1T10:00:00.000Z").arg(i % 28 + 1, 2, 10, QLatin1Char('0')) },
                { "deviceIds",
                    QJsonArray::fromStringList(QStringList { me.serverDeviceId() } + peers.mid(0, i % 4)) } });
    }
    state.insert("groups", groups);
    backend.post("/state", state);
    me.preferences.setString("current_group_id", "g01");
    return true;
}

// An item of the module's types in the window, built from QML text.
QObject *place(MyApp &root, const QByteArray &body, const QVariantMap &properties = {})
{
    QQmlComponent component(&root.engine());
    component.setData("import QtQuick\nimport Palimo\n" + body, QUrl("qrc:/Palimo/placed.qml"));
    QVariantMap initial = properties;
    initial.insert("parent", QVariant::fromValue(root.window()->contentItem()));
    QObject *item = component.createWithInitialProperties(initial);
    if (!item)
        std::fputs(qPrintable(component.errorString()), stderr);
    return item;
}

// A landscape picture, and a short clip of it when ffmpeg is there.
QString samplePicture(const QTemporaryDir &dir)
{
    QImage image(1200, 800, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 800);
    sky.setColorAt(0, QColor(0x4A90D9));
    sky.setColorAt(1, QColor(0xF5C26B));
    painter.fillRect(image.rect(), sky);
    painter.setBrush(QColor(0x2E5E3A));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPoint(300, 900), 600, 380);
    painter.drawEllipse(QPoint(1000, 950), 700, 420);
    painter.end();
    const QString path = dir.filePath("sunset.jpg");
    image.save(path);
    return path;
}

QString sampleClip(const QTemporaryDir &dir, const QString &picture)
{
    const QString path = dir.filePath("sunset.mp4");
    QProcess::execute("ffmpeg",
        { "-loglevel", "quiet", "-y", "-loop", "1", "-i", picture, "-t", "1", "-pix_fmt", "yuv420p", "-vf",
            "scale=640:-2", path });
    return path;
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
    if (arguments.size() != 4 && arguments.size() != 5)
        return usage();
    const bool narrow = arguments.size() == 5 && arguments[4] == u"narrow";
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
    const bool conversationSheet = page.startsWith(u"media-") || page == u"message-actions" || page == u"multi-select"
        || page == u"storage-info";
    const bool homePage = page.startsWith(u"home") || page == u"create-group";
    session.groupList = sampleGroups();
    if (page == u"splash")
        session.loading = true;
    else if (homePage || page.startsWith(u"terms") || page.startsWith(u"update") || settings || conversationSheet)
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

    // The home pages run over the real group holder against a local backend.
    std::unique_ptr<DevBackend> backend;
    std::unique_ptr<GroupFixture> me;
    DesktopAppLinks links;
    SystemShareService share(links);
    if (homePage) {
        const int count = page == u"home" ? 2 : page == u"create-group" ? 1 : page.mid(5).toInt();
        backend = std::make_unique<DevBackend>();
        if (!backend->start())
            return 1;
        me = std::make_unique<GroupFixture>(*backend);
        if (!prepareGroups(*backend, *me, count))
            return 1;
        root.setGroups(&me->holder);
        root.setHomeServices(
            { &me->service, &me->manager, &me->refresher, &share, backend->apiBase(), &me->preferences });
    }

    if (!root.load())
        return 1;
    QQuickWindow *window = root.window();
    if (arguments.size() == 5 && !narrow) {
        const QStringList size = arguments[4].split(u'x');
        if (size.size() != 2)
            return usage();
        window->resize(
            std::max(size[0].toInt(), window->minimumWidth()), std::max(size[1].toInt(), window->minimumHeight()));
    }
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

    if (page == u"create-group") {
        QTest::qWait(800);
        if (!QuickItems::click(window, "createGroupButton"))
            return 1;
        QTest::qWait(300);
        if (QObject *field = QuickItems::find(window, "groupNameField"))
            field->setProperty("text", "Team");
    }

    // The conversation view's sheets, with sample messages.
    FakeShareSheet shareSheet;
    FakeFileLauncher files;
    MultiSelectController multiSelect;
    std::unique_ptr<MessageActionHandler> handler;
    if (conversationSheet) {
        QTest::qWait(800);
        const QString picture = samplePicture(home);
        if (page.startsWith(u"media-")) {
            const bool video = page == u"media-video";
            QObject *holder
                = place(root, "Item { anchors.fill: parent; property alias viewer: v; MediaViewer { id: v } }");
            if (!holder)
                return 1;
            QObject *viewer = holder->property("viewer").value<QObject *>();
            auto *state = viewer->property("state").value<MediaViewerState *>();
            const QVariantMap image { { "id", "1" }, { "fileType", "image" }, { "fileName", "sunset.jpg" },
                { "filePath", picture } };
            const QVariantMap clip { { "id", "2" }, { "fileType", "video" }, { "fileName", "sunset.mp4" },
                { "filePath", video ? sampleClip(home, picture) : QString() } };
            const QVariantMap other { { "id", "3" }, { "fileType", "image" }, { "fileName", "beach.png" } };
            state->openOn({ image, clip, other }, video ? "2" : "1");
            QMetaObject::invokeMethod(viewer, "open");
        } else if (page == u"message-actions") {
            auto document = std::make_shared<ConversationDocument>("g1",
                QList<QJsonObject> { QJsonObject { { "id", "m1" }, { "text", "The photos from Saturday" },
                    { "fileType", "image" }, { "fileName", "sunset.jpg" }, { "filePath", picture } } },
                [](QList<QJsonObject>) -> QCoro::Task<> { co_return; });
            MessageActionHandler::Services services;
            services.actions = std::make_shared<MessageActionsService>(QUrl("http://127.0.0.1:9"), preferences);
            services.document = document;
            services.files = &files;
            services.shareSheet = &shareSheet;
            handler = std::make_unique<MessageActionHandler>(services);
            QObject *sheet
                = place(root, "MessageActionSheet {}", { { "handler", QVariant::fromValue(handler.get()) } });
            if (!sheet)
                return 1;
            QMetaObject::invokeMethod(sheet, "openFor", Q_ARG(QVariant, document->at(0).toVariantMap()));
        } else if (page == u"multi-select") {
            multiSelect.enterMultiSelectMode();
            for (const QString id : { "a", "b", "c" })
                multiSelect.selectMessage(id);
            if (!place(root,
                    "MultiSelectToolbar { property var controller; selectedCount: controller.selectedCount; "
                    "width: parent ? parent.width : 0; y: parent ? parent.height - height : 0 }",
                    { { "controller", QVariant::fromValue(&multiSelect) } }))
                return 1;
        } else {
            QObject *dialog = place(root, "Item { property alias dialog: d; StorageInfoDialog { id: d } }");
            if (!dialog)
                return 1;
            QObject *storage = dialog->property("dialog").value<QObject *>();
            QObject *info = storage->property("info").value<QObject *>();
            info->setProperty("processedMessageIds", 42);
            info->setProperty("timestampRecords", 42);
            info->setProperty("interfaceMessages", 128);
            info->setProperty("connected", true);
            info->setProperty("lastMessageReceived", QDateTime::currentDateTime().addSecs(-185));
            QMetaObject::invokeMethod(storage, "show");
        }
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
