/*
 * Exercises a GroupManagementState on its own, with no window and no backend. Page wires it to a
 * NoticeCenter and to ScriptedGroups, whose operations append to a call log and answer from plain
 * fields. A test sets those fields, loads or starts an action, waits on the event loop, then
 * compares the log, the state's getters, the notices and the close requests. The fields are read
 * when an operation runs, so they must be set before the action that should see them, and the log
 * is cleared after loading where only the action's own calls matter.
 */
#include "config/delay_scale.h"
#include "l10n/l10n.h"
#include "screens/group_management_state.h"
#include "theme/app_theme.h"

#include <QCoroTimer>
#include <QtTest>

#include <stdexcept>

// The group management page's state over scripted group operations: the
// loading order, what the card and the member rows show, the options a member
// offers, and the notices and closing of each action.
class TestGroupManagementState : public QObject
{
    Q_OBJECT

    static constexpr int kWaitMs = 20000;

    // Group operations that record their calls and answer from fields; a
    // held details request waits until released.
    struct ScriptedGroups
    {
        // One log in call order shared by the operations, so a test can check the sequence across
        // them and not just that each was called.
        QStringList calls;
        bool holdDetails = false;
        // Left empty, this and members stand for a request that failed: the operation then answers
        // with no object or array, which differs from an empty one.
        std::optional<QJsonObject> details;
        std::optional<QJsonArray> members;
        bool result = true;
        QString errorText;
        // A non-empty text makes the four changing operations throw it; the details and members
        // requests do not look at it.
        QString throwText;

        // The operations capture this struct by pointer, so it has to stay in place and outlive
        // whatever holds them. In return, a field changed after they were handed over takes effect
        // on the next call.
        GroupOperations operations()
        {
            // Throwing comes before the result, so a row with both a throw text and a result ends
            // in the exception whatever the result is.
            auto answer = [this]() -> bool {
                if (!throwText.isEmpty())
                    throw std::runtime_error(throwText.toStdString());
                return result;
            };
            GroupOperations ops;
            ops.getGroupDetails = [this](QString id) -> QCoro::Task<std::optional<QJsonObject>> {
                calls << "details " + id;
                // The flag is read again every 5 ms, so clearing it lets the request go on without
                // a signal. When it is not set the loop is skipped and the answer comes without
                // suspending.
                while (holdDetails)
                    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
                // Logged apart from the request itself, so a test can tell an asked request from
                // an answered one and see what came between them.
                calls << "details answered";
                co_return details;
            };
            ops.getGroupMembers = [this](QString id) -> QCoro::Task<std::optional<QJsonArray>> {
                calls << "members " + id;
                co_return members;
            };
            ops.removeDevice = [this, answer](QString group, QString device) -> QCoro::Task<bool> {
                calls << "remove " + group + " " + device;
                co_return answer();
            };
            ops.leaveGroup = [this, answer](QString group) -> QCoro::Task<bool> {
                calls << "leave " + group;
                co_return answer();
            };
            ops.renameGroup = [this, answer](QString group, QString name) -> QCoro::Task<bool> {
                calls << "renameGroup " + group + " " + name;
                co_return answer();
            };
            ops.renameDevice = [this, answer](QString name) -> QCoro::Task<bool> {
                calls << "renameDevice " + name;
                co_return answer();
            };
            ops.errorText = [this] { return errorText; };
            return ops;
        }
    };

    // A state with its collaborators. The state is given pointers to the notices and the script,
    // so both are declared before it and are destroyed after it; the spy comes last because it
    // watches the state.
    struct Page
    {
        NoticeCenter notices;
        ScriptedGroups groups;
        GroupManagementState state;
        QSignalSpy closes { &state, &GroupManagementState::closeRequested };
        Page(const QVariantMap &group = { { "id", "g1" }, { "name", "Home" } })
        {
            state.setNotices(&notices);
            state.setGroupOperations(groups.operations());
            state.setGroup(group);
        }
        // Returns false if the state is still loading after kWaitMs. The event loop runs during
        // the wait, which is what lets a suspended request resume.
        bool load()
        {
            state.load();
            return QTest::qWaitFor([this] { return !state.loading(); }, kWaitMs);
        }
    };

    // An empty name leaves the key out altogether instead of storing a blank text, so member("d1",
    // true) describes a device that has no name.
    static QJsonObject member(const QString &id, bool isMe, const QString &name = {})
    {
        QJsonObject m { { "deviceId", id }, { "isMe", isMe }, { "platform", "Linux" }, { "model", "x86_64" } };
        if (!name.isEmpty())
            m.insert("name", name);
        return m;
    }

    const AppLocalizations &texts() const { return *L10n::instance().texts(); }

private slots:
    // Shortens delays that go through DelayScale to a hundredth, so 1000 ms becomes 10 ms. kWaitMs
    // and the 5 ms polling step are plain numbers and are not shortened.
    void initTestCase() { DelayScale::setFactorForTesting(0.01); }
    void cleanupTestCase() { DelayScale::setFactorForTesting(1.0); }

    void theMembersAreAskedForOnlyAfterTheDetailsAnswered()
    {
        Page page;
        QVERIFY(page.state.loading()); // from the start
        page.groups.holdDetails = true;
        page.state.load();
        // The members may not be asked for while the details are held; the hold
        // tells nothing, so the window is the subject.
        QTest::qWait(50);
        // The missing "details answered" shows that the request is still held, so the check really
        // falls between the question and its answer.
        QCOMPARE(page.groups.calls, QStringList { "details g1" });
        QVERIFY(page.state.loading());
        page.groups.holdDetails = false;
        QTRY_VERIFY_WITH_TIMEOUT(!page.state.loading(), kWaitMs);
        QCOMPARE(page.groups.calls, (QStringList { "details g1", "details answered", "members g1" }));
    }

    // The first load has no details to answer with, so name and description come from the group
    // the page was opened with, and the members still load. The second load gets details, which
    // replace the group name but not the title.
    void failedDetailsShowTheOpenedGroup()
    {
        Page page({ { "id", "g1" }, { "name", "Home" }, { "description", "ours" } });
        page.groups.members = QJsonArray { member("d1", true, "Laptop") };
        QVERIFY(page.load());
        QCOMPARE(page.state.groupName(), "Home");
        QCOMPARE(page.state.groupDescription(), "ours");
        QCOMPARE(page.state.members().size(), 1);

        page.groups.details = QJsonObject { { "id", "g1" }, { "name", "Home (server)" } };
        QVERIFY(page.load());
        QCOMPARE(page.state.groupName(), "Home (server)");
        QCOMPARE(page.state.title(), "Home"); // the title reads the page's copy
    }

    // Neither details nor members are scripted, yet loading must end. Index 0 is then out of range
    // and has to give an empty list of options.
    void withoutMembersThereIsNothingToOffer()
    {
        Page page;
        QVERIFY(page.load());
        QVERIFY(page.state.members().isEmpty());
        QVERIFY(page.state.memberOptions(0).isEmpty());
    }

    void theOptionsOfAMember_data()
    {
        QTest::addColumn<QJsonArray>("members");
        QTest::addColumn<int>("index");
        QTest::addColumn<QStringList>("options");
        // Being alone in the group is what turns "leave" into "dissolve"; the next row differs
        // only by a second member.
        QTest::newRow("this device alone")
            << QJsonArray { member("d1", true) } << 0 << QStringList { "renameDevice", "dissolve" };
        QTest::newRow("this device with others")
            << QJsonArray { member("d1", true), member("d2", false) } << 0 << QStringList { "renameDevice", "leave" };
        QTest::newRow("another device") << QJsonArray { member("d1", true), member("d2", false) } << 1
                                        << QStringList { "remove" };
        // The insert overwrites the boolean with the text "true". Only a real boolean marks this
        // device, so the member is treated as another one and offers removal.
        QJsonObject textMe = member("d1", false);
        textMe.insert("isMe", "true");
        QTest::newRow("isMe as a text") << QJsonArray { textMe } << 0 << QStringList { "remove" };
    }
    void theOptionsOfAMember()
    {
        QFETCH(QJsonArray, members);
        QFETCH(int, index);
        QFETCH(QStringList, options);
        Page page;
        page.groups.members = members;
        QVERIFY(page.load());
        QCOMPARE(page.state.memberOptions(index), options);
    }

    void whatAMemberCardShows()
    {
        Page page;
        // The first member stays bare while this one carries the optional fields, so one load
        // covers both the fallbacks and the filled-in card.
        QJsonObject online = member("d2", false, "Office PC");
        online.insert("status", "online");
        online.insert("type", "Desktop");
        online.insert("joinedAt", "2026-03-01T08:30:00Z");
        page.groups.members = QJsonArray { member("d1", true), online };
        QVERIFY(page.load());
        QCOMPARE(page.state.membersTitle(), texts().groupMembers() + " (2)");
        const QVariantMap me = page.state.members().at(0).toMap();
        QCOMPARE(me.value("name").toString(), texts().unknownDevice());
        QVERIFY(me.value("isMe").toBool());
        // A member without a status counts as offline.
        QVERIFY(!me.value("online").toBool());
        QCOMPARE(me.value("details").toString(), "Linux x86_64");
        const QVariantMap office = page.state.members().at(1).toMap();
        QVERIFY(office.value("online").toBool());
        QCOMPARE(office.value("emoji").toString(), "💻");
        // Compares the label and the date only, leaving open how the time after it is written.
        QVERIFY(office.value("connected").toString().startsWith(texts().deviceConnected() + " 2026-03-01"));
        QCOMPARE(page.state.memberName(0), texts().unknownDevice());
        QCOMPARE(page.state.removeQuestion(1), texts().removeDevice() + "「Office PC」?");
    }

    // The rows mix upper and lower case because the match ignores it: "TABLET" and "iPad" both
    // give the tablet sign.
    void theEmojiOfAType_data()
    {
        QTest::addColumn<QJsonValue>("type");
        QTest::addColumn<QString>("emoji");
        QTest::newRow("mobile") << QJsonValue("Mobile") << "📱";
        QTest::newRow("desktop") << QJsonValue("desktop") << "💻";
        QTest::newRow("tablet") << QJsonValue("TABLET") << "📟";
        QTest::newRow("web") << QJsonValue("web") << "🌐";
        // The type words devices register with.
        QTest::newRow("linux pc") << QJsonValue("Linux电脑") << "💻";
        QTest::newRow("windows pc") << QJsonValue("Windows电脑") << "💻";
        QTest::newRow("mac") << QJsonValue("mac电脑") << "💻";
        QTest::newRow("iphone") << QJsonValue("iPhone") << "📱";
        QTest::newRow("android") << QJsonValue("android") << "📱";
        QTest::newRow("ipad") << QJsonValue("iPad") << "📟";
        QTest::newRow("browser") << QJsonValue("web浏览器") << "🌐";
        // A word that matches nothing and a null value both end at the phone sign, so callers get
        // an emoji for either.
        QTest::newRow("other") << QJsonValue("watch") << "📱";
        QTest::newRow("none") << QJsonValue() << "📱";
    }
    void theEmojiOfAType()
    {
        QFETCH(QJsonValue, type);
        QFETCH(QString, emoji);
        QCOMPARE(GroupManagementState::deviceEmoji(type), emoji);
    }

    void theCreationDate()
    {
        Page unknown;
        QCOMPARE(unknown.state.createdOn(), texts().unknownDate());
        Page dated({ { "id", "g1" }, { "createdAt", "2026-01-02T03:04:05Z" } });
        // The last digit of the day is left open because the time may be shown in local time:
        // 03:04 UTC on 2 January is still 22:04 on 1 January five hours behind UTC, and both dates
        // pass.
        QVERIFY(dated.state.createdOn().startsWith("2026-01-0"));
        // This group was given no name, so the title falls back to the page's general heading.
        QCOMPARE(dated.state.title(), texts().groupManagement());
    }

    void removingReloadsThePage()
    {
        Page page;
        page.groups.members = QJsonArray { member("d1", true), member("d2", false) };
        QVERIFY(page.load());
        page.groups.calls.clear();
        // The script does not drop the member by itself. The shorter list is set before the
        // removal so that the reload, and nothing else, can bring the count down to one.
        page.groups.members = QJsonArray { member("d1", true) };
        page.state.removeDevice(1);
        // Waiting for loading to end is not enough, since it may not have started again yet. The
        // four calls are the removal plus a whole load, so the condition cannot hold before the
        // reload has asked for the members.
        QTRY_VERIFY_WITH_TIMEOUT(page.groups.calls.size() >= 4 && !page.state.loading(), kWaitMs);
        QCOMPARE(page.groups.calls, (QStringList { "remove g1 d2", "details g1", "details answered", "members g1" }));
        QCOMPARE(page.state.members().size(), 1);
        QCOMPARE(page.closes.size(), 0);
    }

    // The member has no "deviceId" and a numeric "id", so the fallback must also turn the number
    // 42 into the text "42".
    void aMemberWithoutDeviceIdIsRemovedByItsId()
    {
        Page page;
        page.groups.members = QJsonArray { member("d1", true), QJsonObject { { "id", 42 } } };
        QVERIFY(page.load());
        page.groups.calls.clear();
        page.state.removeDevice(1);
        // Waits for the first call only and checks just that one, because a reload may add more
        // entries behind it.
        QTRY_VERIFY_WITH_TIMEOUT(!page.groups.calls.isEmpty(), kWaitMs);
        QCOMPARE(page.groups.calls.first(), "remove g1 42");
    }

    // Each action's notice, by outcome: accepted, refused with and without
    // the holder's text, and thrown.
    void theNoticesOfTheActions_data()
    {
        // A throw text outranks the result column, so the thrown rows would behave the same with
        // true. Closing is expected only for an accepted leave or dissolve; removals, renames and
        // failures keep the page open.
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("holderError");
        QTest::addColumn<QString>("throwText");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QColor>("color");
        QTest::addColumn<bool>("closes");
        const QColor green = AppTheme::successGreen();
        const QColor red = AppTheme::errorRed();
        const AppLocalizations &t = texts();
        QTest::newRow("leave") << "leave" << true << ""
                               << "" << t.groupLeaveSuccess() << green << true;
        QTest::newRow("leave refused") << "leave" << false << "退出群组失败"
                                       << ""
                                       << "退出群组失败" << red << false;
        // With no text from the holder the notice falls back to the action's own wording, while
        // the row above shows the holder's text used as it is.
        QTest::newRow("leave refused, no text") << "leave" << false << ""
                                                << "" << t.groupLeaveFailed() << red << false;
        QTest::newRow("leave thrown") << "leave" << false << ""
                                      << "x" << t.groupLeaveFailed() + ": x" << red << false;
        QTest::newRow("dissolve") << "dissolve" << true << ""
                                  << "" << t.groupDissolveSuccess() << green << true;
        QTest::newRow("dissolve refused, no text") << "dissolve" << false << ""
                                                   << "" << t.groupDissolveFailed() << red << false;
        QTest::newRow("remove refused, no text") << "remove" << false << ""
                                                 << "" << t.error() << red << false;
        QTest::newRow("remove thrown") << "remove" << false << ""
                                       << "x" << t.error() + ": x" << red << false;
        QTest::newRow("rename group") << "renameGroup" << true << ""
                                      << "" << t.groupRenameSuccess() << green << false;
        // Unlike a refused leave, a refused group rename does not show the holder's text, which is
        // why the text is set here and must not appear.
        QTest::newRow("rename group refused") << "renameGroup" << false << "ignored"
                                              << "" << t.groupRenameFailed() << red << false;
        // The prefix before a thrown text differs by action: renameFailed() here, but the general
        // error() for renaming the device and for removing.
        QTest::newRow("rename group thrown") << "renameGroup" << false << ""
                                             << "x" << t.renameFailed() + ": x" << red << false;
        QTest::newRow("rename device") << "renameDevice" << true << ""
                                       << "" << t.deviceRenameSuccess() << green << false;
        QTest::newRow("rename device refused") << "renameDevice" << false << ""
                                               << "" << t.deviceRenameFailed() << red << false;
        QTest::newRow("rename device thrown") << "renameDevice" << false << ""
                                              << "x" << t.error() + ": x" << red << false;
    }
    void theNoticesOfTheActions()
    {
        QFETCH(QString, action);
        QFETCH(bool, result);
        QFETCH(QString, holderError);
        QFETCH(QString, throwText);
        QFETCH(QString, notice);
        QFETCH(QColor, color);
        QFETCH(bool, closes);
        Page page;
        page.groups.members = QJsonArray { member("d1", true), member("d2", false) };
        QVERIFY(page.load());
        // Set after the load, which uses none of these three, and before the action, whose
        // operation reads them when it runs.
        page.groups.result = result;
        page.groups.errorText = holderError;
        page.groups.throwText = throwText;
        QStringList shown;
        // Connected before the action so that a notice raised at once is not missed. The signal
        // also comes when a notice goes away, so only changes that leave one showing are recorded,
        // each as a text and a colour.
        connect(&page.notices, &NoticeCenter::currentChanged, this, [&] {
            if (page.notices.showing())
                shown << page.notices.text() << page.notices.color().name();
        });
        // The load gave two members, and the removal targets index 1, the other device. Dissolving
        // is called directly here, without going through the options, which would offer "leave"
        // for this list.
        if (action == u"leave")
            page.state.leaveGroup();
        else if (action == u"dissolve")
            page.state.dissolveGroup();
        else if (action == u"remove")
            page.state.removeDevice(1);
        else if (action == u"renameGroup")
            QVERIFY(page.state.renameGroup("  New name "));
        else
            QVERIFY(page.state.renameDevice(" Laptop "));
        QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), kWaitMs);
        // Only the first pair is compared, so a later notice does not matter.
        QCOMPARE(shown.mid(0, 2), (QStringList { notice, color.name() }));
        // Read without another wait, so an accepted leave or dissolve must have asked to close by
        // the time its notice has been seen.
        QCOMPARE(page.closes.size(), closes ? 1 : 0);
        QVERIFY(!page.state.renaming());
        // The spaces around the typed name must be gone before it is sent: "  New name " goes out
        // as "New name".
        if (action == u"renameGroup")
            QCOMPARE(page.groups.calls.last(), "renameGroup g1 New name");
        if (action == u"renameDevice")
            QCOMPARE(page.groups.calls.last(), "renameDevice Laptop");
    }

    void aRenamedGroupShowsItsNameAtOnce()
    {
        Page page;
        QVERIFY(page.load());
        QSignalSpy titles(&page.state, &GroupManagementState::groupChanged);
        QVERIFY(page.state.renameGroup(" Family "));
        QTRY_COMPARE_WITH_TIMEOUT(page.state.title(), "Family", kWaitMs);
        QCOMPARE(page.state.currentName(), "Family");
        // The single count comes from the load at the top of the test; a reload after the rename
        // would make it two.
        QCOMPARE(page.groups.calls.count("details g1"), 1); // no reload
    }

    // The refusal is immediate: the call returns false and the notice is already there, so nothing
    // needs waiting for.
    void blankNamesAreRefusedBeforeAnythingIsSent()
    {
        Page page;
        QVERIFY(page.load());
        page.groups.calls.clear();
        QVERIFY(!page.state.renameGroup("   "));
        QCOMPARE(page.notices.text(), texts().groupNameHint());
        // Clears the first refusal's notice so that the text read next belongs to the device name
        // and not to the group name.
        page.notices.dismiss();
        QVERIFY(!page.state.renameDevice(""));
        QCOMPARE(page.notices.text(), texts().deviceName());
        QVERIFY(page.groups.calls.isEmpty());
    }

    void aPageClosedDuringALoadIsLeftAlone()
    {
        // Separate locals instead of a Page, so that the state alone can be destroyed in the
        // middle of a load while the notices and the call log remain to be checked.
        NoticeCenter notices;
        ScriptedGroups groups;
        groups.holdDetails = true;
        auto state = std::make_unique<GroupManagementState>();
        state->setNotices(&notices);
        state->setGroupOperations(groups.operations());
        state->setGroup({ { "id", "g1" } });
        state->load();
        // Destroys the state while its details request is still held. The hold is lifted only
        // afterwards, so the answer arrives when there is no page left to take it.
        state.reset();
        groups.holdDetails = false;
        // The page takes the answer as it is given; a members call would follow at once.
        QTRY_VERIFY_WITH_TIMEOUT(groups.calls.contains("details answered"), kWaitMs);
        QVERIFY(!groups.calls.contains("members g1"));
        QVERIFY(!notices.showing());
    }
};

// Runs under a QCoreApplication: the tests need an event loop for the waits and coroutines, but no
// window system.
QTEST_GUILESS_MAIN(TestGroupManagementState)
#include "tst_group_management_state.moc"
