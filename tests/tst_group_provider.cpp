/*
 * Drives a GroupProvider against a running DevBackend and checks its group list, the current
 * group, the stored selection, the error texts and the change notifications. One backend serves
 * the whole run, while init() empties it and builds a new fixture and peer for each test and data
 * row. Tests seed groups or one-shot replies first, then call initialize(), then act on the
 * holder, because the startup choice is made during that first load. Input arrives by three
 * routes: HTTP replies, socket events sent through the backend, and objects published directly on
 * the service's streams. Many checks compare record pointers, since the current group and its list
 * entry may be one shared map or two separate ones.
 */
#include "config/delay_scale.h"
#include "support/backend_devices.h"
#include "support/console_capture.h"
#include "support/event_order.h"
#include "support/group_fixture.h"
#include "support/socket_marker.h"

#include <QtTest>

#include <functional>
#include <memory>

using namespace std::chrono_literals;

using Operation = std::function<QCoro::Task<bool>(GroupProvider &)>;
// Lets an Operation be stored in a QVariant, which QTest::addColumn and QFETCH need. An operation
// takes the provider as a parameter because Qt Test builds the data rows before init() creates the
// fixture for a row, so a row cannot capture the holder.
Q_DECLARE_METATYPE(Operation)

namespace {
// Goes in front of the short paths given to script(), and is needed when asking the backend for
// its recorded requests: "/groups" becomes "/api/device-auth/groups".
const QString kApi = QStringLiteral("/api/device-auth");
// Upper limit in milliseconds for the polling checks. They return as soon as their condition
// holds, so a large value costs time only when a check fails.
constexpr int kLongWait = 20000;

// Finds a device under either key, "id" or "deviceId". A null record and an unknown id both give
// an empty object, so a chained value("isOnline").toBool() reads false for a missing device as
// well as for an offline one.
QJsonObject deviceIn(const GroupProvider::Record &group, const QString &id)
{
    if (!group)
        return {};
    for (const QJsonValue &device : group->value("devices").toArray()) {
        if (device.toObject().value("id").toString() == id || device.toObject().value("deviceId").toString() == id)
            return device.toObject();
    }
    return {};
}

// Keeps the list's order, which the tests compare. A list that was not loaded and a loaded empty
// list both give no ids, so a test that cares about the difference must also look at groups().
QStringList idsOf(const GroupProvider &holder)
{
    QStringList ids;
    for (const GroupProvider::Record &group : holder.groups().value_or(QList<GroupProvider::Record>()))
        ids.append(group->value("id").toString());
    return ids;
}
} // namespace

// The group state holder against dev-backend: the choice of the current
// group, the operations and their error texts, and the channel's presence and
// membership events applied to the records it holds.
class TestGroupProvider : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    // Held by pointer so that init() can build it anew after the backend reset and cleanup() can
    // destroy it, while m_backend lives on for the next test.
    std::unique_ptr<GroupFixture> m_me;
    BackendDevice m_peer;

    // Sends the payload as the event's single argument, addressed to this device's server id. It
    // needs a registered device, which init() provides.
    void emitToMe(const QString &event, const QJsonObject &payload)
    {
        m_backend.post("/socket/emit",
            QJsonObject {
                { "event", event }, { "args", QJsonArray { payload } }, { "deviceId", m_me->serverDeviceId() } });
    }
    // Queues a reply for one request only ("times" is 1); later requests to the same path get the
    // backend's own answer again. To fake two replies in a row, call it before each request, as
    // loadKeepsTheCurrentMap() does.
    void script(const QString &method, const QString &path, int status, const QJsonValue &body, int delayMs = 0)
    {
        QJsonObject entry { { "method", method }, { "path", kApi + path }, { "status", status }, { "times", 1 },
            { "delayMs", delayMs } };
        // The kind of JSON value picks the reply's form: a string is sent as raw text, so it can
        // turn up verbatim in an error message; Undefined becomes an empty body; anything else is
        // sent as JSON. A default-constructed QJsonValue is null, not Undefined, and would take
        // the last branch.
        if (body.isString())
            entry.insert("rawBody", body);
        else if (body.isUndefined())
            entry.insert("rawBody", "");
        else
            entry.insert("body", body);
        m_backend.script(entry);
    }
    // This device and a peer, both in the groups g1..gN (in that order).
    void putGroups(int count)
    {
        // The order of the members matters: the first one is the group's owner, so this device
        // owns the groups made here. A count of 0 creates none, which the empty-list rows use.
        for (int i = 1; i <= count; ++i)
            putBackendGroup(m_backend, "g" + QString::number(i), { m_me->serverDeviceId(), m_peer.serverId });
    }
    // Blocks, with the event loop running, until the first load is done. Preferences, groups and
    // scripted replies must be in place before it.
    void initialize() { QCoro::waitFor(m_me->holder.initialize()); }
    QString stored() const { return m_me->preferences.getString("current_group_id").value_or("<none>"); }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Operation>();
        // A failure here makes Qt Test skip all the test functions, so none of them runs without a
        // backend.
        QVERIFY(m_backend.start());
    }

    // Runs before each data row too. The reset has to come first: done after the registrations, it
    // would wipe the two devices they had just created.
    void init()
    {
        // Devices, sessions and groups too: every test starts from an empty backend.
        m_backend.post("/reset", QJsonObject { { "state", true } });
        m_me = std::make_unique<GroupFixture>(m_backend);
        QVERIFY(m_me->registerDevice());
        // The peer exists only as a backend registration, with no holder of its own. Tests make it
        // appear online or offline through events.
        m_peer = registerBackendDevice(m_backend, "local-peer");
        QVERIFY(!m_peer.serverId.isEmpty());
    }

    // Runs after a failed test as well, so a delay factor set in the middle of a test cannot leak
    // into the next one.
    void cleanup()
    {
        m_me.reset();
        DelayScale::setFactorForTesting(1.0);
    }

    void startupSelection_data()
    {
        QTest::addColumn<int>("groups");
        QTest::addColumn<QString>("storedBefore"); // empty: none stored
        QTest::addColumn<QString>("current"); // empty: none current
        QTest::addColumn<QString>("storedAfter");
        // With three groups and "g2" stored, the stored choice wins over the first entry and the
        // preference stays as it is.
        QTest::newRow("stored id listed") << 3 << "g2"
                                          << "g2"
                                          << "g2";
        // With no stored choice the first group becomes current, and that choice is written back.
        QTest::newRow("nothing stored") << 3 << ""
                                        << "g1"
                                        << "g1";
        // A stored id that is not listed falls back to g1 for the session but is not overwritten:
        // the preference still reads "gx" afterwards. A change that saves the fallback breaks this
        // row.
        QTest::newRow("stored id unknown") << 3 << "gx"
                                           << "g1"
                                           << "gx";
        QTest::newRow("empty list") << 0 << ""
                                    << ""
                                    << "<none>";
        QTest::newRow("empty list, id stored") << 0 << "g2"
                                               << ""
                                               << "g2";
    }
    void startupSelection()
    {
        QFETCH(int, groups);
        QFETCH(QString, storedBefore);
        QFETCH(QString, current);
        QFETCH(QString, storedAfter);
        putGroups(groups);
        if (!storedBefore.isEmpty())
            m_me->preferences.setString("current_group_id", storedBefore);
        initialize();
        // For the rows with 0 groups this is the check that shows the load succeeded, because
        // idsOf() gives no ids for a missing list too.
        QCOMPARE(m_me->holder.groups().has_value(), true);
        QCOMPARE(idsOf(m_me->holder).size(), groups);
        QCOMPARE(m_me->holder.currentGroupId(), current);
        QCOMPARE(stored(), storedAfter);
        QCOMPARE(m_me->holder.errorMessage(), QString());
    }

    // A first load that fails leaves the list without a value, not empty, so a caller can tell "no
    // groups" from "not known".
    void failedLoadLeavesNothingCurrent()
    {
        putGroups(2);
        script("GET", "/groups", 500, QJsonValue("down"));
        initialize();
        QVERIFY(!m_me->holder.groups());
        QVERIFY(!m_me->holder.currentGroup());
        // The text is built in layers: the holder's prefix, then "Exception: ", then the failed
        // request's own text ending in the raw reply body "down". The refusal below raises no
        // exception and so gives the bare prefix text without a colon.
        QCOMPARE(m_me->holder.errorMessage(), "加载群组失败: Exception: 获取群组列表失败: down");
        // A refusal inside a 200 reply: its message, the list as it was.
        script("GET", "/groups", 200, QJsonObject { { "success", false } });
        QCoro::waitFor(m_me->holder.loadGroups());
        QCOMPARE(m_me->holder.errorMessage(), "加载群组失败");
        // The list had no value before this load, so "as it was" means it still has none.
        QVERIFY(!m_me->holder.groups());
    }

    void restoreAcrossRestart()
    {
        putGroups(3);
        initialize();
        QCOMPARE(m_me->holder.currentGroupId(), "g1");
        m_me->holder.selectGroup("g3");
        // Read directly after selectGroup() with no wait, so the selection has to be stored before
        // that call returns.
        QCOMPARE(stored(), "g3");

        // A second holder on the same preferences stands for the next start of the application;
        // the stored "g3" is what carries the choice over. It is a local, so it is gone before
        // cleanup() destroys the fixture parts it was given.
        GroupProvider restarted(GroupService(m_backend.apiBase(), m_me->preferences, m_me->platform), m_me->preferences,
            m_me->service, m_me->manager);
        QCoro::waitFor(restarted.initialize());
        QCOMPARE(restarted.currentGroupId(), "g3");
        // The restored group is the list's own entry.
        QCOMPARE(restarted.currentGroup().get(), restarted.groups()->at(2).get());
    }

    void loadKeepsTheCurrentMap()
    {
        putGroups(2);
        initialize();
        // Holding this copy keeps the old map alive, so a new map cannot be given the same address
        // and spoil the pointer comparisons below.
        const GroupProvider::Record current = m_me->holder.currentGroup();
        QCOMPARE(current->value("id").toString(), "g1");
        // The backend no longer lists it: a load keeps the map, and so does a refresh.
        script("GET", "/groups", 200, QJsonObject { { "success", true }, { "groups", QJsonArray {} } });
        QCoro::waitFor(m_me->holder.loadGroups());
        QCOMPARE(m_me->holder.currentGroup().get(), current.get());
        script("GET", "/groups", 200, QJsonObject { { "success", true }, { "groups", QJsonArray {} } });
        QCoro::waitFor(m_me->holder.refreshCurrentGroup());
        QCOMPARE(m_me->holder.currentGroup().get(), current.get());
        // Listed again: the refresh swaps in the fresh entry.
        QCoro::waitFor(m_me->holder.refreshCurrentGroup());
        // The last refresh had no scripted reply left, so the backend listed g1 itself. The
        // refresh found the current id in that list and re-bound the holder to the new entry,
        // which has the same id but is another map.
        QVERIFY(m_me->holder.currentGroup().get() != current.get());
        QCOMPARE(m_me->holder.currentGroup().get(), m_me->holder.groups()->first().get());
    }

    void overlappingLoadsKeepTheNewerList()
    {
        putGroups(2);
        initialize();
        // The first load's reply is old and late; the second answers at once.
        script("GET", "/groups", 200,
            QJsonObject { { "success", true }, { "groups", QJsonArray { QJsonObject { { "id", "stale" } } } } }, 1500);
        // Both loads are in flight together. The order of the calls matters: the first has to take
        // the one-shot delayed reply, leaving the backend's real list to the second.
        QCoro::Task<> late = m_me->holder.loadGroups();
        QCoro::Task<> early = m_me->holder.loadGroups();
        QCoro::waitFor(std::move(early));
        QCOMPARE(idsOf(m_me->holder), QStringList({ "g1", "g2" }));
        // Waiting for the late load shows that its reply came in and was dropped. Without this
        // wait the last check could pass merely because the "stale" list had not arrived yet.
        QCoro::waitFor(std::move(late));
        QCOMPARE(idsOf(m_me->holder), QStringList({ "g1", "g2" }));
    }

    void join_data()
    {
        QTest::addColumn<QString>("form"); // how the code is given
        QTest::addColumn<QString>("error"); // empty: joined
        QTest::newRow("typed code") << "code"
                                    << "";
        QTest::newRow("QR payload") << "qr"
                                    << "";
        // The code in this payload is valid, but its groupId names "mine" while the code belongs
        // to "theirs". The mismatch is refused with the same text as an unknown code.
        QTest::newRow("QR payload of another group") << "qr-other"
                                                     << "加入群组失败: Exception: 邀请码无效或已过期";
        QTest::newRow("unknown code") << "unknown"
                                      << "加入群组失败: Exception: 邀请码无效或已过期";
        QTest::newRow("already a member") << "member"
                                          << "加入群组失败: Exception: 您已在该群组中";
    }
    void join()
    {
        QFETCH(QString, form);
        QFETCH(QString, error);
        // This device is in "mine" only, so "mine" is current at the start and "theirs" is left to
        // be joined.
        putBackendGroup(m_backend, "mine", { m_me->serverDeviceId() });
        putBackendGroup(m_backend, "theirs", { m_peer.serverId });
        initialize();
        QCOMPARE(m_me->holder.currentGroupId(), "mine");
        // The codes as the backend keeps them; the application never shows one.
        const QString code = "THEIRS23";
        const QString mineCode = "MINE2345";
        QJsonObject state = m_backend.get("/state").toObject();
        QJsonObject groups = state.value("groups").toObject();
        // QJsonObject hands out copies, so each edited group goes back into groups, and groups
        // back into state, before the whole state is posted. Leaving out one of these inserts
        // would lose the known join codes without an error.
        for (const auto &[id, joinCode] : { std::pair { "theirs", code }, std::pair { "mine", mineCode } }) {
            QJsonObject group = groups.value(id).toObject();
            group.insert("joinCode", joinCode);
            groups.insert(id, group);
        }
        state.insert("groups", groups);
        m_backend.post("/state", state);

        QString text = code;
        // A QR code gives joinGroup() a JSON text where typing gives the bare code; both go
        // through the same argument.
        if (form == "qr")
            text = "{\"type\":\"palimo_group_join\",\"joinCode\":\"" + code + "\",\"groupId\":\"theirs\"}";
        else if (form == "qr-other")
            text = "{\"type\":\"palimo_group_join\",\"joinCode\":\"" + code + "\",\"groupId\":\"mine\"}";
        else if (form == "unknown")
            text = "ZZZZ9999";
        else if (form == "member")
            text = mineCode;
        const int before = m_me->notifications.count();
        const bool joined = awaitTask(m_me->holder.joinGroup(text));
        QCOMPARE(joined, error.isEmpty());
        // Applies to success and failure alike: an operation notifies at least twice before it
        // ends. The lower bound leaves room for extra notifications, such as those of a list
        // reload.
        QVERIFY(m_me->notifications.count() >= before + 2);
        QCOMPARE(m_me->holder.errorMessage(), error);
        if (joined) {
            QCOMPARE(m_me->holder.currentGroupId(), "theirs");
            QCOMPARE(stored(), "theirs");
            // Checked with no further wait, so the list has been reloaded by the time joinGroup()
            // finishes.
            QCOMPARE(idsOf(m_me->holder), QStringList({ "mine", "theirs" }));
            // The reply's map, not the list's entry.
            QVERIFY(m_me->holder.currentGroup().get() != m_me->holder.groups()->at(1).get());
        } else {
            QCOMPARE(m_me->holder.currentGroupId(), "mine");
        }
    }

    void joinRepliesWithoutGroupOrMessage()
    {
        putGroups(2);
        initialize();
        // Selects the second group on purpose: if a reply without a group made the holder fall
        // back to the first entry, g1 would show up here.
        m_me->holder.selectGroup("g2");
        script("POST", "/join-group", 200, QJsonObject { { "success", true } });
        QVERIFY(awaitTask(m_me->holder.joinGroup("ABCD2345")));
        QCOMPARE(m_me->holder.currentGroupId(), "g2");
        // With an empty body there is no message to pass on, so the text is chosen from the status
        // 404.
        script("POST", "/join-group", 404, QJsonValue::Undefined);
        QVERIFY(!awaitTask(m_me->holder.joinGroup("ABCD2345")));
        QCOMPARE(m_me->holder.errorMessage(), "加入群组失败: Exception: 群组不存在或邀请码无效");
    }

    void detailsAndMembers()
    {
        putGroups(1);
        initialize();
        const std::optional<GroupRecord> details = awaitTask(m_me->holder.getGroupDetails("g1"));
        QVERIFY(details);
        QCOMPARE(details->value("id").toString(), "g1");
        const std::optional<QJsonArray> members = awaitTask(m_me->holder.getGroupMembers("g1"));
        QVERIFY(members);
        QCOMPARE(members->size(), 2);
        // Neither clears or sets the error on a refusal inside a 200 reply.
        script("GET", "/groups/g1/devices", 200, QJsonObject { { "success", false } });
        // A refusal in a 200 reply gives no value and leaves the error text empty, so a caller has
        // to check the result and not just errorMessage().
        QVERIFY(!awaitTask(m_me->holder.getGroupMembers("g1")));
        QCOMPARE(m_me->holder.errorMessage(), QString());
        QVERIFY(!awaitTask(m_me->holder.getGroupDetails("g7")));
        // Only the start is compared, because what follows is the backend's own answer for the
        // unknown group g7. The phrase appears twice, once as the holder's prefix and once from
        // the failed request.
        QVERIFY(m_me->holder.errorMessage().startsWith("获取群组详情失败: Exception: 获取群组详情失败: "));
    }

    // Rows with a path replace the backend's reply once; rows without one let the call run
    // unscripted. The error column shows two shapes: a refusal read from an accepted reply gives a
    // bare text, while a thrown error carries the operation's prefix and "Exception: ".
    void changeOperations_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path"); // empty: the backend answers itself
        QTest::addColumn<int>("status");
        QTest::addColumn<QJsonValue>("body");
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<QString>("error"); // empty: accepted
        // As a scripted body this becomes an empty reply. In the rows without a path it is not
        // used, since script() is not called for them.
        const QJsonValue none = QJsonValue::Undefined;
        const Operation create = [](GroupProvider &h) { return h.createGroup("Home"); };
        const Operation renameG1 = [](GroupProvider &h) { return h.renameGroup("g1", "  Renamed "); };
        const Operation leaveG1 = [](GroupProvider &h) { return h.leaveGroup("g1"); };
        const Operation renameDevice = [](GroupProvider &h) { return h.renameDevice("Laptop"); };

        // Creating counts as done only with 201: a 200 is treated as an error even though its body
        // says success. The body is given as a string, so it is sent raw and reappears unchanged
        // at the end of the error text.
        QTest::newRow("create 200") << "POST"
                                    << "/create-group" << 200 << QJsonValue(R"({"success":true})") << create
                                    << R"(创建群组失败: Exception: 创建群组失败: {"success":true})";
        QTest::newRow("create false") << "POST"
                                      << "/create-group" << 201 << QJsonValue(QJsonObject { { "success", false } })
                                      << create << "创建群组失败";
        // When the refusal brings a message, that message alone is the error, without a prefix.
        // The row above shows the fixed text used when there is none.
        QTest::newRow("create false, message")
            << "POST"
            << "/create-group" << 201 << QJsonValue(QJsonObject { { "success", false }, { "message", "满了" } })
            << create << "满了";
        // Three spaces count as an empty name, so the length that matters is the one after
        // trimming.
        QTest::newRow("rename blank") << ""
                                      << "" << 0 << none
                                      << Operation([](GroupProvider &h) { return h.renameGroup("g1", "   "); })
                                      << "重命名群组失败: Exception: 群组名称不能为空";
        // One character over the limit of 100.
        QTest::newRow("rename 101") << ""
                                    << "" << 0 << none << Operation([](GroupProvider &h) {
                                           return h.renameGroup("g1", QString(101, u'x'));
                                       })
                                    << "重命名群组失败: Exception: 群组名称不能超过100个字符";
        // Unlike a refused create, a refused rename takes the exception route and so gets the
        // prefix.
        QTest::newRow("rename 200 false") << "PUT"
                                          << "/rename-group" << 200 << QJsonValue(QJsonObject { { "success", false } })
                                          << renameG1 << "重命名群组失败: Exception: 群组重命名失败";
        QTest::newRow("rename 403") << "PUT"
                                    << "/rename-group" << 403 << none << renameG1
                                    << "重命名群组失败: Exception: 您不在此群组中，无法重命名群组";
        QTest::newRow("leave 409") << "POST"
                                   << "/leave-group" << 409 << none << leaveG1
                                   << "退出群组失败: Exception: 无法退出群组，可能是最后一台设备";
        // A status with no text of its own, unlike 409 above, falls through to a general text that
        // includes the number.
        QTest::newRow("leave 418") << "POST"
                                   << "/leave-group" << 418 << none << leaveG1
                                   << "退出群组失败: Exception: 退出群组失败，服务器错误: 418";
        // A 204 carries no body, so leaving must be accepted on the status alone, with no
        // "success" field to read.
        QTest::newRow("leave 204") << "POST"
                                   << "/leave-group" << 204 << none << leaveG1 << "";
        QTest::newRow("rename device 500") << "PUT"
                                           << "/rename-device" << 500 << QJsonValue("broken") << renameDevice
                                           << "设备重命名失败: Exception: 设备重命名失败: broken";
        QTest::newRow("rename device false, message")
            << "PUT"
            << "/rename-device" << 200 << QJsonValue(QJsonObject { { "success", false }, { "message", "名称已占用" } })
            << renameDevice << "名称已占用";
        // Not scripted: the backend refuses by itself because the peer owns g1. Its JSON reply is
        // attached to the error as raw text and its message is not taken out.
        QTest::newRow("remove 403")
            << ""
            << "" << 0 << none << Operation([](GroupProvider &h) { return h.removeDevice("g1", "dev_x"); })
            << R"(移除设备失败: Exception: 移除设备失败: {"success":false,"message":"只有群主才能移除其他设备"})";
        QTest::newRow("remove false") << "DELETE"
                                      << "/remove-device" << 200 << QJsonValue(QJsonObject { { "success", false } })
                                      << Operation([](GroupProvider &h) { return h.removeDevice("g1", "d"); })
                                      << "移除设备失败";
        QTest::newRow("rename device") << ""
                                       << "" << 0 << none << renameDevice << "";
    }
    void changeOperations()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QJsonValue, body);
        QFETCH(Operation, operation);
        QFETCH(QString, error);
        // The peer owns g1, so this device may not remove anyone there.
        putBackendGroup(m_backend, "g1", { m_peer.serverId, m_me->serverDeviceId() });
        // Gives this device a second group, so a leave of g1 that is accepted has another group to
        // move to.
        putBackendGroup(m_backend, "g2", { m_me->serverDeviceId() });
        initialize();
        if (!path.isEmpty())
            script(method, path, status, body);
        const GroupProvider::Record current = m_me->holder.currentGroup();
        const int before = m_me->notifications.count();
        // Created after the setup, so console lines printed while loading cannot satisfy the check
        // below.
        ConsoleCapture console;
        const bool accepted = awaitTask(operation(m_me->holder));
        QCOMPARE(accepted, error.isEmpty());
        QCOMPARE(m_me->holder.errorMessage(), error);
        QVERIFY(m_me->notifications.count() >= before + 2);
        if (!accepted) {
            // Only the error changes on a failure.
            QCOMPARE(m_me->holder.currentGroup().get(), current.get());
            // Errors that came from an exception must also be printed, in exactly the text the
            // holder shows. For plain refusals nothing is required of the console.
            if (error.contains("Exception: "))
                QVERIFY2(console.lines.contains(error), qPrintable(console.lines.join('\n')));
        }
    }

    void createMakesTheReplyGroupCurrent()
    {
        putGroups(2);
        initialize();
        // Moves the selection off the first entry, so the new group has to replace an explicit
        // choice.
        m_me->holder.selectGroup("g2");
        QVERIFY(awaitTask(m_me->holder.createGroup("Home")));
        const QString created = m_me->holder.currentGroupId();
        QVERIFY(created.startsWith("grp_"));
        QCOMPARE(m_me->holder.currentGroup()->value("name").toString(), "Home");
        QCOMPARE(stored(), created);
        // The two seeded groups and the new one: the list was reloaded before createGroup()
        // finished.
        QCOMPARE(idsOf(m_me->holder).size(), 3);
    }

    void renameSetsTheNameAsPassed()
    {
        putGroups(2);
        initialize();
        QVERIFY(awaitTask(m_me->holder.renameGroup("g1", "  Renamed ")));
        // The current map and the list's entry are two different maps at this point. The first got
        // the name exactly as passed, spaces included; the second came from the reload.
        QCOMPARE(m_me->holder.currentGroup()->value("name").toString(), "  Renamed ");
        // The backend stored the trimmed name, which the reloaded list shows.
        QCOMPARE(m_me->holder.groups()->first()->value("name").toString(), "Renamed");
    }

    void leaveMovesTheCurrentGroup_data()
    {
        QTest::addColumn<int>("groups");
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("current");
        // Leaving g1 out of g1, g2, g3 leaves g2 first in the list, and it becomes current. In the
        // next row g3 is not current, so g1 stays.
        QTest::newRow("current, others remain") << 3 << "g1"
                                                << "g2";
        QTest::newRow("not current") << 3 << "g3"
                                     << "g1";
        QTest::newRow("the only group") << 1 << "g1"
                                        << "";
    }
    void leaveMovesTheCurrentGroup()
    {
        QFETCH(int, groups);
        QFETCH(QString, left);
        QFETCH(QString, current);
        putGroups(groups);
        initialize();
        QVERIFY(awaitTask(m_me->holder.leaveGroup(left)));
        QCOMPARE(m_me->holder.currentGroupId(), current);
        // Leaving the only group clears the current group but not the preference, which still
        // reads "g1". Otherwise the newly chosen id is stored.
        QCOMPARE(stored(), current.isEmpty() ? "g1" : current);
        QCOMPARE(m_me->holder.totalDevicesCount(), current.isEmpty() ? 0 : 2);
    }

    void removeAsOwner()
    {
        putGroups(1); // this device owns g1
        initialize();
        QCOMPARE(m_me->holder.totalDevicesCount(), 2);
        QVERIFY(awaitTask(m_me->holder.removeDevice("g1", m_peer.serverId)));
        // The current map keeps its devices until a refresh re-binds it.
        QCOMPARE(m_me->holder.totalDevicesCount(), 2);
        // The two counts differ for now: the reloaded entry has one device while the current map,
        // still the old one, has two. Only the refresh brings them together.
        QCOMPARE(m_me->holder.groups()->first()->value("devices").toArray().size(), 1);
        QCoro::waitFor(m_me->holder.refreshCurrentGroup());
        QCOMPARE(m_me->holder.totalDevicesCount(), 1);
    }

    void totalDevicesCountWithoutGroup()
    {
        // Covers two states with the same answer: no list loaded yet, and a loaded list without
        // groups.
        QCOMPARE(m_me->holder.totalDevicesCount(), 0);
        initialize();
        QCOMPARE(m_me->holder.totalDevicesCount(), 0);
    }

    // Presence reaches the holder twice: from the manager's own stream at once,
    // then from the bridge's device-status stream a turn later. Both read the
    // dedicated event's payload under data and the generic event's flat keys.
    void presence_data()
    {
        QTest::addColumn<bool>("flat");
        QTest::newRow("dedicated event") << false;
        QTest::newRow("generic message") << true;
    }
    void presence()
    {
        QFETCH(bool, flat);
        // Only the events sent below: the backend's own presence reports stay off.
        m_backend.post("/socket/presence", QJsonObject { { "form", "none" } });
        putGroups(2);
        initialize();
        QVERIFY(m_me->connect());
        const QString me = m_me->serverDeviceId();
        // Takes the payload by value because the generic form adds the type to it. The same fields
        // then travel as a "message" event with a type, or as an event named after the type.
        const auto send = [&](const QString &type, QJsonObject payload) {
            if (flat) {
                payload.insert("type", type);
                emitToMe("message", payload);
            } else {
                emitToMe(type, payload);
            }
        };
        QTRY_COMPARE_WITH_TIMEOUT(
            deviceIn(m_me->holder.currentGroup(), m_peer.serverId).value("isOnline").toBool(), false, kLongWait);

        // One group's devices: this device stays online whatever the list says.
        // The dedicated event's change is reported to the backend, and the
        // device-status sync follows 1 s later; the generic event's is applied
        // by the manager's handler first, so the status stream's finds none.
        DelayScale::setFactorForTesting(0.05);
        const auto sent = [&](const char *name) { return m_backend.socketEventNames({ name }).size(); };
        // Counts are compared with a starting value because connecting may already have produced
        // such events.
        const qsizetype reportsBefore = sent("device_activity_update");
        const qsizetype syncsBefore = sent("force_status_sync");
        send("group_devices_status",
            { { "groupId", "g1" },
                { "devices",
                    QJsonArray { QJsonObject { { "id", me }, { "isCurrentDevice", true }, { "isOnline", false } },
                        QJsonObject { { "id", m_peer.serverId }, { "isOnline", true } } } } });
        QTRY_VERIFY_WITH_TIMEOUT(
            deviceIn(m_me->holder.currentGroup(), m_peer.serverId).value("isOnline").toBool(), kLongWait);
        // The payload says this device is offline, yet both spellings of the flag must read true,
        // since other code may read either key.
        QCOMPARE(deviceIn(m_me->holder.currentGroup(), me).value("isOnline").toBool(), true);
        QCOMPARE(deviceIn(m_me->holder.currentGroup(), me).value("is_online").toBool(), true);
        // The event names g1, so the same peer's entry in g2 must stay offline: a group's status
        // does not spread to other groups.
        QCOMPARE(deviceIn(m_me->holder.groups()->at(1), m_peer.serverId).value("isOnline").toBool(), false);
        if (!flat) {
            QTRY_COMPARE_WITH_TIMEOUT(sent("device_activity_update"), reportsBefore + 1, kLongWait);
            // At the factor 0.05 the 1 s delay before the sync shrinks to 50 ms.
            QTRY_COMPARE_WITH_TIMEOUT(sent("force_status_sync"), syncsBefore + 1, kLongWait);
        }

        // An entry with only "is_online": online for the manager's handler,
        // offline for the status stream's, which runs after it.
        QList<bool> seen;
        // Declared after seen, so it is destroyed first and the connection ends before the list
        // its lambda writes to.
        QObject watching; // ends the watch however the test ends
        // Records the peer's state at each notification. The brief online state between the two
        // handlers could be missed by polling, but it leaves an entry here.
        connect(&m_me->holder, &GroupProvider::changed, &watching,
            [&] { seen.append(deviceIn(m_me->holder.currentGroup(), m_peer.serverId).value("isOnline").toBool()); });
        send("online_devices",
            { { "devices", QJsonArray { QJsonObject { { "id", m_peer.serverId }, { "is_online", true } } } } });
        // Waiting for an entry in seen as well takes in this event's notification, so it does not
        // arrive after the clear() below and get counted for the second event.
        QTRY_VERIFY_WITH_TIMEOUT(
            !deviceIn(m_me->holder.currentGroup(), m_peer.serverId).value("isOnline").toBool() && !seen.isEmpty(),
            kLongWait);
        // Here the manager's handler saw nothing to change (already online);
        // the status stream's turned the device offline in every group.
        QCOMPARE(deviceIn(m_me->holder.groups()->at(1), m_peer.serverId).value("isOnline").toBool(), false);
        QCOMPARE(deviceIn(m_me->holder.currentGroup(), me).value("isOnline").toBool(), true);

        // Offline now; the same event: the manager's handler turns it online at once,
        // the status stream's back offline.
        seen.clear();
        send("online_devices",
            { { "devices", QJsonArray { QJsonObject { { "id", m_peer.serverId }, { "is_online", true } } } } });
        QTRY_VERIFY_WITH_TIMEOUT(seen.size() >= 2, kLongWait);
        // First true, then last false: the order in which the two handlers ran. Swapping them
        // would leave the device online at the end.
        QCOMPARE(seen.first(), true);
        QCOMPARE(seen.last(), false);
    }

    // A group's list from the status stream that equals the held one changes
    // nothing and sends no activity report; a change sends one.
    void unchangedGroupStatusSendsNoReport()
    {
        m_backend.post("/socket/presence", QJsonObject { { "form", "none" } });
        putGroups(2);
        initialize();
        QVERIFY(m_me->connect());
        const QString me = m_me->serverDeviceId();
        // Publishes on the status stream itself, passing by the socket and the manager's own
        // handler, so the reports counted here come from the stream's handling alone.
        const auto publish = [&](const QString &groupId, const QJsonArray &devices) {
            m_me->service.onDeviceStatusChange().publish(
                QJsonObject { { "type", "group_devices_status" }, { "groupId", groupId }, { "devices", devices } });
        };
        const auto reports = [&] { return m_backend.socketEventNames({ "device_activity_update" }).size(); };
        const QJsonArray bothOnline { QJsonObject { { "id", me }, { "isCurrentDevice", true }, { "isOnline", true } },
            QJsonObject { { "id", m_peer.serverId }, { "isOnline", true } } };
        // The peer goes from offline to online in g1, which is a change and gives the first
        // report. The same list again should add none, and the list for g2 is a change once more,
        // so the total is 2; a report for the repeat would make it 3.
        publish("g1", bothOnline);
        QTRY_COMPARE_WITH_TIMEOUT(reports(), 1, kLongWait);
        publish("g1", bothOnline);
        // Published after it, so handled after it: its report shows the first was handled.
        publish("g2", QJsonArray { QJsonObject { { "id", m_peer.serverId }, { "isOnline", true } } });
        QTRY_COMPARE_WITH_TIMEOUT(reports(), 2, kLongWait);
        // Lets events already sent reach the backend before the final count, so a surplus report
        // still on its way would be seen.
        QVERIFY(socketEventsArrived(m_me->manager, m_backend));
        QCOMPARE(reports(), 2);
    }

    void debounceNotifiesOnceAfterTheLastCall()
    {
        putGroups(1);
        initialize();
        // 100 ms becomes 5 s, so the three events surely fall inside it.
        DelayScale::setFactorForTesting(50);
        const int before = m_me->notifications.count();
        // An empty device list stands for offline: a device that "online_devices" does not name is
        // taken to be offline.
        const auto publish = [&](bool online) {
            m_me->service.onDeviceStatusChange().publish(QJsonObject { { "type", "online_devices" },
                { "devices",
                    online ? QJsonArray { QJsonObject { { "id", m_peer.serverId }, { "isOnline", true } } }
                           : QJsonArray {} } });
        };
        // The values alternate from the offline start, so each event is a real change. Waiting for
        // each one shows that the records change at once while the notification is held back.
        for (bool online : { true, false, true }) {
            publish(online);
            QTRY_COMPARE_WITH_TIMEOUT(
                deviceIn(m_me->holder.currentGroup(), m_peer.serverId).value("isOnline").toBool(), online, kLongWait);
        }
        QCOMPARE(m_me->notifications.count(), before);
        // Past every debounce the three events started: a timer as long, started after them.
        EventOrder::waitPastTimers(DelayScale::scaled(GroupProvider::kNotifyDebounce));
        QTRY_COMPARE_WITH_TIMEOUT(m_me->notifications.count(), before + 1, kLongWait);
        DelayScale::setFactorForTesting(1);
        // Three changes, one notification: a new change restarts the delay instead of adding a
        // second one.
        QCOMPARE(m_me->notifications.count(), before + 1);
    }

    // One connected scenario, not separate cases: the added device, the new name and the stored
    // selection carry over from step to step, so the order of the blocks matters.
    void groupChanges()
    {
        m_backend.post("/socket/presence", QJsonObject { { "form", "none" } });
        putGroups(2);
        initialize();
        QVERIFY(m_me->connect());
        GroupProvider &holder = m_me->holder;
        DelayScale::setFactorForTesting(0.05);

        // A device joined: added at once (seen at the notification it makes),
        // then the list is reloaded 1 s later, which drops the made-up entry.
        QJsonObject added;
        int deviceCount = 0;
        QObject watching; // ends the watch however the test ends
        // Keeps the first state in which dev_new shows up and ignores later notifications. Polling
        // might look only after the reload had replaced the list.
        connect(&holder, &GroupProvider::changed, &watching, [&] {
            if (!added.isEmpty() || !holder.currentGroup())
                return;
            added = deviceIn(holder.currentGroup(), "dev_new");
            // The list entry (the same record) takes the count right after
            // this notification, long before the reload answers.
            if (!added.isEmpty())
                QTimer::singleShot(
                    0, &watching, [&] { deviceCount = holder.groups()->first()->value("deviceCount").toInt(); });
        });
        // Taken before the event, so that the load done by initialize() is not mistaken for the
        // reload.
        const int loads = m_backend.requests(kApi + "/groups").size();
        // The device part has no online flag and no join time. The entry built from it is expected
        // to be online and to take joinedAt from the top level of the event.
        emitToMe("device_joined_group",
            { { "group", QJsonObject { { "id", "g1" }, { "deviceCount", 3 } } },
                { "device", QJsonObject { { "id", "dev_new" }, { "name", "Tablet" }, { "type", "android" } } },
                { "joinedAt", "2026-01-02T03:04:05" } });
        QTRY_VERIFY_WITH_TIMEOUT(!added.isEmpty() && deviceCount != 0, kLongWait);
        QCOMPARE(added.value("isOnline").toBool(), true);
        QCOMPARE(added.value("name").toString(), "Tablet");
        QCOMPARE(added.value("joinedAt").toString(), "2026-01-02T03:04:05");
        QCOMPARE(deviceCount, 3);
        QTRY_VERIFY_WITH_TIMEOUT(m_backend.requests(kApi + "/groups").size() > loads, kLongWait);
        // The reload replaces the list; the current map stays as it was.
        QTRY_VERIFY_WITH_TIMEOUT(holder.currentGroup() != holder.groups()->first(), kLongWait);
        // The backend does not know dev_new, so its list lacks the device, while the current map,
        // now separate from the list, keeps it.
        QVERIFY(deviceIn(holder.groups()->first(), "dev_new").isEmpty());
        QVERIFY(!deviceIn(holder.currentGroup(), "dev_new").isEmpty());

        // A group renamed, in the list and in the current group.
        emitToMe("message", { { "type", "group_renamed" }, { "groupId", "g1" }, { "newName", "Kitchen" } });
        QTRY_COMPARE_WITH_TIMEOUT(holder.currentGroup()->value("name").toString(), "Kitchen", kLongWait);

        // Removed from the current group: none current, the notice, a reload
        // that picks the stored group again while the backend still lists it.
        emitToMe("message",
            { { "type", "removed_from_group" }, { "group", QJsonObject { { "id", "g1" }, { "name", "Kitchen" } } } });
        QTRY_COMPARE_WITH_TIMEOUT(holder.errorMessage(), "您已被移除出群组\"Kitchen\"", kLongWait);
        QTRY_COMPARE_WITH_TIMEOUT(holder.currentGroupId(), "g1", kLongWait);
        // Checked again after the reload has picked g1: loading the list must not wipe the notice
        // before the user can read it.
        QCOMPARE(holder.errorMessage(), "您已被移除出群组\"Kitchen\"");

        // Deleted by the backend: gone from the list, none current, no reload.
        m_backend.post("/groups/delete", QJsonObject { { "groupId", "g1" } });
        // The name is "Group g1" and not "Kitchen" because the rename was only an event sent to
        // this device; the backend's own record kept its name.
        QTRY_COMPARE_WITH_TIMEOUT(holder.errorMessage(), "群组\"Group g1\"已被删除", kLongWait);
        QVERIFY(!holder.currentGroup());
        QCOMPARE(idsOf(holder), QStringList({ "g2" }));
        // The next load picks a group again.
        QCoro::waitFor(holder.loadGroups());
        // The group chosen before is no longer listed, so the load falls back to the first entry,
        // g2.
        QCOMPARE(holder.currentGroupId(), "g2");
    }

    // Checks both ways a disposed holder could still react: an event on a stream it listened to
    // and a load asked for afterwards. Neither may notify, and the records it already held stay
    // readable.
    void disposeStopsEverything()
    {
        putGroups(1);
        initialize();
        m_me->holder.dispose();
        const int before = m_me->notifications.count();
        m_me->service.onGroupChange().publish(
            QJsonObject { { "type", "group_renamed" }, { "groupId", "g1" }, { "newName", "X" } });
        QCoro::waitFor(m_me->holder.loadGroups());
        // The stream delivers through queued calls, so without this the checks could pass before
        // the rename had been handed out at all.
        EventOrder::runQueuedCalls(); // the stream has delivered the rename
        QCOMPARE(m_me->notifications.count(), before);
        QCOMPARE(m_me->holder.currentGroup()->value("name").toString(), "Group g1");
    }
};

// Needs an event loop for the coroutines, timers and queued calls but no GUI, so it can run
// without a display. The .moc include below is required because a class with Q_OBJECT is defined
// in this source file.
QTEST_GUILESS_MAIN(TestGroupProvider)
#include "tst_group_provider.moc"
