/*
 * Checks the state object behind the device group page, from the rules for a single card up to
 * requests that reach a real backend. Most page tests share one path: startSession() prepares
 * devices, group and session, openPage() connects a page to them and starts loading, and the test
 * then waits for the result. The page acts through the session, and its outcome is read from its
 * own properties, the notices, the close signal and the backend's request list. The session must
 * be loaded before a page is opened, since the page takes its group's title from it.
 */
#include "config/delay_scale.h"
#include "l10n/l10n.h"
#include "providers/auth_provider.h"
#include "screens/device_group_state.h"
#include "support/backend_devices.h"
#include "support/channel_fixture.h"
#include "support/console_capture.h"
#include "support/scaled_backend.h"

#include <QtTest>

// The device group page's state over the real session holder against
// dev-backend: the device cards, leaving the group, refresh, and the remove
// action that sends nothing.
class TestDeviceGroupPage : public QObject
{
    Q_OBJECT

    static constexpr int kWaitMs = 20000;

    // Declared first and so destroyed last, after the fixture and the session that are built on
    // it.
    ScaledBackend m_backend { 0.01 };
    std::unique_ptr<ConsoleCapture> m_console;
    std::unique_ptr<ChannelFixture> m_channel;
    std::unique_ptr<AuthProvider> m_session;
    BackendDevice m_peer;
    // Lives through the whole run, unlike the pointers above, so init() has to empty it.
    NoticeCenter m_notices;

    // Expected texts come from the same source as the page's, so the tests do not depend on the
    // language in use.
    const AppLocalizations &texts() const { return *L10n::instance().texts(); }

    // This device and a peer in group g1 (this device owns it), the session loaded.
    void startSession()
    {
        QVERIFY(m_channel->registerDevice());
        m_peer = registerBackendDevice(m_backend, "local-peer");
        QVERIFY(!m_peer.serverId.isEmpty());
        // The order of the ids matters: tests expect this device at index 0 and the peer at index
        // 1. The group must exist before the session is created, because the session reads the
        // profile as it starts.
        putBackendGroup(m_backend, "g1", { m_channel->serverDeviceId(), m_peer.serverId });
        m_session = std::make_unique<AuthProvider>(m_channel->auth, m_channel->service, m_channel->refresher);
        QTRY_VERIFY_WITH_TIMEOUT(!m_session->isLoading(), kWaitMs);
        QVERIFY(m_session->isLoggedIn());
    }

    // The session, the notices and the group id are set before loadDevices(), which needs them.
    // The page gets plain pointers, so it must be gone before m_session is; as a local of the test
    // it is destroyed before cleanup() runs.
    std::unique_ptr<DeviceGroupState> openPage(const QString &groupId)
    {
        auto page = std::make_unique<DeviceGroupState>();
        page->setSession(m_session.get());
        page->setNotices(&m_notices);
        page->setGroupId(groupId);
        page->loadDevices();
        return page;
    }
    // Waits for at least one device, so it cannot serve a test that expects an empty list: it
    // would run into the limit and return false.
    bool waitLoaded(DeviceGroupState &page)
    {
        return QTest::qWaitFor([&] { return !page.loading() && page.deviceCount() > 0; }, kWaitMs);
    }
    int requestsTo(const QString &path) const { return int(m_backend.requests(path).size()); }

private slots:
    void initTestCase() { QVERIFY(m_backend.start()); }
    void init()
    {
        m_backend.reset();
        m_console = std::make_unique<ConsoleCapture>();
        m_channel = std::make_unique<ChannelFixture>(m_backend);
        // Repeated because another notice may show up once the first is dismissed.
        while (m_notices.showing())
            m_notices.dismiss();
    }
    // The reverse of the order of creation. The session uses parts of the channel fixture and has
    // to go before it.
    void cleanup()
    {
        m_session.reset();
        m_channel.reset();
        m_console.reset();
    }

    void theIconFollowsTheLowerCasedType_data()
    {
        // The whole type has to match: "Windows电脑" has its own icon, while "windows" alone gets
        // the general one. So do null and a number, which is why the column holds a QJsonValue and
        // not a string.
        QTest::addColumn<QJsonValue>("type");
        QTest::addColumn<QString>("icon");
        QTest::newRow("none") << QJsonValue() << "devices";
        QTest::newRow("iPhone") << QJsonValue("iPhone") << "phoneIphone";
        QTest::newRow("iPad") << QJsonValue("iPad") << "tabletMac";
        QTest::newRow("Android") << QJsonValue("Android") << "phoneAndroid";
        QTest::newRow("Mac电脑") << QJsonValue("Mac电脑") << "laptopMac";
        QTest::newRow("Windows电脑") << QJsonValue("Windows电脑") << "laptopWindows";
        QTest::newRow("Linux电脑") << QJsonValue("Linux电脑") << "desktop";
        QTest::newRow("Web浏览器") << QJsonValue("Web浏览器") << "web";
        QTest::newRow("a part of a name") << QJsonValue("windows") << "devices";
        QTest::newRow("a number") << QJsonValue(3) << "devices";
    }
    void theIconFollowsTheLowerCasedType()
    {
        QFETCH(QJsonValue, type);
        QFETCH(QString, icon);
        QCOMPARE(DeviceGroupState::deviceIcon(type), icon);
    }

    void theCardsFollowTheDeviceRecords()
    {
        startSession();
        auto page = openPage("g1");
        // Loading is already under way when openPage() returns, and the reply can only arrive once
        // the event loop runs in the wait below.
        QVERIFY(page->loading());
        QVERIFY(waitLoaded(*page));
        QCOMPARE(page->deviceCount(), 2);
        QCOMPARE(page->title(), "Group g1");
        QVERIFY(page->groupFound());

        const QVariantMap me = page->devices().at(0).toMap();
        QVERIFY(me.value("isCurrentDevice").toBool());
        QVERIFY(me.value("isOwner").toBool());
        QVERIFY(!me.value("removable").toBool());
        const QVariantMap peer = page->devices().at(1).toMap();
        QVERIFY(!peer.value("isCurrentDevice").toBool());
        QVERIFY(!peer.value("isOwner").toBool());
        QVERIFY(peer.value("removable").toBool());
    }

    // Only the boolean true counts; missing texts fall back.
    void cardRulesOnUnusualRecords_data()
    {
        QTest::addColumn<QJsonObject>("device");
        QTest::addColumn<QVariantMap>("card");
        // The card of an empty record, which the other rows vary. The two parts of the subtitle
        // fall back separately.
        const QVariantMap fallback { { "name", texts().unnamedDevice() }, { "isCurrentDevice", false },
            { "isOwner", false }, { "subtitle", texts().unknownDevice() + " · " + texts().unknownPlatform() },
            { "icon", "devices" }, { "removable", false } };
        QTest::newRow("empty") << QJsonObject() << fallback;
        QVariantMap textFlags = fallback;
        // An unchanged copy: the text "true" must not switch on a flag.
        QTest::newRow("flags as texts") << QJsonObject { { "isOwner", "true" }, { "canRemove", "true" },
            { "isCurrentDevice", "true" } }
                                        << textFlags;
        // "removable" stays false although the record says canRemove, because this device cannot
        // be removed from its own page.
        QVariantMap current = fallback;
        current["isCurrentDevice"] = true;
        QTest::newRow("this device, removable")
            << QJsonObject { { "isCurrentDevice", true }, { "canRemove", true } } << current;
        QVariantMap full { { "name", "Office PC" }, { "isCurrentDevice", false }, { "isOwner", true },
            { "subtitle", "Windows电脑 · windows" }, { "icon", "laptopWindows" }, { "removable", true } };
        QTest::newRow("full") << QJsonObject { { "name", "Office PC" }, { "type", "Windows电脑" },
            { "platform", "windows" }, { "isOwner", true }, { "canRemove", true } }
                              << full;
    }
    void cardRulesOnUnusualRecords()
    {
        QFETCH(QJsonObject, device);
        QFETCH(QVariantMap, card);
        // Compares whole maps, so a key added to the card makes the rows fail until it is added
        // here too.
        QCOMPARE(DeviceGroupState::deviceCard(device), card);
    }

    void aGroupTheSessionDoesNotHoldStillLoadsItsDevices()
    {
        startSession();
        // The session's profile does not list g9, so only this scripted reply knows it. The
        // devices load without the group, while the title falls back to the general text.
        m_backend.post("/script",
            QJsonObject { { "method", "GET" }, { "path", "/api/device-auth/group-devices/g9" },
                { "body",
                    QJsonObject {
                        { "success", true }, { "devices", QJsonArray { QJsonObject { { "id", "x" } } } } } } });
        auto page = openPage("g9");
        QVERIFY(waitLoaded(*page));
        QVERIFY(!page->groupFound());
        QCOMPARE(page->title(), texts().deviceGroup());
        QCOMPARE(page->deviceCount(), 1);
    }

    void aRefusedListIsEmpty()
    {
        startSession();
        auto page = openPage("g-missing");
        // Waits for the request as well as for the end of loading, so the empty list is known to
        // follow from an answer.
        QTRY_VERIFY_WITH_TIMEOUT(
            requestsTo("/api/device-auth/group-devices/g-missing") == 1 && !page->loading(), kWaitMs);
        QCOMPARE(page->deviceCount(), 0);
        QVERIFY(!m_notices.showing()); // only an exception shows loadDevicesFailed
    }

    void removingIsNotOfferedYet()
    {
        startSession();
        auto page = openPage("g1");
        QVERIFY(waitLoaded(*page));
        // The argument is the position in the device list, here the peer's. The question quotes
        // its name.
        QCOMPARE(page->removeQuestion(1), texts().confirmRemoveDevice() + " \"local-peer\"?");
        page->confirmRemoveDevice();
        QCOMPARE(m_notices.text(), texts().removeDeviceFeatureComingSoon());
        QCOMPARE(page->deviceCount(), 2);
        for (const QJsonValue &request : m_backend.requests())
            QVERIFY(!request.toObject().value("path").toString().contains("remove"));
    }

    void leavingClosesThePageWithItsNotice()
    {
        startSession();
        auto page = openPage("g1");
        QVERIFY(waitLoaded(*page));
        // Attached before leaving starts, so the signal cannot be missed.
        QSignalSpy closes(page.get(), &DeviceGroupState::closeRequested);
        page->leaveGroup();
        QTRY_COMPARE_WITH_TIMEOUT(closes.size(), 1, kWaitMs);
        QCOMPARE(m_notices.text(), texts().leaveGroupSuccess());
        QCOMPARE(requestsTo("/api/device-auth/leave-group"), 1);
        QVERIFY(!page->groupFound()); // the profile was read again
    }

    void aRefusedLeaveChangesNothing()
    {
        startSession();
        m_backend.post("/script",
            QJsonObject { { "method", "POST" }, { "path", "/api/device-auth/leave-group" }, { "status", 409 },
                { "body", QJsonObject { { "success", false } } } });
        auto page = openPage("g1");
        QVERIFY(waitLoaded(*page));
        QSignalSpy closes(page.get(), &DeviceGroupState::closeRequested);
        page->leaveGroup();
        // The session stops loading as it hands the page its answer, which the page acts on at once.
        QTRY_VERIFY_WITH_TIMEOUT(requestsTo("/api/device-auth/leave-group") == 1 && !m_session->isLoading(), kWaitMs);
        // After a refusal the page stays open, shows no notice and still finds its group in the
        // session.
        QCOMPARE(closes.size(), 0);
        QVERIFY(!m_notices.showing());
        QVERIFY(page->groupFound());
    }

    void refreshReadsTheProfileThenTheDevices()
    {
        startSession();
        auto page = openPage("g1");
        QVERIFY(waitLoaded(*page));
        // Opening the page has already caused requests, so the counts are taken now and compared
        // as differences.
        const int profileReads = requestsTo("/api/device-auth/profile");
        const int deviceReads = requestsTo("/api/device-auth/group-devices/g1");
        page->refresh();
        QTRY_COMPARE_WITH_TIMEOUT(m_notices.text(), texts().groupInfoUpdated(), kWaitMs);
        // The notice may come before the devices have been read again, so the end of loading is
        // awaited too before counting.
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), kWaitMs);
        QCOMPARE(requestsTo("/api/device-auth/profile"), profileReads + 1);
        QCOMPARE(requestsTo("/api/device-auth/group-devices/g1"), deviceReads + 1);
    }
};

// The include below brings in the meta-object code, needed because the Q_OBJECT class is defined
// in this source file.
QTEST_MAIN(TestDeviceGroupPage)
#include "tst_device_group_page.moc"
