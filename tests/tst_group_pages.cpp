#include "config/delay_scale.h"
#include "l10n/l10n.h"
#include "screens/join_group_state.h"
#include "support/app_under_test.h"
#include "support/backend_devices.h"
#include "support/barcode_images.h"
#include "support/console_capture.h"
#include "support/event_order.h"
#include "support/group_fixture.h"
#include "support/image_frame_source.h"
#include "support/page_harness.h"
#include "support/quick_items.h"
#include "support/scaled_backend.h"
#include "widgets/qr_scanner.h"

#include <QCameraDevice>
#include <QMediaDevices>
#include <QtTest>

// The group pages in the real window, with the real group holder against
// dev-backend and a picture source standing in for the camera: the join page
// and the scan page join and close, the device group page leaves through the
// session, and the group management page loads, renames, removes and leaves.
class TestGroupPages : public QObject
{
    Q_OBJECT

    static constexpr int kWaitMs = 20000;
    const QString kApi = QStringLiteral("/api/device-auth");

    ScaledBackend m_backend { kTestScale };
    std::unique_ptr<ConsoleCapture> m_console;
    std::unique_ptr<GroupFixture> m_me;
    BackendDevice m_peer;
    std::unique_ptr<AppUnderTest> m_shell;
    QPointer<ImageFrameSource> m_camera; // the newest scanner's pictures
    bool m_withCamera = true;

    QQuickWindow *window() const { return m_shell->window(); }
    NoticeCenter &notices() const { return *m_shell->app->notices(); }
    const AppLocalizations &texts() const { return *L10n::instance().texts(); }

    // This device registered, with a group g1 it shares with a peer and whose join code is known.
    void putGroupWithCode(const QString &groupId, const QString &joinCode, const QStringList &deviceIds)
    {
        putBackendGroup(m_backend, groupId, deviceIds);
        QJsonObject state = m_backend.get("/state").toObject();
        QJsonObject groups = state.value("groups").toObject();
        QJsonObject group = groups.value(groupId).toObject();
        group.insert("joinCode", joinCode);
        groups.insert(groupId, group);
        state.insert("groups", groups);
        m_backend.post("/state", state);
    }

    bool startShell(const AppLocale &locale = AppLocale("en"))
    {
        m_shell = std::make_unique<AppUnderTest>(locale);
        m_shell->session.loggedIn = true;
        m_shell->preferences.setBool("terms_accepted", true);
        m_shell->prepare = [this](MyApp &app) {
            app.setGroups(&m_me->holder);
            // Connected before the window's own bindings, so a notice's times
            // are taken as the centre starts and ends it, not after the
            // window has redrawn for it.
            connect(app.notices(), &NoticeCenter::currentChanged, this, &TestGroupPages::noticeChanged);
        };
        if (m_withCamera) {
            m_shell->videoSource = [this](QObject *owner) {
                m_camera = new ImageFrameSource(owner);
                return m_camera.data();
            };
        }
        return m_shell->load() && QTest::qWaitFor([this] { return m_shell->topPage() == "homeScreen"; }, kWaitMs);
    }
    bool waitTopPage(const QString &name)
    {
        return QTest::qWaitFor([&] { return m_shell->topPage() == name && !m_shell->navigatorBusy(); }, kWaitMs);
    }
    bool shown(const QString &name) const { return QuickItems::isShown(QuickItems::findItem(window(), name)); }
    // Whether no dialog or sheet is on screen, closing ones included; a
    // modal one takes the clicks until it has gone.
    bool noPopups() const
    {
        for (const char *name : { "removeDeviceDialog", "renameDeviceDialog", "renameGroupDialog",
                 "dissolveGroupDialog", "leaveGroupDialog", "memberOptionsSheet", "renameProgressDialog" }) {
            QObject *popup = QuickItems::find(window(), name);
            if (popup && popup->property("visible").toBool())
                return false;
        }
        return true;
    }
    // Whether the dialog or sheet of that name is open.
    bool opened(const QString &name) const
    {
        QObject *popup = QuickItems::find(window(), name);
        return popup && popup->property("opened").toBool();
    }
    // The member options slide in from below the window: a click before
    // they are in place lands outside it.
    bool sheetOpened() const { return opened("memberOptionsSheet"); }
    void setText(const QString &field, const QString &text)
    {
        QObject *item = QuickItems::find(window(), field);
        QVERIFY2(item, qPrintable(field));
        item->setProperty("text", text);
    }
    QJsonObject lastRequestBody(const QString &path) const
    {
        const QJsonArray requests = m_backend.requests(kApi + path);
        if (requests.isEmpty())
            return {};
        return QJsonDocument::fromJson(requests.last().toObject().value("body").toString().toUtf8()).object();
    }
    // Every notice that shows, as text, while the test runs, and how long the
    // first one stayed.
    QStringList m_notices;
    QElapsedTimer m_firstNotice;
    qint64 m_firstNoticeMs = -1;
    bool m_recording = false;
    // A notice's time is checked at half its real length, not at the tests'
    // twentieth: a busy machine's scheduling (tens of milliseconds) then stays
    // well inside the check's margin.
    static constexpr double kTestScale = 0.05;
    static constexpr double kNoticeTimingScale = 0.5;
    void recordNotices()
    {
        DelayScale::setFactorForTesting(kNoticeTimingScale);
        m_recording = true;
    }
    // A shell of its own with the management page of group g1 on top, its notices recorded.
    bool openGroupPage()
    {
        if (!startShell())
            return false;
        recordNotices();
        return PageHarness::pushPage(*m_shell->app, "screens/GroupManagementScreen.qml",
                   { { "group", QVariantMap { { "id", "g1" }, { "name", "Group g1" } } } })
            && waitTopPage("groupManagementScreen");
    }
    void noticeChanged()
    {
        if (!m_recording)
            return;
        // The first notice has gone when the centre hides it, or when it
        // puts a waiting notice in its place (which is one change only).
        if (m_notices.size() == 1 && m_firstNoticeMs < 0)
            m_firstNoticeMs = m_firstNotice.elapsed();
        if (notices().showing()) {
            if (m_notices.isEmpty())
                m_firstNotice.start();
            m_notices.append(notices().text());
        }
    }
    // The first notice, raised by a page that then closed, stayed for its whole
    // default duration: closing the page did not take it away.
    void verifyNoticeLastedItsTime()
    {
        const qint64 duration = DelayScale::scaledMs(NoticeCenter::kDefaultDurationMs);
        QVERIFY2(QTest::qWaitFor([this] { return m_firstNoticeMs >= 0; }, kWaitMs), qPrintable(m_notices.join(" | ")));
        // Coarse timers may fire up to 5 % early, and on a busy machine an end
        // 11 % early was seen (178 of 200 ms) with nothing else ending it; a
        // notice taken away as the page closes ends far sooner.
        QVERIFY2(m_firstNoticeMs >= duration * 0.8, qPrintable(QString::number(m_firstNoticeMs)));
    }

private slots:
    void initTestCase() { QVERIFY(m_backend.start()); }
    void init()
    {
        m_backend.reset();
        m_console = std::make_unique<ConsoleCapture>();
        m_me = std::make_unique<GroupFixture>(m_backend);
        QVERIFY(m_me->registerDevice());
        m_peer = registerBackendDevice(m_backend, "local-peer");
        QVERIFY(!m_peer.serverId.isEmpty());
        m_withCamera = true;
        m_recording = false;
        m_notices.clear();
        m_firstNoticeMs = -1;
    }
    void cleanup()
    {
        m_shell.reset();
        m_me.reset();
        m_console.reset();
        L10n::instance().setLocale(AppLocale("en"));
        DelayScale::setFactorForTesting(kTestScale);
    }

    void theJoinPageOpensInCodeInputAndJoinsATypedCode()
    {
        putGroupWithCode("g7", "ABCD1234", { m_peer.serverId });
        QVERIFY(startShell());
        recordNotices();
        QVERIFY(PageHarness::pushPage(*m_shell->app, "screens/JoinGroupScreen.qml"));
        QVERIFY(waitTopPage("joinGroupScreen"));
        QVERIFY(shown("input_mode"));
        QVERIFY(!shown("scan_mode"));
        QVERIFY(!window()->findChild<QrScanner *>());

        setText("codeField", "  abcd1234 ");
        QVERIFY(QuickItems::click(window(), "joinButton"));
        QVERIFY(waitTopPage("homeScreen"));
        QCOMPARE(lastRequestBody("/join-group"), (QJsonObject { { "joinCode", "ABCD1234" } }));
        QCOMPARE(m_notices, QStringList { texts().joinGroupSuccessExclamation() });
        QCOMPARE(m_me->holder.currentGroupId(), "g7");
    }

    void aScannedPayloadJoinsWithItsCodeAndGroup()
    {
        putGroupWithCode("g7", "ABCD1234", { m_peer.serverId });
        QVERIFY(startShell());
        recordNotices();
        QVERIFY(PageHarness::pushPage(*m_shell->app, "screens/JoinGroupScreen.qml"));
        QVERIFY(waitTopPage("joinGroupScreen"));
        QVERIFY(QuickItems::click(window(), "scanTab"));
        QTRY_VERIFY_WITH_TIMEOUT(shown("scan_mode") && m_camera && m_camera->running(), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!shown("startingCameraPanel"), kWaitMs);
        QVERIFY(m_camera->show(
            BarcodeImages::qrCode(R"({"type":"palimo_group_join","joinCode":"ABCD1234","groupId":"g7"})")));
        QVERIFY(waitTopPage("homeScreen"));
        QCOMPARE(lastRequestBody("/join-group"), (QJsonObject { { "joinCode", "ABCD1234" }, { "groupId", "g7" } }));
        // A scan soon after the camera started closes the page while the
        // camera's tip still shows; the success notice waits its turn after it.
        QTRY_COMPARE_WITH_TIMEOUT(m_notices,
            (QStringList { texts().desktopCameraUnstableTip(), texts().joinGroupSuccessExclamation() }), kWaitMs);
    }

    void aRefusedScanLeavesTheJoinPageOpenInScanMode()
    {
        QVERIFY(startShell());
        recordNotices();
        QVERIFY(PageHarness::pushPage(*m_shell->app, "screens/JoinGroupScreen.qml"));
        QVERIFY(waitTopPage("joinGroupScreen"));
        QVERIFY(QuickItems::click(window(), "scanTab"));
        QTRY_VERIFY_WITH_TIMEOUT(m_camera && m_camera->running(), kWaitMs);
        QVERIFY(m_camera->show(BarcodeImages::qrCode("NOSUCH12")));
        QTRY_COMPARE_WITH_TIMEOUT(m_notices.size(), 2, kWaitMs);
        QVERIFY(m_me->holder.errorMessage().endsWith("邀请码无效或已过期"));
        // The server's own words stay as it sent them.
        QCOMPARE(m_notices.last(), "Failed to join group: Exception: 邀请码无效或已过期");
        // Past the pause after which a join that went through closes the page.
        EventOrder::waitPastTimers(DelayScale::scaled(JoinGroupState::kCloseDelay));
        QCOMPARE(m_shell->topPage(), "joinGroupScreen");
        QVERIFY(shown("scan_mode"));
        // Back to code input releases the camera.
        QVERIFY(QuickItems::click(window(), "codeTab"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_camera, kWaitMs);
    }

    void withoutACameraTheJoinPageReturnsToCodeInput()
    {
        if (!QMediaDevices::videoInputs().isEmpty())
            QSKIP("this machine has a camera");
        m_withCamera = false;
        QVERIFY(startShell());
        recordNotices();
        QVERIFY(PageHarness::pushPage(*m_shell->app, "screens/JoinGroupScreen.qml"));
        QVERIFY(waitTopPage("joinGroupScreen"));
        QVERIFY(QuickItems::click(window(), "scanTab"));
        QTRY_COMPARE_WITH_TIMEOUT(m_notices.size(), 2, kWaitMs);
        QCOMPARE(m_notices.last(), texts().cameraUnavailableSwitchedToInput());
        QTRY_VERIFY_WITH_TIMEOUT(shown("input_mode") && !shown("scan_mode"), kWaitMs);
    }

    void theScanPageClosesAfterEveryJoin_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("scanned");
        QTest::addColumn<QString>("notice");
        QTest::newRow("joined") << "en"
                                << "ABCD1234" << texts().joinGroupSuccess();
        QTest::newRow("refused") << "en"
                                 << "WXYZ9876"
                                 << "Failed to join group: Exception: 邀请码无效或已过期";
        // The app's own words in the reader's language, the server's as it sent them.
        QTest::newRow("refused, in German") << "de"
                                            << "WXYZ9876"
                                            << "Beitritt zur Gruppe fehlgeschlagen: Exception: 邀请码无效或已过期";
    }
    void theScanPageClosesAfterEveryJoin()
    {
        QFETCH(QString, language);
        QFETCH(QString, scanned);
        QFETCH(QString, notice);
        putGroupWithCode("g7", "ABCD1234", { m_peer.serverId });
        QVERIFY(startShell(AppLocale(language)));
        recordNotices();
        m_shell->app->router()->go("/home/scan");
        QVERIFY(waitTopPage("qrScanScreen"));
        QTRY_VERIFY_WITH_TIMEOUT(m_camera && m_camera->running(), kWaitMs);
        QVERIFY(m_camera->show(BarcodeImages::qrCode("https://palimo.app/not-a-code")));
        QVERIFY(m_camera->show(BarcodeImages::qrCode(scanned)));
        QVERIFY(waitTopPage("homeScreen"));
        QCOMPARE(m_shell->app->router()->location(), "/home");
        QCOMPARE(lastRequestBody("/join-group"), (QJsonObject { { "joinCode", scanned } }));
        QTRY_COMPARE_WITH_TIMEOUT(m_notices, QStringList { notice }, kWaitMs);
        verifyNoticeLastedItsTime();
    }

    void theScanPagesManualCodeIsEightCharacters()
    {
        putGroupWithCode("g7", "ABCD1234", { m_peer.serverId });
        QVERIFY(startShell());
        m_shell->app->router()->go("/home/scan");
        QVERIFY(waitTopPage("qrScanScreen"));
        QVERIFY(QuickItems::click(window(), "manualInputButton"));
        QTRY_VERIFY_WITH_TIMEOUT(opened("manualInputDialog"), kWaitMs);
        setText("manualCodeField", "ABCD123");
        // The code is judged as the button is clicked; one taken would close the dialog at once.
        QVERIFY(QuickItems::click(window(), "manualJoinButton"));
        QVERIFY(opened("manualInputDialog"));
        QVERIFY(m_backend.requests(kApi + "/join-group").isEmpty());
        setText("manualCodeField", "abcd1234");
        QVERIFY(QuickItems::click(window(), "manualJoinButton"));
        QVERIFY(waitTopPage("homeScreen"));
        QCOMPARE(lastRequestBody("/join-group"), (QJsonObject { { "joinCode", "abcd1234" } })); // case kept
    }

    // The session loads while it leaves; the page still sees the outcome,
    // closes, and its notice stays on the window.
    void leavingFromTheDeviceGroupPageClosesIt()
    {
        QVERIFY(startShell());
        recordNotices();
        m_shell->session.groupList = { QVariantMap { { "id", "g1" }, { "name", "Home" } } };
        m_shell->session.groupDevices
            = QJsonArray { QJsonObject { { "id", "d1" }, { "name", "Laptop" }, { "isCurrentDevice", true } } };
        m_shell->session.leaveResult = true;
        m_shell->app->router()->go("/home/device-group/g1");
        QVERIFY(waitTopPage("deviceGroupScreen"));
        QTRY_VERIFY_WITH_TIMEOUT(shown("deviceCard0"), kWaitMs);
        QCOMPARE(QuickItems::text(window(), "pageTitle"), "Home");
        QVERIFY(!shown("removeButton"));

        QVERIFY(QuickItems::click(window(), "menuButton"));
        QTRY_VERIFY_WITH_TIMEOUT(opened("groupMenu") && shown("leaveMenuItem"), kWaitMs);
        QVERIFY(QuickItems::click(window(), "leaveMenuItem"));
        QTRY_VERIFY_WITH_TIMEOUT(opened("leaveGroupDialog"), kWaitMs);
        QVERIFY(QuickItems::click(window(), "dialogConfirmButton"));
        QVERIFY(waitTopPage("homeScreen"));
        QCOMPARE(m_shell->session.leftGroups, QStringList { "g1" });
        QCOMPARE(m_notices, QStringList { texts().leaveGroupSuccess() });
        verifyNoticeLastedItsTime();
    }

    void theManagementPageLoadsDetailsThenMembers()
    {
        putBackendGroup(m_backend, "g1", { m_me->serverDeviceId(), m_peer.serverId });
        QVERIFY(openGroupPage());
        QTRY_VERIFY_WITH_TIMEOUT(shown("memberCard1"), kWaitMs);
        const QJsonArray requests = m_backend.requests();
        QStringList order;
        for (const QJsonValue &request : requests) {
            const QString path = request.toObject().value("path").toString();
            if (path.startsWith(kApi + "/groups/g1"))
                order.append(path.mid(kApi.size()));
        }
        QCOMPARE(order, (QStringList { "/groups/g1", "/groups/g1/devices" }));
        QCOMPARE(QuickItems::text(window(), "membersTitle"), texts().groupMembers() + " (2)");
        // Every card shows its device's whole name.
        for (const char *card : { "memberCard0", "memberCard1" }) {
            QQuickItem *name = QuickItems::findItem(window(), card)->findChild<QQuickItem *>("memberName");
            QVERIFY(name);
            QTRY_VERIFY_WITH_TIMEOUT(!name->property("text").toString().isEmpty(), kWaitMs);
            QTRY_VERIFY2_WITH_TIMEOUT(name->width() > 0 && !name->property("truncated").toBool(),
                qPrintable(QString("%1 %2 px").arg(name->property("text").toString()).arg(name->width())), kWaitMs);
        }
    }

    void renamingTheGroupFromTheManagementPage_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QString>("title");
        QTest::newRow("blank") << "   " << texts().groupNameHint() << "Group g1";
        QTest::newRow("101 units") << QString(101, 'n') << texts().groupRenameFailed() << "Group g1";
        QTest::newRow("100 units") << QString(100, 'n') << texts().groupRenameSuccess() << QString(100, 'n');
    }
    void renamingTheGroupFromTheManagementPage()
    {
        QFETCH(QString, name);
        QFETCH(QString, notice);
        QFETCH(QString, title);
        putBackendGroup(m_backend, "g1", { m_me->serverDeviceId(), m_peer.serverId });
        QVERIFY(openGroupPage());
        QTRY_VERIFY_WITH_TIMEOUT(shown("renameGroupButton"), kWaitMs);
        QVERIFY(QuickItems::click(window(), "renameGroupButton"));
        QTRY_VERIFY_WITH_TIMEOUT(opened("renameGroupDialog"), kWaitMs);
        setText("nameField", name);
        QVERIFY(QuickItems::click(window(), "nameOkButton"));
        QTRY_COMPARE_WITH_TIMEOUT(m_notices, QStringList { notice }, kWaitMs);
        QCOMPARE(QuickItems::text(window(), "pageTitle"), title);
        QCOMPARE(opened("renameGroupDialog"), name.trimmed().isEmpty());
    }

    void theOptionsOfTheMembersAndTheirActions()
    {
        putBackendGroup(m_backend, "g1", { m_me->serverDeviceId(), m_peer.serverId });
        QVERIFY(openGroupPage());
        QTRY_VERIFY_WITH_TIMEOUT(shown("memberCard1"), kWaitMs);

        // Another device offers removal; removing reloads the list.
        QVERIFY(QuickItems::click(window(), "memberCard1"));
        QTRY_VERIFY_WITH_TIMEOUT(sheetOpened() && shown("option_remove"), kWaitMs);
        QVERIFY(!QuickItems::findItem(window(), "option_leave"));
        QVERIFY(QuickItems::click(window(), "option_remove"));
        QTRY_VERIFY_WITH_TIMEOUT(opened("removeDeviceDialog"), kWaitMs);
        QVERIFY(QuickItems::click(window(), "removeConfirmButton"));
        QTRY_COMPARE_WITH_TIMEOUT(m_notices, QStringList { texts().deviceRemoved() }, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(
            shown("memberCard0") && !QuickItems::findItem(window(), "memberCard1") && noPopups(), kWaitMs);
        QCOMPARE(lastRequestBody("/remove-device"),
            (QJsonObject { { "groupId", "g1" }, { "targetDeviceId", m_peer.serverId } }));

        // This device, now alone: rename it, then dissolve the group.
        QVERIFY(QuickItems::click(window(), "memberCard0"));
        QTRY_VERIFY_WITH_TIMEOUT(sheetOpened() && shown("option_renameDevice") && shown("option_dissolve"), kWaitMs);
        QVERIFY(QuickItems::click(window(), "option_renameDevice"));
        QTRY_VERIFY_WITH_TIMEOUT(opened("renameDeviceDialog"), kWaitMs);
        setText("nameField", " Work laptop ");
        QVERIFY(QuickItems::click(window(), "nameOkButton"));
        QTRY_COMPARE_WITH_TIMEOUT(m_notices.size(), 2, kWaitMs);
        QCOMPARE(m_notices.last(), texts().deviceRenameSuccess());
        QCOMPARE(lastRequestBody("/rename-device"), (QJsonObject { { "newName", "Work laptop" } }));
        QTRY_VERIFY_WITH_TIMEOUT(noPopups(), kWaitMs);

        QVERIFY(QuickItems::click(window(), "memberCard0"));
        QTRY_VERIFY_WITH_TIMEOUT(sheetOpened() && shown("option_dissolve"), kWaitMs);
        QVERIFY(QuickItems::click(window(), "option_dissolve"));
        QTRY_VERIFY_WITH_TIMEOUT(opened("dissolveGroupDialog"), kWaitMs);
        QVERIFY(QuickItems::click(window(), "leavingConfirmButton"));
        QVERIFY(waitTopPage("homeScreen"));
        QTRY_COMPARE_WITH_TIMEOUT(m_notices.size(), 3, kWaitMs);
        QCOMPARE(m_notices.last(), texts().groupDissolveSuccess());
        QCOMPARE(lastRequestBody("/leave-group"), (QJsonObject { { "groupId", "g1" } }));
    }

    // This device's card shows the name the backend took as the dialog's
    // notice comes, and keeps its name when the backend refuses it.
    void renamingThisDeviceShowsOnItsCardAtOnce_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<bool>("renamed");
        QTest::newRow("accepted") << 200 << texts().deviceRenameSuccess() << true;
        QTest::newRow("refused") << 500 << texts().deviceRenameFailed() << false;
    }
    void renamingThisDeviceShowsOnItsCardAtOnce()
    {
        QFETCH(int, status);
        QFETCH(QString, notice);
        QFETCH(bool, renamed);
        putBackendGroup(m_backend, "g1", { m_me->serverDeviceId(), m_peer.serverId });
        if (status != 200)
            m_backend.script({ { "method", "PUT" }, { "path", kApi + "/rename-device" }, { "status", status },
                { "body", QJsonObject { { "success", false } } } });
        QVERIFY(openGroupPage());
        QTRY_VERIFY_WITH_TIMEOUT(shown("memberCard1"), kWaitMs);
        // The cards in the order drawn, this device's marked by its chip.
        const auto ownCard = [this]() -> QQuickItem * {
            for (const char *name : { "memberCard0", "memberCard1" }) {
                QQuickItem *card = QuickItems::findItem(window(), name);
                QQuickItem *chip = card ? card->findChild<QQuickItem *>("myselfChip") : nullptr;
                if (chip && chip->isVisible())
                    return card;
            }
            return nullptr;
        };
        const auto ownName = [&ownCard]() {
            QQuickItem *card = ownCard();
            QQuickItem *name = card ? card->findChild<QQuickItem *>("memberName") : nullptr;
            return name ? name->property("text").toString() : QString();
        };
        QTRY_VERIFY_WITH_TIMEOUT(!ownName().isEmpty(), kWaitMs);
        const QString before = ownName();
        const int requestsBefore = m_backend.requests(kApi + "/groups/g1/devices").size();

        QVERIFY(QuickItems::click(window(), ownCard()->objectName()));
        QTRY_VERIFY_WITH_TIMEOUT(sheetOpened() && shown("option_renameDevice"), kWaitMs);
        QVERIFY(QuickItems::click(window(), "option_renameDevice"));
        QTRY_VERIFY_WITH_TIMEOUT(opened("renameDeviceDialog"), kWaitMs);
        setText("nameField", " Work laptop ");
        QVERIFY(QuickItems::click(window(), "nameOkButton"));
        QTRY_COMPARE_WITH_TIMEOUT(m_notices, QStringList { notice }, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(noPopups(), kWaitMs);
        QCOMPARE(ownName(), renamed ? QString("Work laptop") : before);
        QCOMPARE(m_shell->topPage(), QString("groupManagementScreen"));
        // Shown from the answer, not by loading the members again.
        QCOMPARE(m_backend.requests(kApi + "/groups/g1/devices").size(), requestsBefore);
    }

    void leavingFromTheManagementPageClosesIt()
    {
        putBackendGroup(m_backend, "g1", { m_me->serverDeviceId(), m_peer.serverId });
        QVERIFY(openGroupPage());
        QTRY_VERIFY_WITH_TIMEOUT(shown("memberCard0"), kWaitMs);
        QVERIFY(QuickItems::click(window(), "memberCard0"));
        QTRY_VERIFY_WITH_TIMEOUT(sheetOpened() && shown("option_leave"), kWaitMs);
        QVERIFY(QuickItems::click(window(), "option_leave"));
        QTRY_VERIFY_WITH_TIMEOUT(opened("leaveGroupDialog"), kWaitMs);
        QVERIFY(QuickItems::click(window(), "leavingConfirmButton"));
        QVERIFY(waitTopPage("homeScreen"));
        QTRY_COMPARE_WITH_TIMEOUT(m_notices, QStringList { texts().groupLeaveSuccess() }, kWaitMs);
        verifyNoticeLastedItsTime();
    }
};

QTEST_MAIN(TestGroupPages)
#include "tst_group_pages.moc"
