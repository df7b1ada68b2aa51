/*
 * Sends GroupService calls to a running DevBackend and compares both sides of the exchange: the
 * request the backend recorded and the RestResult the caller gets. Before a test row, init()
 * empties the backend, registers a fresh device and builds the service on that device's
 * preferences, so rows share the backend process but no requests or tokens. A test then usually
 * queues a reply with script(), runs the call to its end through run(), and only afterwards reads
 * the recorded requests. Replies have to be queued before the call, because run() returns only
 * when the exchange is over. Where no reply is queued, the backend answers by its own rules.
 */
#include "api/group_service.h"
#include "config/delay_scale.h"
#include "support/await_task.h"
#include "support/backend_devices.h"
#include "support/console_capture.h"
#include "support/dev_backend.h"
#include "support/fake_device_platform.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QtTest>

#include <functional>
#include <memory>

using namespace std::chrono_literals;

using Call = std::function<QCoro::Task<RestResult<QJsonObject>>(const GroupService &)>;
// QtTest keeps table cells in QVariant, so a Call needs a metatype before addColumn<Call>() and
// QFETCH(Call, ...) can carry it. The macro specialises a Qt template and has to stand at global
// scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(Call)

namespace {
// script() puts this prefix in front of its path itself, while m_backend.requests() and
// m_backend.script() are given the full path. Passing kApi to script() as well would double it and
// the reply would match no request.
const QString kApi = QStringLiteral("/api/device-auth");

// The backend records a request body as text, so it is parsed again here. Text that is not a JSON
// object gives an empty object, which makes a comparison with expected fields fail rather than
// crash.
QJsonObject bodyOf(const QJsonValue &request)
{
    return QJsonDocument::fromJson(request.toObject().value("body").toString().toUtf8()).object();
}

// The request headers in the order they were sent, names lower-cased.
QList<std::pair<QString, QString>> rawHeadersOf(const QJsonValue &request)
{
    // A flat array of name, value, name, value. It is used instead of the "headers" object because
    // QJsonObject sorts its keys and so loses the order of sending.
    const QJsonArray raw = request.toObject().value("rawHeaders").toArray();
    QList<std::pair<QString, QString>> headers;
    // Steps by pairs; the i + 1 bound keeps a last name without a value from being read past the
    // end.
    for (qsizetype i = 0; i + 1 < raw.size(); i += 2)
        headers.append({ raw.at(i).toString().toLower(), raw.at(i + 1).toString() });
    return headers;
}
} // namespace

// The group REST client against dev-backend: headers, requests, the status
// tables and failure texts, and the one time-out over the whole exchange.
class TestGroupService : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    // Replaced by init() for each row. Tests change its preferences to alter what the service
    // sends, for example by removing "auth_token".
    BackendDevice m_device;
    FakeDevicePlatform m_platform;
    // Being declared last, it is destroyed first, ahead of the preferences and the platform it was
    // built on.
    std::unique_ptr<GroupService> m_service;

    // Turns the asynchronous call into a plain result by waiting for its task. The Call stays
    // alive in the caller for the whole wait, so values captured by a lambda outlast the task that
    // uses them.
    RestResult<QJsonObject> run(const Call &call) { return awaitTask(call(*m_service)); }

    // What reached the backend after this test's registration.
    QJsonArray groupRequests() const
    {
        // Filters by path, not by position, so a second device registered by a test is left out
        // too. This is what lets a test express "nothing was sent" as a count of 0 although init()
        // has already talked to the backend.
        QJsonArray requests;
        for (const QJsonValue &request : m_backend.requests()) {
            if (request.toObject().value("path").toString() != kApi + "/register")
                requests.append(request);
        }
        return requests;
    }

    // Queues a reply for one request ("times" is 1), so two calls to the same path need two
    // entries. The kind of body selects how it is sent, as the branches below show.
    void script(const QString &method, const QString &path, int status, const QJsonValue &body)
    {
        QJsonObject entry { { "method", method }, { "path", kApi + path }, { "status", status }, { "times", 1 } };
        // A string goes out as raw text, which is how the tables send replies that are not JSON:
        // QJsonValue("down") arrives as the four letters, without quotes. Undefined needs its own
        // branch, because inserting an undefined value into a QJsonObject removes the key and the
        // entry would then describe no body at all.
        if (body.isString())
            entry.insert("rawBody", body);
        else if (!body.isUndefined())
            entry.insert("body", body);
        else
            entry.insert("rawBody", "");
        m_backend.script(entry);
    }

private slots:
    // Runs once before the tests. If the backend does not start, the failed check here keeps
    // QtTest from running the test functions.
    void initTestCase()
    {
        qRegisterMetaType<Call>();
        QVERIFY(m_backend.start());
    }

    // QtTest calls this before each test function and again for each data row. The order matters:
    // the backend is emptied first, the device is registered on the clean backend, and the service
    // is built last because it needs the new preferences.
    void init()
    {
        m_backend.reset();
        m_device = registerBackendDevice(m_backend, "local-me");
        QVERIFY(!m_device.serverId.isEmpty());
        m_service = std::make_unique<GroupService>(m_backend.apiBase(), *m_device.preferences, m_platform);
    }

    // Runs even when a failed check has left the test early, so the shortened delays of the
    // time-out test cannot leak into later tests.
    void cleanup() { DelayScale::setFactorForTesting(1.0); }

    // Uses one service object for two calls and changes the token in between. If the headers were
    // built once in the constructor, the second request would still carry the old token.
    void headersInOrderAndBuiltPerCall()
    {
        QVERIFY(run([](const GroupService &s) { return s.getGroups(); }));
        m_device.preferences->setString("auth_token", "changed-token");
        // Failure is expected, since the backend never issued this token. The request must still
        // go out, because its authorization header is compared at the end.
        QVERIFY(!run([](const GroupService &s) { return s.getGroups(); }));

        const QJsonArray requests = m_backend.requests(kApi + "/groups");
        QCOMPARE(requests.size(), 2);
        const QString localId = m_device.preferences->getString("device_id").value_or(QString());
        // Without this check an empty id would compare equal to a missing x-device-id header, as
        // both read as an empty string.
        QVERIFY(!localId.isEmpty());
        QStringList names;
        // The HTTP stack adds headers of its own, so only these three are kept and their relative
        // order is compared. One sent twice would give a fourth entry and fail.
        for (const auto &[name, value] : rawHeadersOf(requests.at(0))) {
            if (name == "authorization" || name == "x-device-id" || name == "content-type")
                names.append(name);
        }
        QCOMPARE(names, QStringList({ "authorization", "x-device-id", "content-type" }));
        const QJsonObject first = requests.at(0).toObject().value("headers").toObject();
        QCOMPARE(first.value("authorization").toString(), "Bearer " + m_device.token);
        // The local id of this installation, not the server's id.
        QCOMPARE(first.value("x-device-id").toString(), localId);
        QCOMPARE(first.value("content-type").toString(), "application/json");
        QCOMPARE(requests.at(1).toObject().value("headers").toObject().value("authorization").toString(),
            "Bearer changed-token");
    }

    void noTokenSendsNothing_data()
    {
        // The arguments are non-empty in these rows, so the missing token is the reason left for
        // refusing the call. A new service call that needs the token belongs in this table.
        QTest::addColumn<Call>("call");
        QTest::newRow("groups") << Call([](const GroupService &s) { return s.getGroups(); });
        QTest::newRow("details") << Call([](const GroupService &s) { return s.getGroupDetails("g"); });
        QTest::newRow("members") << Call([](const GroupService &s) { return s.getGroupMembers("g"); });
        QTest::newRow("join") << Call([](const GroupService &s) { return s.joinGroup("ABCD2345"); });
        QTest::newRow("create") << Call([](const GroupService &s) { return s.createGroup("n"); });
        QTest::newRow("leave") << Call([](const GroupService &s) { return s.leaveGroup("g"); });
        QTest::newRow("rename group") << Call([](const GroupService &s) { return s.renameGroup("g", "n"); });
        QTest::newRow("rename device") << Call([](const GroupService &s) { return s.renameDevice("n"); });
        QTest::newRow("remove device") << Call([](const GroupService &s) { return s.removeDevice("g", "d"); });
    }
    void noTokenSendsNothing()
    {
        QFETCH(Call, call);
        // The service was built while the token was present, so this also shows that the token is
        // looked up at the time of the call.
        m_device.preferences->remove("auth_token");
        const RestResult<QJsonObject> result = run(call);
        QVERIFY(!result);
        // errorText() carries the "Exception: " prefix, while errorMessage(), used in most other
        // tests, is the bare text.
        QCOMPARE(result.errorText(), "Exception: 未找到认证令牌，请重新登录");
        QCOMPARE(groupRequests().size(), 0);
    }

    void groupIdIsOnePathSegment_data()
    {
        // An id must not change the shape of the URL. Unescaped, "a/b" would become two path
        // segments and "a?x=1" would start a query after "a". Percent-encoding cannot rescue "."
        // and "..", because URL normalisation removes dot segments, and an empty id would leave a
        // gap between two slashes, so these three are refused before sending.
        QTest::addColumn<QString>("groupId");
        QTest::addColumn<QString>("path"); // empty: refused without a request
        QTest::newRow("plain") << "grp_1" << kApi + "/groups/grp_1/devices";
        QTest::newRow("slash") << "a/b" << kApi + "/groups/a%2Fb/devices";
        QTest::newRow("query") << "a?x=1" << kApi + "/groups/a%3Fx%3D1/devices";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("dot") << "."
                             << "";
        QTest::newRow("dot dot") << ".."
                                 << "";
    }
    void groupIdIsOnePathSegment()
    {
        QFETCH(QString, groupId);
        QFETCH(QString, path);
        const RestResult<QJsonObject> result
            = run([groupId](const GroupService &s) { return s.getGroupMembers(groupId); });
        QVERIFY(!result); // no such group
        const QJsonArray requests = groupRequests();
        if (path.isEmpty()) {
            QCOMPARE(requests.size(), 0);
            // The refusal quotes the id as given; for the empty id the message ends right after
            // the colon and space.
            QCOMPARE(result.errorMessage(), "群组ID无效: " + groupId);
            return;
        }
        QCOMPARE(requests.size(), 1);
        // The router decodes the path; the raw form shows the single segment.
        QCOMPARE(requests.at(0).toObject().value("path").toString(), path);
        // Only the prefix is compared, since what follows depends on the backend's own answer for
        // an unknown group.
        QVERIFY(result.errorMessage().startsWith("获取群组成员失败: "));
    }

    void joinText_data()
    {
        // The text may be a bare code or a JSON object holding one. Only an object with a joinCode
        // is taken apart; other text is sent whole as the code, and judging it is left to the
        // server.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QJsonObject>("body");
        QTest::newRow("plain code") << "ABCD2345" << QJsonObject { { "joinCode", "ABCD2345" } };
        QTest::newRow("eight digits, JSON but no object") << "12345678" << QJsonObject { { "joinCode", "12345678" } };
        // The number 12345678 must leave as the string "12345678", and fields other than joinCode
        // and groupId, here "type", are dropped.
        QTest::newRow("numeric code") << R"({"type":"palimo_group_join","joinCode":12345678})"
                                      << QJsonObject { { "joinCode", "12345678" } };
        QTest::newRow("code and group") << R"({"joinCode":"ABCD2345","groupId":"grp_1"})"
                                        << QJsonObject { { "joinCode", "ABCD2345" }, { "groupId", "grp_1" } };
        // Without a joinCode the object is not taken apart, so even its groupId stays inside the
        // text that is sent as the code.
        QTest::newRow("group without code")
            << R"({"groupId":"grp_1"})" << QJsonObject { { "joinCode", R"({"groupId":"grp_1"})" } };
        // Neither trimmed nor upper-cased: the spaces, the line break and the small letters reach
        // the server unchanged.
        QTest::newRow("untrimmed") << "  abcd2345 \n" << QJsonObject { { "joinCode", "  abcd2345 \n" } };
    }
    void joinText()
    {
        QFETCH(QString, text);
        QFETCH(QJsonObject, body);
        // Compares the static builder first and the sent request afterwards, so a joinGroup() that
        // bypassed the builder would be noticed. The scripted 404 just ends the call in a known
        // way.
        QCOMPARE(GroupService::joinRequestBody(text), body);
        script("POST", "/join-group", 404, QJsonValue::Undefined);
        QVERIFY(!run([text](const GroupService &s) { return s.joinGroup(text); }));
        const QJsonArray requests = m_backend.requests(kApi + "/join-group");
        QCOMPARE(requests.size(), 1);
        QCOMPARE(bodyOf(requests.at(0)), body);
    }

    void joinStatus_data()
    {
        // For joining, only 200 with "success" true is accepted; 201 is an error even when its
        // body says success. A 404 uses the server's "message" if that is a string and otherwise a
        // fixed text, which is why the number 7 is ignored. Statuses without a text of their own,
        // such as 418, are reported by number.
        QTest::addColumn<int>("status");
        QTest::addColumn<QJsonValue>("body");
        QTest::addColumn<QString>("error"); // empty: accepted
        const QJsonObject group { { "id", "g" } };
        QTest::newRow("200 true") << 200 << QJsonValue(QJsonObject { { "success", true }, { "group", group } }) << "";
        QTest::newRow("200 false") << 200 << QJsonValue(QJsonObject { { "success", false } }) << "加入群组失败";
        QTest::newRow("200 false, message")
            << 200 << QJsonValue(QJsonObject { { "success", false }, { "message", "已满" } }) << "已满";
        QTest::newRow("201") << 201 << QJsonValue(QJsonObject { { "success", true } }) << "服务器错误: 201";
        QTest::newRow("404 empty") << 404 << QJsonValue(QJsonValue::Undefined) << "群组不存在或邀请码无效";
        QTest::newRow("404 message") << 404 << QJsonValue(QJsonObject { { "message", "邀请码已过期" } })
                                     << "邀请码已过期";
        QTest::newRow("404 numeric message")
            << 404 << QJsonValue(QJsonObject { { "message", 7 } }) << "群组不存在或邀请码无效";
        QTest::newRow("400") << 400 << QJsonValue(QJsonValue::Undefined) << "请求参数错误";
        QTest::newRow("401") << 401 << QJsonValue(QJsonValue::Undefined) << "登录已过期，请重新登录";
        QTest::newRow("403") << 403 << QJsonValue(QJsonValue::Undefined) << "权限不足，只有群组成员才能生成邀请码";
        QTest::newRow("409") << 409 << QJsonValue(QJsonValue::Undefined) << "您已在该群组中";
        QTest::newRow("429") << 429 << QJsonValue(QJsonValue::Undefined) << "操作过于频繁，请稍后再试";
        QTest::newRow("418") << 418 << QJsonValue(QJsonValue::Undefined) << "服务器错误: 418";
        // A body that cannot be parsed is judged by its status: with 500 the status text wins,
        // while with 200 the format itself is the error.
        QTest::newRow("500 not JSON") << 500 << QJsonValue("<html>oops</html>") << "服务器错误: 500";
        QTest::newRow("200 not JSON") << 200 << QJsonValue("<html>ok</html>") << "服务器响应格式错误";
    }
    void joinStatus()
    {
        QFETCH(int, status);
        QFETCH(QJsonValue, body);
        QFETCH(QString, error);
        script("POST", "/join-group", status, body);
        // Has to exist before the call, since the lines checked below are written while the call
        // runs.
        ConsoleCapture console;
        const RestResult<QJsonObject> result = run([](const GroupService &s) { return s.joinGroup("ABCD2345"); });
        QCOMPARE(result.ok(), error.isEmpty());
        if (!error.isEmpty()) {
            QCOMPARE(result.errorMessage(), error);
            // The log line has the "Exception: " prefix that errorMessage() leaves out. The status
            // line checked next is expected for accepted and refused replies alike.
            QVERIFY(console.lines.contains("加入群组失败: Exception: " + error));
        }
        QVERIFY(console.lines.contains("加入群组响应状态码: " + QString::number(status)));
        // The token never reaches a log line.
        QVERIFY(!console.lines.join('\n').contains(m_device.token));
    }

    void changeStatus_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<Call>("call");
        QTest::addColumn<int>("status");
        QTest::addColumn<QJsonValue>("body");
        QTest::addColumn<QString>("error"); // empty: accepted
        // The calls are named once here and reused by the rows. The new group name has blanks
        // around it; what becomes of them is checked in requestBodies().
        const Call create = [](const GroupService &s) { return s.createGroup("Home"); };
        const Call leave = [](const GroupService &s) { return s.leaveGroup("g"); };
        const Call rename = [](const GroupService &s) { return s.renameGroup("g", "  New  "); };
        const Call renameDevice = [](const GroupService &s) { return s.renameDevice("Laptop"); };
        const Call remove = [](const GroupService &s) { return s.removeDevice("g", "d"); };
        const QJsonValue ok = QJsonObject { { "success", true } };
        // script() turns this into an empty reply body, which makes the service fall back on its
        // own text for the status.
        const QJsonValue none = QJsonValue::Undefined;

        // Creating is the reverse of joining: 201 is accepted, and 200 is an error although its
        // body reports success.
        QTest::newRow("create 201") << "POST"
                                    << "/create-group" << create << 201 << ok << "";
        // Given as a string and not as an object, so the backend sends exactly these characters
        // and the message, which quotes the body, can be compared literally.
        QTest::newRow("create 200") << "POST"
                                    << "/create-group" << create << 200 << QJsonValue(R"({"success":true})")
                                    << R"(创建群组失败: {"success":true})";
        // "[1]" is valid JSON but an array; the service requires an object and reports a format
        // error.
        QTest::newRow("create 201 not JSON")
            << "POST"
            << "/create-group" << create << 201 << QJsonValue("[1]") << "服务器响应格式错误";

        QTest::newRow("leave 200") << "POST"
                                   << "/leave-group" << leave << 200 << ok << "";
        QTest::newRow("leave 204 empty") << "POST"
                                         << "/leave-group" << leave << 204 << none << "";
        // A "message" from the server takes precedence over the fixed text; the next row has the
        // same status without one.
        QTest::newRow("leave 400 message")
            << "POST"
            << "/leave-group" << leave << 400 << QJsonValue(QJsonObject { { "message", "坏" } }) << "坏";
        QTest::newRow("leave 400") << "POST"
                                   << "/leave-group" << leave << 400 << none << "群组ID无效或请求参数错误";
        QTest::newRow("leave 401") << "POST"
                                   << "/leave-group" << leave << 401 << none << "登录已过期，请重新登录";
        QTest::newRow("leave 403") << "POST"
                                   << "/leave-group" << leave << 403 << none << "您无权退出此群组";
        QTest::newRow("leave 404") << "POST"
                                   << "/leave-group" << leave << 404 << none << "群组不存在或您不在此群组中";
        QTest::newRow("leave 409") << "POST"
                                   << "/leave-group" << leave << 409 << none << "无法退出群组，可能是最后一台设备";
        QTest::newRow("leave 410") << "POST"
                                   << "/leave-group" << leave << 410 << none << "群组已解散，无需退出";
        QTest::newRow("leave 500") << "POST"
                                   << "/leave-group" << leave << 500 << none << "服务器内部错误，请稍后重试";
        QTest::newRow("leave 418") << "POST"
                                   << "/leave-group" << leave << 418 << none << "退出群组失败，服务器错误: 418";

        QTest::newRow("rename 200") << "PUT"
                                    << "/rename-group" << rename << 200
                                    << QJsonValue(QJsonObject { { "success", true }, { "oldName", "Old" },
                                           { "group", QJsonObject { { "name", "New" } } } })
                                    << "";
        // A 200 can still be a refusal: "success" false makes the rename fail, with the server's
        // message if there is one and the fixed text if not.
        QTest::newRow("rename 200 false")
            << "PUT"
            << "/rename-group" << rename << 200 << QJsonValue(QJsonObject { { "success", false } }) << "群组重命名失败";
        QTest::newRow("rename 200 false message")
            << "PUT"
            << "/rename-group" << rename << 200
            << QJsonValue(QJsonObject { { "success", false }, { "message", "重名" } }) << "重名";
        QTest::newRow("rename 400") << "PUT"
                                    << "/rename-group" << rename << 400 << none << "群组ID或名称无效";
        QTest::newRow("rename 401") << "PUT"
                                    << "/rename-group" << rename << 401 << none << "登录已过期，请重新登录";
        QTest::newRow("rename 403") << "PUT"
                                    << "/rename-group" << rename << 403 << none << "您不在此群组中，无法重命名群组";
        QTest::newRow("rename 404") << "PUT"
                                    << "/rename-group" << rename << 404 << none << "群组不存在";
        QTest::newRow("rename 500") << "PUT"
                                    << "/rename-group" << rename << 500 << none << "服务器内部错误，请稍后重试";
        QTest::newRow("rename 418 message")
            << "PUT"
            << "/rename-group" << rename << 418 << QJsonValue(QJsonObject { { "message", "茶壶" } }) << "茶壶";
        QTest::newRow("rename 418") << "PUT"
                                    << "/rename-group" << rename << 418 << none << "群组重命名失败，服务器错误: 418";

        QTest::newRow("rename device 200") << "PUT"
                                           << "/rename-device" << renameDevice << 200 << ok << "";
        // For renaming and removing a device, the failure text is a prefix followed by the raw
        // reply body, unlike the per-status texts of leaving and renaming a group.
        QTest::newRow("rename device 500")
            << "PUT"
            << "/rename-device" << renameDevice << 500 << QJsonValue("broken") << "设备重命名失败: broken";

        QTest::newRow("remove 200") << "DELETE"
                                    << "/remove-device" << remove << 200 << ok << "";
        QTest::newRow("remove 403") << "DELETE"
                                    << "/remove-device" << remove << 403 << QJsonValue(R"({"success":false})")
                                    << R"(移除设备失败: {"success":false})";
    }
    void changeStatus()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(Call, call);
        QFETCH(int, status);
        QFETCH(QJsonValue, body);
        QFETCH(QString, error);
        script(method, path, status, body);
        const RestResult<QJsonObject> result = run(call);
        QCOMPARE(result.ok(), error.isEmpty());
        if (!error.isEmpty())
            QCOMPARE(result.errorMessage(), error);
        // A 204 has no body to parse, so the service supplies this object itself and callers can
        // read "success" as they would from a 200.
        if (result && status == 204)
            QCOMPARE(result.value(), QJsonObject({ { "success", true }, { "message", "成功退出群组" } }));
        const QJsonArray requests = m_backend.requests(kApi + path);
        // Exactly one request, for failures as well: a call that was silently repeated after a 500
        // would give 2 here.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).toObject().value("method").toString(), method);
    }

    void requestBodies_data()
    {
        // Whole bodies are compared, so an extra field fails as much as a missing one. Renaming a
        // device sends just the new name, with no device id in the body.
        QTest::addColumn<QString>("path");
        QTest::addColumn<Call>("call");
        QTest::addColumn<QJsonObject>("body");
        QTest::newRow("create") << "/create-group" << Call([](const GroupService &s) { return s.createGroup("Home"); })
                                << QJsonObject { { "groupName", "Home" } };
        QTest::newRow("leave") << "/leave-group" << Call([](const GroupService &s) { return s.leaveGroup("g1"); })
                               << QJsonObject { { "groupId", "g1" } };
        QTest::newRow("rename trimmed") << "/rename-group"
                                        << Call([](const GroupService &s) { return s.renameGroup("g1", "  New  "); })
                                        << QJsonObject { { "groupId", "g1" }, { "newName", "New" } };
        QTest::newRow("rename device") << "/rename-device"
                                       << Call([](const GroupService &s) { return s.renameDevice("Laptop"); })
                                       << QJsonObject { { "newName", "Laptop" } };
        // A DELETE with a JSON body.
        QTest::newRow("remove") << "/remove-device"
                                << Call([](const GroupService &s) { return s.removeDevice("g1", "dev_2"); })
                                << QJsonObject { { "groupId", "g1" }, { "targetDeviceId", "dev_2" } };
    }
    void requestBodies()
    {
        QFETCH(QString, path);
        QFETCH(Call, call);
        QFETCH(QJsonObject, body);
        // No reply is queued and the result is ignored: the backend records the request whether or
        // not it accepts it.
        run(call);
        const QJsonArray requests = m_backend.requests(kApi + path);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(bodyOf(requests.at(0)), body);
    }

    void renameChecks_data()
    {
        // The limit is 100 UTF-16 units, counted after trimming. These checks happen in the
        // client, so a refused name must not produce a request.
        QTest::addColumn<QString>("groupId");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error"); // empty: sent
        QTest::newRow("empty id") << ""
                                  << "Name"
                                  << "群组ID不能为空";
        // Not empty as typed, but nothing is left of it after trimming.
        QTest::newRow("blank name") << "g"
                                    << " \t "
                                    << "群组名称不能为空";
        QTest::newRow("101 units") << "g" << QString(101, u'名') << "群组名称不能超过100个字符";
        // A character outside the BMP counts two UTF-16 units: 50 of them are 100.
        QTest::newRow("100 units") << "g" << QString::fromUcs4(U"😀").repeated(50) << "";
        // 51 characters of two units each make 102 units, over the limit although far fewer than
        // 100 characters are visible.
        QTest::newRow("51 wide characters")
            << "g" << QString::fromUcs4(U"😀").repeated(51) << "群组名称不能超过100个字符";
        // 2 + 100 + 2 = 104 units as typed and 100 once trimmed. Counting before trimming would
        // refuse it.
        QTest::newRow("100 after trimming") << "g"
                                            << "  " + QString(100, u'x') + "  "
                                            << "";
    }
    void renameChecks()
    {
        QFETCH(QString, groupId);
        QFETCH(QString, name);
        QFETCH(QString, error);
        const RestResult<QJsonObject> result
            = run([groupId, name](const GroupService &s) { return s.renameGroup(groupId, name); });
        const QJsonArray requests = m_backend.requests(kApi + "/rename-group");
        if (!error.isEmpty()) {
            QVERIFY(!result);
            QCOMPARE(result.errorMessage(), error);
            QCOMPARE(requests.size(), 0);
        } else {
            QCOMPARE(requests.size(), 1);
            // The trimmed form is what must be sent, not merely what is measured.
            QCOMPARE(bodyOf(requests.at(0)).value("newName").toString(), name.trimmed());
        }
    }

    void getGroupsReplies()
    {
        // The first entry is used up by the first call, so the second call gets the reply queued
        // after it.
        script("GET", "/groups", 500, QJsonValue("down"));
        RestResult<QJsonObject> result = run([](const GroupService &s) { return s.getGroups(); });
        QCOMPARE(result.errorMessage(), "获取群组列表失败: down");
        // Judged by the caller: a refusal inside a 200 reply is returned as it is.
        script("GET", "/groups", 200, QJsonObject { { "success", false }, { "message", "no" } });
        result = run([](const GroupService &s) { return s.getGroups(); });
        QVERIFY(result);
        QCOMPARE(result.value().value("message").toString(), "no");
    }

    void detailsAndMembers()
    {
        // No replies are scripted here; the backend answers from the group stored below. The peer
        // only makes up a second member, and the calls still come from m_device, whose preferences
        // the service uses.
        BackendDevice peer = registerBackendDevice(m_backend, "local-peer");
        putBackendGroup(m_backend, "g1", { m_device.serverId, peer.serverId });
        ConsoleCapture console;
        RestResult<QJsonObject> details = run([](const GroupService &s) { return s.getGroupDetails("g1"); });
        QVERIFY(details);
        const QJsonObject group = details.value().value("group").toObject();
        QCOMPARE(group.value("id").toString(), "g1");
        QCOMPARE(group.value("devices").toArray().size(), 2);
        QVERIFY(console.lines.contains("获取群组详情响应状态码: 200"));

        RestResult<QJsonObject> members = run([](const GroupService &s) { return s.getGroupMembers("g1"); });
        QVERIFY(members);
        const QJsonArray devices = members.value().value("devices").toArray();
        QCOMPARE(devices.size(), 2);
        // Adds one per flagged device, so a reply that marks neither or both of the two members
        // gives 0 or 2 and fails.
        int current = 0;
        for (const QJsonValue &device : devices)
            current += device.toObject().value("isCurrentDevice").toBool() ? 1 : 0;
        QCOMPARE(current, 1);

        // The failure text ends with whatever the backend answers for an unknown group, so the log
        // line is compared with the message actually returned.
        RestResult<QJsonObject> missing = run([](const GroupService &s) { return s.getGroupDetails("nope"); });
        QVERIFY(!missing);
        QVERIFY(missing.errorMessage().startsWith("获取群组详情失败: "));
        QVERIFY(console.lines.contains("获取群组详情失败: Exception: " + missing.errorMessage()));
    }

    void charsetOfTheReply_data()
    {
        // "é" is the two bytes C3 A9 in UTF-8. Read as ISO-8859-1, each byte becomes a character
        // of its own, giving "Ã©". The same bytes are sent in both rows, so only the content type
        // decides.
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QString>("message");
        QTest::newRow("no charset is UTF-8") << "application/json"
                                             << "é";
        QTest::newRow("named charset") << "application/json; charset=ISO-8859-1"
                                       << "Ã©";
    }
    void charsetOfTheReply()
    {
        QFETCH(QString, contentType);
        QFETCH(QString, message);
        // Goes to the backend directly because the script() helper has no parameter for headers.
        // "success" is false on purpose of the table only in the body: getGroups() hands a 200
        // reply through, so the message can still be read.
        m_backend.script({ { "method", "GET" }, { "path", kApi + "/groups" }, { "status", 200 },
            { "rawBody", R"({"success":false,"message":"é"})" },
            { "headers", QJsonObject { { "Content-Type", contentType } } }, { "times", 1 } });
        const RestResult<QJsonObject> result = run([](const GroupService &s) { return s.getGroups(); });
        QVERIFY(result);
        QCOMPARE(result.value().value("message").toString(), message);
    }

    // The 30 s bound covers the whole exchange: an answer that never comes and
    // one that trickles in a byte at a time both end there.
    void timeOutOverTheWholeRequest_data()
    {
        QTest::addColumn<QJsonObject>("scripted");
        // Nothing arrives at all, so the bound must run without any reply to trigger it.
        QTest::newRow("hung") << QJsonObject { { "hang", true } };
        // 400 bytes at one byte per 50 ms: 20 s, longer than the scaled bound.
        QTest::newRow("trickled") << QJsonObject { { "trickleMs", 50 },
            { "body", QJsonObject { { "success", true }, { "padding", QString(400, u'x') } } } };
    }
    void timeOutOverTheWholeRequest()
    {
        QFETCH(QJsonObject, scripted);
        // Has to be set before the call starts its timer; cleanup() restores the factor.
        DelayScale::setFactorForTesting(0.05); // 30 s -> 1.5 s
        scripted.insert("method", "GET");
        scripted.insert("path", kApi + "/groups");
        scripted.insert("status", 200);
        m_backend.script(scripted);
        QElapsedTimer elapsed;
        elapsed.start();
        const RestResult<QJsonObject> result = run([](const GroupService &s) { return s.getGroups(); });
        QVERIFY(!result);
        // The lower limit stays 100 ms under the 1.5 s bound to allow for timer tolerance, and
        // shows that the call did not fail early for another reason. The upper limit lies under
        // the 20 s the trickled reply needs, so waiting for the full body fails. A timer restarted
        // by each byte would fail too, because gaps of 50 ms never reach 1.5 s.
        QVERIFY2(elapsed.elapsed() >= 1400, qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY2(elapsed.elapsed() < 15000, qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY2(result.errorMessage().contains("time", Qt::CaseInsensitive), qPrintable(result.errorMessage()));
    }
};

// Runs the tests on a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestGroupService)
#include "tst_group_service.moc"
