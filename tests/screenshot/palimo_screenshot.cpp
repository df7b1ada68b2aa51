// Renders one page of the real window with a scripted session and writes it as
// a PNG, for scripts/screenshot:
//   palimo_screenshot PAGE LOCALE OUTPUT.png [narrow | WIDTHxHEIGHT]
// PAGE is splash, splash-keyring (the splash of a device whose keyring keeps
// its token back), share-keyring (the share page of a launch with a file while
// that keyring keeps the token back), login, login-failed, home, home-0, home-1, home-30,
// create-group, terms, terms-document, update, update-forced, settings,
// logout-confirm, logout-force, join-code, join-scan, scan, device-group,
// group-management, group-management-options, conversation, media-image,
// media-video, message-actions, file-menu, multi-select or storage-info; LOCALE a locale
// name such as en, de, zh_CN or zh_TW; "narrow" draws the window at its minimum
// width, WIDTHxHEIGHT at that size. The home pages show that many groups of a
// local backend (home: two) and create-group its dialog over one; the group
// pages run over the same backend, with a test pattern in place of the camera;
// conversation shows the first group's conversation with text, links, an image,
// a video, a document, a failed download, an own picture whose copy is gone, an upload in progress and own texts
// that were sent, read and that failed (the video needs ffmpeg); media-image and media-video open the media viewer from
// that conversation's image and video tiles; message-actions, multi-select and storage-info show the same conversation
// with the action sheet of a document with a text (opened by a right click), three messages selected, or the storage
// information dialog; file-menu with the context menu of the document's file, opened by a right click at the file's
// right end.
#include "api/app_version_service.h"
#include "api/chat_service.h"
#include "conversation/conversation_engine.h"
#include "conversation/download_service.h"
#include "conversation/download_settler.h"
#include "conversation/message_actions.h"
#include "conversation/multi_select_controller.h"
#include "platform/app_links.h"
#include "platform/paths.h"
#include "platform/platform_locale.h"
#include "platform/share_channel.h"
#include "router/my_app.h"
#include "screens/chat_screen_state.h"
#include "screens/share_status_screen_state.h"
#include "share/system_share_service.h"
#include "storage/local_storage_service.h"
#include "storage/preferences_store.h"
#include "storage/session_token_store.h"
#include "storage/stored_credentials.h"
#include "support/backend_devices.h"
#include "support/barcode_images.h"
#include "support/event_order.h"
#include "support/fake_secret_store.h"
#include "support/fake_session.h"
#include "support/fake_url_launcher.h"
#include "support/group_fixture.h"
#include "support/image_frame_source.h"
#include "support/page_harness.h"
#include "support/quick_items.h"
#include "utils/console.h"
#include "utils/task_timeout.h"
#include "widgets/force_update_dialog_helper.h"

#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <cstdio>

namespace {
int usage()
{
    std::fputs("usage: palimo_screenshot "
               "splash|splash-keyring|share-keyring|login|login-failed|home|home-0|home-1|home-30|create-group|terms|"
               "terms-document|update|update-forced|settings|logout-confirm|logout-force|join-code|join-scan|scan|"
               "device-group|group-management|group-management-options|conversation|media-image|media-video|"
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
    for (const char *name : { "peer-phone", "peer-laptop", "peer-desktop" })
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

// The stored conversation of the conversation page, with its files in `folder`.
QList<QJsonObject> sampleConversation(const QString &folder, const QString &peer)
{
    QImage picture(640, 400, QImage::Format_RGB32);
    picture.fill(QColor(0x3B, 0x82, 0xF6));
    for (int y = 0; y < 400; y += 40)
        for (int x = (y / 40) % 2 * 40; x < 640; x += 80)
            for (int dy = 0; dy < 40; ++dy)
                for (int dx = 0; dx < 40; ++dx)
                    picture.setPixelColor(x + dx, y + dy, QColor(0xF5, 0x9E, 0x0B));
    const QString image = folder + "/harbour.png";
    picture.save(image);
    const QString video = folder + "/clip.avi";
    QProcess ffmpeg;
    ffmpeg.start(QStandardPaths::findExecutable("ffmpeg"),
        { "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=10", "-t", "1", "-c:v", "mjpeg", "-y",
            video });
    ffmpeg.waitForFinished(60000);
    const QString document = folder + "/Quarterly report.pdf";
    for (const QString &path : { document, folder + "/slides.pptx" }) {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray(180'000, 'x'));
    }

    int minute = 0;
    const auto at = [&minute] {
        return QDateTime(QDate(2026, 3, 14), QTime(9, 0), Qt::UTC).addSecs(60 * minute++).toString(Qt::ISODateWithMs);
    };
    const auto record = [&](const QString &id, bool mine, QJsonObject keys) {
        keys.insert("id", id);
        keys.insert("timestamp", at());
        keys.insert("isMe", mine);
        keys.insert("sourceDeviceId", mine ? QString() : peer);
        if (!keys.contains("status"))
            keys.insert("status", mine ? "sent" : "read");
        return keys;
    };
    return {
        record("m1", false, { { "text", "Morning! The photos from the harbour are below." } }),
        record("m2", false,
            { { "fileType", "image" }, { "fileName", "harbour.png" }, { "filePath", image },
                { "fileUrl", "/api/files/harbour" } }),
        record(
            "m3", true, { { "text", "Great, thanks. The booking is at palimo.app/trip and https://example.org/map" } }),
        record("m4", true,
            { { "fileType", "video" }, { "fileName", "clip.avi" }, { "filePath", video }, { "isLocalSent", true } }),
        record("m5", false,
            { { "fileType", "document" }, { "fileName", "Quarterly report.pdf" }, { "filePath", document },
                { "text", "Figures for Q1" } }),
        record("m6", false,
            { { "fileType", "image" }, { "fileName", "scan.jpg" }, { "fileUrl", "/api/files/scan" },
                { "downloadFailed", true } }),
        // A picture sent from here whose copy is gone: the card that offers its download.
        record("m6b", true,
            { { "fileType", "image" }, { "fileName", "holiday.jpg" }, { "fileUrl", "/api/files/holiday" },
                { "isLocalSent", true } }),
        record("m7", true,
            { { "fileType", "document" }, { "fileName", "slides.pptx" }, { "filePath", folder + "/slides.pptx" },
                { "fileSize", 8'400'000 }, { "status", "uploading" }, { "isTemporary", true },
                { "uploadProgress", 0.42 }, { "transferSpeed", 1536.0 }, { "eta", 3 } }),
        // The delivery states side by side: sent, read, and one that failed.
        record("m8", true, { { "text", "Slides are on their way." } }),
        record("m9", true, { { "text", "Seen you got the report." }, { "status", "read" } }),
        record("m10", true, { { "text", "Sent while the server was away" }, { "status", "failed" } }),
    };
}

// The share sender's first steps: it waits for the session's token.
QCoro::Task<ShareOutcome> waitForToken(SessionTokenStore *tokens, ShareProgress progress, std::stop_token stop)
{
    progress("Verifying user identity...", "Checking login status");
    const bool read = co_await awaitUnlessStopped(tokens->untilRead(), std::move(stop));
    co_return read ? ShareOutcome::Sent : ShareOutcome::Failed;
}

QQuickItem *findItem(QObject *root, const char *objectName)
{
    return root->findChild<QQuickItem *>(QLatin1String(objectName));
}
} // namespace

int main(int argc, char *argv[])
{
    // Offscreen and in software unless the caller chose otherwise (a display
    // with OpenGL draws the camera's video as well).
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_QUICK_BACKEND", "software");
    }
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
    const bool mediaViewer = page == u"media-image" || page == u"media-video";
    const bool conversationSheet
        = page == u"message-actions" || page == u"file-menu" || page == u"multi-select" || page == u"storage-info";
    const bool conversation = page == u"conversation" || mediaViewer || conversationSheet;
    const bool homePage = page.startsWith(u"home") || page == u"create-group" || conversation;
    const bool groupPage = page.startsWith(u"join-") || page == u"scan" || page == u"device-group"
        || page.startsWith(u"group-management");
    session.groupList = sampleGroups();
    const bool keyringWaits = page == u"splash-keyring" || page == u"share-keyring";
    if (page.startsWith(u"splash") || page == u"share-keyring")
        session.loading = true;
    else if (homePage || groupPage || page.startsWith(u"terms") || page.startsWith(u"update") || settings)
        session.loggedIn = true;
    else if (page == u"login-failed")
        session.pendingFailure = "Server busy, try later"; // a refusal with the server's own message
    else if (page != u"login")
        return usage();
    if (page == u"logout-force")
        session.logoutResult = false; // a log-out that reports failure

    if (page == u"device-group") {
        session.groupList = { QVariantMap { { "id", "g1" }, { "name", "Home" } } };
        session.groupDevices = QJsonArray {
            QJsonObject { { "id", "d1" }, { "name", "ThinkPad" }, { "type", "Linux电脑" }, { "platform", "linux" },
                { "isCurrentDevice", true }, { "isOwner", true }, { "canRemove", false } },
            QJsonObject { { "id", "d2" }, { "name", "Pixel 8" }, { "type", "Android" }, { "platform", "android" },
                { "canRemove", true } },
            QJsonObject { { "id", "d3" }, { "name", "Office PC" }, { "type", "Windows电脑" }, { "platform", "windows" },
                { "canRemove", true } },
        };
    }

    QPointer<ImageFrameSource> camera;
    MyApp::Platform platform { [&preferences]() -> PreferencesStore & { return preferences; },
        PlatformLocale::parse(arguments[2]), [](int) {}, {},
        [&camera](QObject *owner) {
            camera = new ImageFrameSource(owner);
            return camera.data();
        } };
    // The keyring that keeps the token back: it answers that it cannot.
    FakeSecretStore secrets;
    secrets.mode = FakeSecretStore::Mode::Refuses;
    SessionTokenStore tokens(preferences, &secrets, home.path());
    MyApp root(session, platform);
    if (keyringWaits) {
        preferences.setString("auth_token_location", "secret_store");
        tokens.load();
        root.setSessionTokens(&tokens);
    }

    // The home pages run over the real group holder against a local backend.
    std::unique_ptr<DevBackend> backend;
    std::unique_ptr<GroupFixture> me;
    DesktopAppLinks links;
    SystemShareService share(links);
    if (homePage || groupPage) {
        // The group pages show the fourth group, this device and three more.
        const int count = groupPage           ? 4
            : page == u"home" || conversation ? 2
            : page == u"create-group"         ? 1
                                              : page.mid(5).toInt();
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

    // The conversation page's screen reads its conversation from a store of its own.
    std::unique_ptr<LocalStorageService> storage;
    std::unique_ptr<DownloadService> downloads;
    std::unique_ptr<DownloadSettler> settler;
    if (conversation) {
        storage = std::make_unique<LocalStorageService>(Paths::underRoot(home.path()), me->preferences);
        downloads = std::make_unique<DownloadService>([root = backend->serverRoot()] { return root; },
            [&] { return StoredCredentials(me->preferences).authToken(); }, storage->fileCache());
        settler = std::make_unique<DownloadSettler>(*downloads, *storage);
        QCoro::waitFor(storage->saveChatMessages(
            "group_g01", sampleConversation(home.path(), registerBackendDevice(*backend, "peer-tablet").serverId)));
        QCoro::waitFor(storage->flush());
        ChatScreenState::setWindowServices([&] {
            return ChatScreenServices { ConversationEngine::Services { *storage, me->service,
                                            me->manager.onConnectionStateChanged(), me->preferences,
                                            ChatService(backend->apiBase(), me->preferences), backend->serverRoot() },
                *downloads, *settler };
        });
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

    // The navigator has ended its transition, and a frame holds the page's layout.
    const auto pageInPlace = [window] {
        QObject *navigator = QuickItems::find(window, "rootNavigator");
        return QTest::qWaitFor([navigator] { return navigator && !navigator->property("busy").toBool(); }, 20000)
            && EventOrder::waitForFrame(window);
    };
    const auto popupOpened = [window](const char *name) {
        return QTest::qWaitFor(
            [window, name] {
                QObject *popup = QuickItems::find(window, name);
                return popup && popup->property("opened").toBool();
            },
            20000);
    };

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

    if (page == u"share-keyring") {
        auto *state = new ShareStatusScreenState(
            [&tokens](ShareProgress progress, std::stop_token stop) {
                return waitForToken(&tokens, std::move(progress), std::move(stop));
            },
            DesktopShareChannel::desktopInstance(), &tokens);
        QObject *share = root.navigator()->openPopup(
            "screens/ShareStatusScreenSimple.qml", { { "screenState", QVariant::fromValue(state) } });
        if (!share)
            return 1;
        state->setParent(share);
        if (!QTest::qWaitFor([window] { return QuickItems::isShown(findItem(window, "shareKeyringActions")); }, 20000)
            || !popupOpened("shareStatusScreen"))
            return 1;
    }

    if (settings) {
        if (!PageHarness::pushPage(root, "screens/SettingsScreen.qml") || !pageInPlace())
            return 1;
        if (page.startsWith(u"logout-")
            && (!QuickItems::click(window, "logoutButton") || !popupOpened("logoutConfirmDialog")))
            return 1;
        // The force-log-out dialog follows 2 s after the failure.
        if (page == u"logout-force"
            && (!QuickItems::click(window, "logoutConfirmButton") || !popupOpened("forceLogoutDialog")))
            return 1;
    }

    if (page == u"create-group") {
        if (!QTest::qWaitFor([window] { return QuickItems::canClick(window, "createGroupButton"); }, 20000)
            || !QuickItems::click(window, "createGroupButton"))
            return 1;
        if (!QTest::qWaitFor([window] { return QuickItems::find(window, "groupNameField") != nullptr; }, 20000))
            return 1;
        QuickItems::find(window, "groupNameField")->setProperty("text", "Team");
    }

    if (page.startsWith(u"join-")) {
        if (!PageHarness::pushPage(root, "screens/JoinGroupScreen.qml") || !pageInPlace())
            return 1;
        if (page == u"join-scan") {
            // The scanner's view is drawn before its picture comes.
            if (!QuickItems::click(window, "scanTab") || !QTest::qWaitFor([&] { return camera && camera->running(); })
                || !EventOrder::waitForFrame(window))
                return 1;
            camera->show(BarcodeImages::testPattern(QSize(640, 480)));
        }
    } else if (page == u"scan") {
        root.router()->go("/home/scan");
        if (!QTest::qWaitFor([&] { return camera && camera->running(); }) || !pageInPlace())
            return 1;
        camera->show(BarcodeImages::testPattern(QSize(1280, 720)));
    } else if (page == u"device-group") {
        root.router()->go("/home/device-group/g1");
    } else if (page.startsWith(u"group-management")) {
        const QVariantMap group { { "id", "g04" }, { "name", kGroupNames.value(3) },
            { "createdAt", "2026-01-04T10:00:00.000Z" } };
        if (!PageHarness::pushPage(root, "screens/GroupManagementScreen.qml", { { "group", group } }))
            return 1;
        if (!QTest::qWaitFor([&] { return QuickItems::isShown(QuickItems::findItem(window, "memberCard3")); }))
            return 1;
        // The page takes no input while it slides in.
        if (page == u"group-management-options" && (!pageInPlace() || !QuickItems::click(window, "memberCard0")))
            return 1;
    }

    // The conversation's screen, once its list has taken its first place at
    // the end and laid its bubbles out.
    QQuickItem *screen = nullptr;
    ChatScreenState *chat = nullptr;
    QQuickItem *list = nullptr;
    if (conversationSheet || mediaViewer) {
        if (!QTest::qWaitFor(
                [&] {
                    screen = QuickItems::findItem(window, "chatScreen");
                    chat = screen ? screen->property("screenState").value<ChatScreenState *>() : nullptr;
                    return chat && chat->actions() && chat->model()->rowCount() > 0;
                },
                20000))
            return 1;
        list = QuickItems::findItem(window, "messageList");
        if (!list
            || !QTest::qWaitFor(
                [&] { return chat->engine()->initialScrollDone() && !list->property("moving").toBool(); }, 20000)
            || !EventOrder::waitForFrame(window))
            return 1;
    }

    if (conversationSheet) {
        if (page == u"message-actions") {
            // The document with a text (the fifth message) in the middle of the list.
            QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 4), Q_ARG(int, 1));
            if (!EventOrder::waitForFrame(window))
                return 1;
            QQuickItem *bubble = nullptr;
            QList<QQuickItem *> pending { screen };
            while (!pending.isEmpty() && !bubble) {
                QQuickItem *item = pending.takeFirst();
                if (item->objectName() == u"messageBubble" && item->property("record").toMap().value("id") == "m5")
                    bubble = item;
                pending.append(item->childItems());
            }
            QQuickItem *body = bubble ? bubble->findChild<QQuickItem *>("bubbleBody") : nullptr;
            if (!body)
                return 1;
            QTest::mouseClick(
                window, Qt::RightButton, Qt::NoModifier, body->mapToScene(QPointF(4, body->height() / 2)).toPoint());
        } else if (page == u"file-menu") {
            // The file chip furthest right: an own message's, at the window's edge.
            QQuickItem *chip = nullptr;
            QList<QQuickItem *> pending { screen };
            while (!pending.isEmpty()) {
                QQuickItem *item = pending.takeFirst();
                if (item->objectName() == u"fileChip" && QuickItems::isShown(item)
                    && (!chip
                        || item->mapToScene(QPointF(item->width(), 0)).x()
                            > chip->mapToScene(QPointF(chip->width(), 0)).x()))
                    chip = item;
                pending.append(item->childItems());
            }
            if (!chip)
                return 1;
            // The menu opens where the pointer is, as for a user's click.
            const QPoint at = chip->mapToScene(QPointF(chip->width() - 4, chip->height() / 2)).toPoint();
            QCursor::setPos(window->mapToGlobal(at));
            QTest::mouseClick(window, Qt::RightButton, Qt::NoModifier, at);
        } else if (page == u"multi-select") {
            chat->actions()->trigger(MessageAction::MultiSelect, chat->model()->get(0));
            for (const QString id : { "m3", "m5" })
                chat->multiSelect()->toggleMessage(id);
        } else {
            QMetaObject::invokeMethod(screen, "runMaintenance", Q_ARG(QVariant, QString("storageInfo")));
        }
    }

    if (mediaViewer) {
        // The image and the video are the second and fourth messages, above
        // the end where the list opens: the list is brought to the tile's
        // message, as a person scrolls up to it, until the whole tile is in
        // view (bubbles above it may still grow as their thumbnails come),
        // and the tile is tapped, as the user opens it.
        const bool image = page == u"media-image";
        const char *tile = image ? "imageTile" : "videoTile";
        int row = -1;
        for (int i = 0; i < chat->model()->rowCount() && row < 0; ++i) {
            if (chat->model()->get(i).value("id") == (image ? "m2" : "m4"))
                row = i;
        }
        if (row < 0
            || !QTest::qWaitFor(
                [&] {
                    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, row), Q_ARG(int, 1));
                    QQuickItem *item = QuickItems::findItem(window, tile);
                    const QRectF shown = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
                    return QuickItems::isShown(item)
                        && shown.contains(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())));
                },
                20000)
            || !QuickItems::click(window, tile))
            return 1;
    }

    // A page that waits for the keyring is drawn as it stays: its spinner at
    // rest, the still mark in its place.
    if (keyringWaits
        && !QTest::qWaitFor(
            [window, shareKeyring = page == u"share-keyring"] {
                QObject *rest = QuickItems::find(window, shareKeyring ? "shareSpinnerRest" : "splashSpinnerRest");
                return rest && rest->property("resting").toBool();
            },
            20000))
        return 1;

    // Let the entrance animations play out: they tell no end, so the longest
    // of them (the login logo's two seconds) passes.
    QTest::qWait(2300);
    if (page == u"terms-document") {
        QQuickItem *text = findItem(window, "agreementText");
        if (!text)
            return 1;
        QMetaObject::invokeMethod(text, "linkActivated", Q_ARG(QString, "privacy"));
        if (!QTest::qWaitFor([window] { return QuickItems::isShown(findItem(window, "agreementDocumentScroll")); })
            || !EventOrder::waitForFrame(window))
            return 1;
    }

    if (!window->grabWindow().save(output)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(output));
        return 1;
    }
    QTextStream(stdout) << "screenshot written to " << output << Qt::endl;
    return 0;
}
