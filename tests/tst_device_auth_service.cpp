/*
 * Drives a DeviceAuthService against a backend on this machine and compares what the caller gets
 * back with what is left in the preference store, what the backend received and what went to the
 * console. The helper service() builds a new service for a call, so a session reaches the next
 * call through the store and not through a service object. Tests that need an unusual reply script
 * it for a path before the call and read the recorded requests afterwards. Backend, store and
 * console lines start afresh for each test, while the shortened time-outs and the console sink are
 * set once for the whole run.
 */
#include "api/device_auth_service.h"
#include "config/delay_scale.h"
#include "l10n/generated/app_localizations.h"
#include "storage/preferences_store.h"
#include "support/await_task.h"
#include "support/dev_backend.h"
#include "support/fake_device_platform.h"
#include "support/recording_listener.h"
#include "utils/console.h"
#include "utils/iso_time.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Registration, profile, group devices, leaving and log-out against the local
// backend, with the request time-outs shortened fifty times.
class TestDeviceAuthService : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    // Declared before the store whose file lies in it. Members are destroyed in reverse order, so
    // at the end the store goes first and the directory is removed after it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PreferencesStore> m_preferences;
    FakeDevicePlatform m_platform;
    // Read once and then left alone, so time stands still for the service. That is what lets a
    // test place a device one second inside or exactly on the limit for being online.
    QDateTime m_now = QDateTime::currentDateTime();
    QStringList m_console;

    // Returns a new service over the same store and backend. In awaitTask(service().call()) the
    // temporary lives until the end of the full expression, so it outlasts the call it started.
    // The backend's address is asked for again each time, which also covers a backend that was
    // restarted.
    DeviceAuthService service()
    {
        return DeviceAuthService(m_backend.apiBase(), *m_preferences, m_platform, [this] { return m_now; });
    }
    // Text that is not a JSON object gives an empty object, because fromJson then yields a null or
    // array document. A later comparison of a field then fails with its values shown.
    static QJsonObject json(const QString &text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }
    QJsonObject storedServerDevice() { return json(m_preferences->getString("server_device_data").value_or("")); }
    // Registers against the backend's own reply and returns the token, or an empty string on
    // failure. QVERIFY cannot be used here, since it leaves the function without a value, so the
    // caller has to check the result for emptiness before relying on the session.
    QString registerForReal()
    {
        const RestResult<ApiResult> result = awaitTask(service().registerDevice());
        if (!result)
            qWarning() << result.errorMessage();
        return result ? result.value().json().value("token").toString() : QString();
    }
    // Replaces one reply on this path. With "times" at 1 the next request there is answered by the
    // backend itself again.
    void scriptReply(const QString &path, int status, const QJsonValue &body)
    {
        m_backend.script({ { "path", path }, { "status", status }, { "body", body }, { "times", 1 } });
    }
    // Looks through the lines gathered since m_console was last cleared, so clear it only after
    // checking. The secret must not be empty: every string contains the empty string, and an empty
    // token would mean that the session was missing. A failure here marks the test as failed but
    // returns only from this helper, not from the test that called it.
    void verifyConsoleNeverShows(const QString &secret)
    {
        QVERIFY(!secret.isEmpty());
        for (const QString &line : std::as_const(m_console))
            QVERIFY2(!line.contains(secret), qPrintable(line));
    }

private slots:
    // Runs once. The factor has to be set before the first request, because the rows with a
    // hanging reply wait for the full time-out.
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        // 30 s -> 3 s, 10 s -> 1 s: short enough for the tests of the limits,
        // long enough that a reply on a busy machine comes within them.
        DelayScale::setFactorForTesting(0.1);
        Console::setSink([this](const QString &line) { m_console.append(line); });
    }
    // The sink captures this object, so it is taken out while the object still exists. Otherwise a
    // later console line would call into a destroyed test.
    void cleanupTestCase() { Console::setSink({}); }

    // QtTest calls this before each test and each data row. The new directory gives an empty
    // store, so no token or device record of the row before can decide the outcome.
    void init()
    {
        m_backend.reset();
        // This control request is not among those that requests() returns:
        // withoutATokenNothingIsSent expects a count of 0 although it ran first.
        m_backend.post("/reset", QJsonObject { { "state", true } });
        m_dir = std::make_unique<QTemporaryDir>();
        m_preferences = std::make_unique<PreferencesStore>(m_dir->filePath("prefs.sqlite"));
        m_console.clear();
    }

    void registrationStoresTheSession()
    {
        const RestResult<ApiResult> result = awaitTask(service().registerDevice());
        QVERIFY2(result, qPrintable(result.errorMessage()));
        const QString token = result.value().json().value("token").toString();
        const QJsonObject device = result.value().json().value("device").toObject();
        // These checks go to the store or to newly built services, so they hold only if
        // registering saved the token and the device record and did not merely return them.
        QCOMPARE(m_preferences->getString("auth_token"), std::optional<QString>(token));
        QVERIFY(service().isLoggedIn());
        QCOMPARE(service().getServerDeviceId(), std::optional<QString>(device.value("id").toString()));
        // The record carries two identifiers: "id" is the one the server gave, "deviceId" the one
        // this device made for itself. The latter must stay the same when a new service asks for
        // it.
        QCOMPARE(storedServerDevice().value("deviceId").toString(), QCoro::waitFor(service().getOrCreateDeviceId()));

        // The health probe first, then the registration with the description.
        const QJsonArray requests = m_backend.requests();
        QCOMPARE(requests.at(0).toObject().value("path").toString(), "/api/health");
        const QJsonObject registration = m_backend.requests("/api/device-auth/register").first().toObject();
        const QJsonObject headers = registration.value("headers").toObject();
        QCOMPARE(headers.value("accept-language").toString(), "en");
        QCOMPARE(headers.value("content-type").toString(), "application/json");
        // The store is empty at this point, so there is no token that could be sent.
        QVERIFY(!headers.contains("authorization"));
        // The backend records a request body as text, so it is parsed a second time here.
        const QJsonObject body = json(registration.value("body").toString());
        QCOMPARE(body.value("type").toString(), "Linux电脑");
        QCOMPARE(body.value("name").toString(), "host");
        verifyConsoleNeverShows(token);
    }

    // The old token survives in the two rows where the health probe fails, since the registration
    // is not attempted then. In the other rows the registration request has gone out and the old
    // token is gone, whatever the reply was. A new row must set oldTokenKept by that rule.
    void registrationFailures_data()
    {
        QTest::addColumn<QJsonArray>("scripts");
        // The full error text, which may quote the server's body. It is separate from the text for
        // the user, so one failure has to satisfy both columns.
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("oldTokenKept");
        QTest::addColumn<QString>("readable"); // what the login page tells, in English

        const QString unreachable = "注册失败: 无法连接到服务器，请检查网络连接";
        QTest::newRow("health probe 500") << QJsonArray { QJsonObject { { "path", "/api/health" }, { "status", 500 } } }
                                          << unreachable << true << "The server could not be reached";
        QTest::newRow("health probe hangs")
            << QJsonArray { QJsonObject { { "path", "/api/health" }, { "hang", true } } } << unreachable << true
            << "The server could not be reached";
        // The body is not JSON and offers no message field, so the readable text falls back to the
        // status number. In the next row the body has a message, and the readable text is that
        // message, "dup".
        QTest::newRow("refused with 400")
            << QJsonArray { QJsonObject {
                   { "path", "/api/device-auth/register" }, { "status", 400 }, { "rawBody", "bad device" } } }
            << "注册失败: 设备注册失败: bad device" << false << "The server answered with HTTP status 400";
        // The token is cut out of the body before the body becomes part of the error: of "message"
        // and "token" only {"message":"dup"} is left in the expected text.
        QTest::newRow("refused with a token in the body")
            << QJsonArray { QJsonObject { { "path", "/api/device-auth/register" }, { "status", 409 },
                   { "body", QJsonObject { { "message", "dup" }, { "token", "LEAKED-409" } } } } }
            << "注册失败: 设备注册失败: {\"message\":\"dup\"}" << false << "dup";
        // The expected text has "message" before "success" although the script names them the
        // other way round, because QJsonObject keeps its keys sorted.
        QTest::newRow("busy with the server's message")
            << QJsonArray { QJsonObject { { "path", "/api/device-auth/register" }, { "status", 503 },
                   { "body", QJsonObject { { "success", false }, { "message", "Server busy, try later" } } } } }
            << "注册失败: 设备注册失败: {\"message\":\"Server busy, try later\",\"success\":false}" << false
            << "Server busy, try later";
        // A reply that claims success still counts as a failure without a token, as there would be
        // nothing to authenticate later calls with. The device it carries must not be stored
        // either.
        QTest::newRow("success without a token")
            << QJsonArray { QJsonObject { { "path", "/api/device-auth/register" },
                   { "body", QJsonObject { { "success", true }, { "device", QJsonObject { { "id", "d1" } } } } } } }
            << "注册失败: 服务器未返回认证令牌" << false << "The server refused the registration";
        QTest::newRow("refusal in the envelope") << QJsonArray { QJsonObject { { "path", "/api/device-auth/register" },
            { "body", QJsonObject { { "success", false }, { "message", "设备已禁用" } } } } }
                                                 << "注册失败: 设备已禁用" << false << "设备已禁用";
        // A refusal that still carries a token and a device leaves no session.
        QTest::newRow("refusal with a token")
            << QJsonArray { QJsonObject { { "path", "/api/device-auth/register" },
                   { "body",
                       QJsonObject { { "success", false }, { "token", "LEAKED-409" },
                           { "device", QJsonObject { { "id", "d1" } } } } } } }
            << "注册失败: 服务器拒绝注册" << false << "The server refused the registration";
        // This row and the next expect a text without the prefix that the rows above have, so the
        // prefix cannot be added for all rows in one place.
        QTest::newRow("reply that is no JSON")
            << QJsonArray { QJsonObject { { "path", "/api/device-auth/register" }, { "rawBody", "<html>" } } }
            << "服务器响应格式错误" << false << "The server's answer could not be read";
        QTest::newRow("reply that hangs")
            << QJsonArray { QJsonObject { { "path", "/api/device-auth/register" }, { "hang", true } } }
            << "网络请求超时，请检查网络连接" << false << "The server did not answer in time";
    }

    void registrationFailures()
    {
        QFETCH(QJsonArray, scripts);
        QFETCH(QString, message);
        QFETCH(bool, oldTokenKept);
        QFETCH(QString, readable);
        for (const QJsonValue &script : scripts)
            m_backend.script(script.toObject());
        // Puts the store in the state of an earlier login, so that keeping and dropping the token
        // can be told apart.
        m_preferences->setString("auth_token", "old-token");

        const RegistrationResult result = awaitTask(service().registerDevice());
        QVERIFY(!result);
        QCOMPARE(result.errorMessage(), message);
        // The reason is turned into words by the localization passed in, here the English one. A
        // message from the server goes through untranslated, as in the row "refusal in the
        // envelope".
        QCOMPARE(result.why().readable(AppLocalizationsEn()), readable);
        QCOMPARE(m_preferences->containsKey("auth_token"), oldTokenKept);
        QCOMPARE(service().isLoggedIn(), oldTokenKept);
        // Holds for all rows, including those whose reply carries a device: a failed registration
        // leaves no device record.
        QVERIFY(!m_preferences->containsKey("server_device_data"));
        // Has an effect in the two rows whose reply holds this token. In the others the text does
        // not occur anywhere.
        verifyConsoleNeverShows("LEAKED-409");
        verifyConsoleNeverShows("old-token");
    }

    // Redirected to another host, the registration and the profile send it
    // nothing and store nothing of it.
    void redirectToAnotherHostIsRefused_data()
    {
        // The two status codes fit the two methods. A 307 asks the client to repeat the POST with
        // its body at the new address, which would hand over the registration data; after a 302
        // the profile's GET would simply be sent there.
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("registration, 307") << "/api/device-auth/register" << 307;
        QTest::newRow("profile, 302") << "/api/device-auth/profile" << 302;
    }

    void redirectToAnotherHostIsRefused()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        // A real session comes first, so there is a token that could be sent along and a stored
        // record that could be overwritten.
        const QString token = registerForReal();
        QVERIFY(!token.isEmpty());
        const QJsonObject storedDevice = storedServerDevice();
        RecordingListener other;
        QVERIFY(other.isListening());
        m_backend.script({ { "path", path }, { "status", status },
            { "headers", QJsonObject { { "Location", other.url("/steal") } } }, { "rawBody", "" } });

        // Drops the lines of the successful registration above, so that the last check sees only
        // what the redirected call wrote.
        m_console.clear();
        const bool registration = path.endsWith("register");
        const RestResult<ApiResult> result
            = registration ? awaitTask(service().registerDevice()) : awaitTask(service().getProfile());
        QVERIFY(!result);
        QVERIFY2(
            result.errorMessage().contains("redirect to another origin refused"), qPrintable(result.errorMessage()));
        QTest::qWait(100); // a connection that was going to come has come by now
        QCOMPARE(other.connections, 0);
        QVERIFY(other.received.isEmpty());
        QCOMPARE(storedServerDevice(), storedDevice);
        // Checked for the profile alone, because a registration that reaches the server drops the
        // old token even when it fails, as registrationFailures shows.
        if (!registration)
            QCOMPARE(m_preferences->getString("auth_token"), std::optional<QString>(token));
        // QStringList::contains compares whole lines, so this looks for exactly this line and not
        // for a part of one.
        QVERIFY(!m_console.contains("已保存认证令牌"));
    }

    // An answer of 404 still shows that a server is there, so the probe lets the registration go
    // on. The 500 and the silence in registrationFailures stop it.
    void healthProbeAnsweredWith404StillRegisters()
    {
        m_backend.script({ { "path", "/api/health" }, { "status", 404 } });
        QVERIFY(!registerForReal().isEmpty());
    }

    void registrationReplyIsLoggedWithoutTheToken()
    {
        // One token sits at the top level and one inside "device", so removing just the outer
        // field would not be enough. The expected line is the same object with both token fields
        // gone and its keys sorted.
        m_backend.script({ { "path", "/api/device-auth/register" },
            { "body",
                QJsonObject { { "success", true }, { "token", "SECRET-TOKEN-1" },
                    { "device", QJsonObject { { "id", "d1" }, { "token", "SECRET-TOKEN-2" } } } } },
            { "times", 1 } });
        QVERIFY(awaitTask(service().registerDevice()));
        verifyConsoleNeverShows("SECRET-TOKEN-1");
        verifyConsoleNeverShows("SECRET-TOKEN-2");
        QVERIFY(m_console.contains(R"(设备注册响应内容: {"device":{"id":"d1"},"success":true})"));

        m_console.clear();
        // Valid JSON, but an array, so there are no fields to remove and the log gives just the
        // length: 14 characters of text, two quotes and two brackets make 18 bytes.
        m_backend.script({ { "path", "/api/device-auth/register" }, { "rawBody", "[\"SECRET-TOKEN-3\"]" } });
        QVERIFY(!awaitTask(service().registerDevice()));
        verifyConsoleNeverShows("SECRET-TOKEN-3");
        QVERIFY(m_console.contains("设备注册响应内容: (非JSON对象, 18 字节)"));
    }

    // "lastActivity" seen from the service's clock.
    void profileSetsTheOnlineFlags()
    {
        QVERIFY(!registerForReal().isEmpty());
        // The service returns an optional, which may be dereferenced here because the registration
        // above has stored the record.
        const QString me = *service().getServerDeviceId();
        const auto ago = [this](int seconds) { return IsoTime::toUtcString(m_now.addSecs(-seconds)); };
        // The limit is 15 minutes and excluded: 14 * 60 + 59 = 899 seconds is online, 900 seconds
        // is offline. A time 90 seconds ahead of the service's clock counts as online; a missing,
        // null or unreadable one counts as offline.
        const QJsonArray devices {
            QJsonObject { { "id", me }, { "lastActivity", ago(3600) } },
            QJsonObject { { "id", "recent" }, { "lastActivity", ago(14 * 60 + 59) } },
            QJsonObject { { "id", "fifteen" }, { "lastActivity", ago(15 * 60) } },
            QJsonObject { { "id", "future" }, { "lastActivity", IsoTime::toUtcString(m_now.addSecs(90)) } },
            QJsonObject { { "id", "absent" } },
            QJsonObject { { "id", "null" }, { "lastActivity", QJsonValue::Null } },
            QJsonObject { { "id", "garbled" }, { "lastActivity", "yesterday-ish" } },
        };
        scriptReply("/api/device-auth/profile", 200,
            QJsonObject { { "success", true }, { "device", QJsonObject { { "id", me }, { "name", "host" } } },
                { "groups",
                    QJsonArray {
                        QJsonObject { { "id", "g1" }, { "devices", devices } }, QJsonObject { { "id", "g2" } } } } });

        const RestResult<ApiResult> result = awaitTask(service().getProfile());
        QVERIFY2(result, qPrintable(result.errorMessage()));
        const QJsonObject reply = result.value().json();
        // The profile's own device has no "lastActivity" here and is online all the same, since it
        // is the device that asks. The flags are also written to the stored record.
        QCOMPARE(reply.value("device").toObject().value("isCurrentDevice").toBool(), true);
        QCOMPARE(reply.value("device").toObject().value("isOnline").toBool(), true);
        QCOMPARE(storedServerDevice().value("isOnline").toBool(), true);
        QCOMPARE(storedServerDevice().value("isCurrentDevice").toBool(), true);

        QHash<QString, QPair<bool, bool>> flags; // id -> (online, current)
        for (const QJsonValue &device : reply.value("groups").toArray().first().toObject().value("devices").toArray())
            flags.insert(device["id"].toString(), { device["isOnline"].toBool(), device["isCurrentDevice"].toBool() });
        // Inside a group this device is judged by its activity like the others: an hour old means
        // offline, even though it is marked as the current one.
        QCOMPARE(flags.value(me), qMakePair(false, true));
        QCOMPARE(flags.value("recent"), qMakePair(true, false));
        QCOMPARE(flags.value("fifteen"), qMakePair(false, false));
        QCOMPARE(flags.value("future"), qMakePair(true, false));
        QCOMPARE(flags.value("absent"), qMakePair(false, false));
        QCOMPARE(flags.value("null"), qMakePair(false, false));
        QCOMPARE(flags.value("garbled"), qMakePair(false, false));
        QVERIFY(std::any_of(m_console.cbegin(), m_console.cend(),
            [](const QString &line) { return line.contains("视为离线: garbled"); }));
        // A group that came without "devices" is passed on as it was, with no empty list added.
        QVERIFY(!reply.value("groups").toArray().at(1).toObject().contains("devices"));
    }

    void profileFromTheBackendAndAfterItsRestart()
    {
        const QString token = registerForReal();
        QVERIFY(!token.isEmpty());
        const RestResult<ApiResult> first = awaitTask(service().getProfile());
        QVERIFY2(first, qPrintable(first.errorMessage()));
        QCOMPARE(
            first.value().json().value("device").toObject().value("id").toString(), *service().getServerDeviceId());
        QCOMPARE(m_backend.requests("/api/device-auth/profile").first()["headers"]["authorization"].toString(),
            "Bearer " + token);

        // The session has to outlast the restart on both sides: the backend must still know the
        // token, and the service takes it from the store again.
        m_backend.stop();
        QVERIFY(m_backend.start());
        const RestResult<ApiResult> again = awaitTask(service().getProfile());
        QVERIFY2(again, qPrintable(again.errorMessage()));
        QVERIFY(again.value().success());
        verifyConsoleNeverShows(token);
    }

    // A number is accepted as an id and stored as text, 123 becoming "123". The other shapes give
    // no usable id, and then the whole stored record stays, not just its id.
    void malformedProfileDeviceKeepsTheStoredRecord_data()
    {
        QTest::addColumn<QJsonValue>("id");
        QTest::addColumn<QString>("storedId"); // empty: the registered record stays
        QTest::newRow("number") << QJsonValue(123) << "123";
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << "";
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << "";
        QTest::newRow("empty text") << QJsonValue("") << "";
        QTest::newRow("object") << QJsonValue(QJsonObject { { "x", 1 } }) << "";
        QTest::newRow("array") << QJsonValue(QJsonArray { 1 }) << "";
        QTest::newRow("bool") << QJsonValue(true) << "";
    }

    void malformedProfileDeviceKeepsTheStoredRecord()
    {
        QFETCH(QJsonValue, id);
        QFETCH(QString, storedId);
        QVERIFY(!registerForReal().isEmpty());
        const QJsonObject registered = storedServerDevice();
        // The name differs from the registered "host", so a record replaced by mistake shows up in
        // the comparison.
        QJsonObject device { { "name", "elsewhere" } };
        // An undefined id stands for a field that is left out, which is a different case from a
        // field holding null.
        if (!id.isUndefined())
            device.insert("id", id);
        scriptReply("/api/device-auth/profile", 200, QJsonObject { { "success", true }, { "device", device } });

        // The call itself succeeds in all rows. A device without a usable id only keeps the record
        // from being replaced.
        QVERIFY(awaitTask(service().getProfile()));
        if (storedId.isEmpty()) {
            QCOMPARE(storedServerDevice(), registered);
        } else {
            QCOMPARE(service().getServerDeviceId(), std::optional<QString>(storedId));
            QCOMPARE(storedServerDevice().value("name").toString(), "elsewhere");
        }
    }

    void profileFailures_data()
    {
        QTest::addColumn<QJsonObject>("script");
        // Only the start is compared, because the text for the hanging request goes on with the
        // rest of its URL.
        QTest::addColumn<QString>("messageStart");
        QTest::newRow("500") << QJsonObject { { "path", "/api/device-auth/profile" }, { "status", 500 },
            { "rawBody", "down" } }
                             << "获取资料失败: down";
        QTest::newRow("hangs") << QJsonObject { { "path", "/api/device-auth/profile" }, { "hang", true } }
                               << "GET http://127.0.0.1";
        QTest::newRow("not an object") << QJsonObject { { "path", "/api/device-auth/profile" }, { "rawBody", "[1]" } }
                                       << "服务器响应格式错误";
    }

    void profileFailures()
    {
        QFETCH(QJsonObject, script);
        QFETCH(QString, messageStart);
        // An invented token will do, as the scripted reply does not depend on it. Without one the
        // call would end before sending a request.
        m_preferences->setString("auth_token", "tok");
        m_backend.script(script);
        QElapsedTimer clock;
        clock.start();
        const RestResult<ApiResult> result = awaitTask(service().getProfile());
        QVERIFY(!result);
        QVERIFY2(result.errorMessage().startsWith(messageStart), qPrintable(result.errorMessage()));
        // At most the request's limit, with room for a busy machine.
        QVERIFY(clock.elapsed() < DelayScale::scaledMs(30000) + 5000);
    }

    // The first three calls report through an error result. logout() returns a plain ApiResult, so
    // its failure is told by "success" and "message" inside it.
    void withoutATokenNothingIsSent()
    {
        QCOMPARE(awaitTask(service().getProfile()).errorMessage(), "未登录，无法获取设备资料");
        QCOMPARE(awaitTask(service().getGroupDevices("g1")).errorMessage(), "未登录，无法获取群组设备");
        QCOMPARE(awaitTask(service().leaveGroup("g1")).errorMessage(), "未登录，无法离开群组");
        const ApiResult logout = QCoro::waitFor(service().logout());
        QCOMPARE(logout.json(), (QJsonObject { { "success", false }, { "message", "未找到认证令牌" } }));
        QCOMPARE(m_backend.requests().size(), 0);
    }

    void groupDevicesAndLeavingAGroup()
    {
        QVERIFY(!registerForReal().isEmpty());
        const QString me = *service().getServerDeviceId();
        // The id holds characters that have a meaning in a URL. They must arrive percent-encoded
        // as one path segment: the slash as %2F, and the first character as its three UTF-8 bytes.
        const QString groupId = "家 / group?#%";
        // The whole state is read, extended and written back, so the device registered above and
        // its session remain in it.
        QJsonObject state = m_backend.get("/state").toObject();
        QJsonObject devices = state.value("devices").toObject();
        devices.insert(
            "other", QJsonObject { { "id", "other" }, { "name", "phone" }, { "lastActivity", "not a time" } });
        state.insert("devices", devices);
        state.insert("groups",
            QJsonObject { { groupId,
                QJsonObject { { "id", groupId }, { "name", "home" }, { "ownerId", me },
                    { "deviceIds", QJsonArray { me, "other" } } } } });
        m_backend.post("/state", state);

        const RestResult<ApiResult> result = awaitTask(service().getGroupDevices(groupId));
        QVERIFY2(result, qPrintable(result.errorMessage()));
        QCOMPARE(m_backend.requests().last()["path"].toString(),
            "/api/device-auth/group-devices/%E5%AE%B6%20%2F%20group%3F%23%25");
        const QJsonArray listed = result.value().json().value("devices").toArray();
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed.at(0)["isCurrentDevice"].toBool(), true);
        QCOMPARE(listed.at(0)["isOnline"].toBool(), true);
        QCOMPARE(listed.at(1)["isCurrentDevice"].toBool(), false);
        QCOMPARE(listed.at(1)["isOnline"].toBool(), false);

        // Without a stored server record no device is this one.
        m_preferences->remove("server_device_data");
        const RestResult<ApiResult> anonymous = awaitTask(service().getGroupDevices(groupId));
        for (const QJsonValue &device : anonymous.value().json().value("devices").toArray())
            QCOMPARE(device["isCurrentDevice"].toBool(), false);

        // Percent-encoding leaves dots as they are, and ".." as a path segment means the level
        // above, so this id is refused without a request.
        QVERIFY(!awaitTask(service().getGroupDevices("..")));
        QCOMPARE(m_backend.requests("/api/device-auth/group-devices/..").size(), 0);

        const RestResult<ApiResult> left = awaitTask(service().leaveGroup(groupId));
        QVERIFY2(left && left.value().success(), qPrintable(left.errorMessage()));
        // In the body the id is sent as it is. The encoding belongs to the path alone.
        QCOMPARE(json(m_backend.requests("/api/device-auth/leave-group").first()["body"].toString()),
            (QJsonObject { { "groupId", groupId } }));
        QVERIFY(awaitTask(service().getProfile()).value().json().value("groups").toArray().isEmpty());

        // The second attempt is refused by the backend, and the error text goes on with the JSON
        // body of that refusal.
        const RestResult<ApiResult> again = awaitTask(service().leaveGroup(groupId));
        QVERIFY(!again);
        QVERIFY(again.errorMessage().startsWith("离开群组失败: {"));
    }

    void silentBackendEndsEveryCallAtItsTimeOut()
    {
        m_preferences->setString("auth_token", "tok");
        for (const char *path :
            { "/api/device-auth/group-devices/g1", "/api/device-auth/leave-group", "/api/device-auth/logout" })
            m_backend.script({ { "path", path }, { "hang", true } });
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!awaitTask(service().getGroupDevices("g1")));
        QVERIFY(!awaitTask(service().leaveGroup("g1")));
        const ApiResult logout = QCoro::waitFor(service().logout());
        QCOMPARE(logout.success(), false);
        QVERIFY2(logout.message().startsWith("网络请求失败: "), qPrintable(logout.message()));
        // The calls run one after another, so the limits add up: 3 * 3000 ms and 5000 ms of slack
        // make 14 seconds.
        QVERIFY(clock.elapsed() < 3 * DelayScale::scaledMs(30000) + 5000);
    }

    void logoutAndItsCleanup()
    {
        const QString token = registerForReal();
        const QString serverId = *service().getServerDeviceId();
        // The first logout gets this 503, the second the backend's own answer. The second can
        // succeed only because a failed logout keeps the token, which the header check below
        // confirms.
        m_backend.script({ { "path", "/api/device-auth/logout" }, { "status", 503 }, { "times", 1 } });
        QCOMPARE(QCoro::waitFor(service().logout()).json(),
            (QJsonObject { { "success", false }, { "message", "HTTP错误: 503" } }));

        const ApiResult done = QCoro::waitFor(service().logout());
        QVERIFY(done.success());
        QCOMPARE(m_backend.requests("/api/device-auth/logout").last()["headers"]["authorization"].toString(),
            "Bearer " + token);
        // The backend ended the session.
        QVERIFY(!awaitTask(service().getProfile()));

        // Written by hand so that its removal can be seen. The cleanup is a separate step after
        // logout(): it removes the token and this key but keeps the server's device record and
        // "device_id", so the device keeps its identity for a later login.
        m_preferences->setString("device_uuid", "x");
        QCoro::waitFor(service().performLogoutCleanup());
        QVERIFY(!service().isLoggedIn());
        QVERIFY(!m_preferences->containsKey("device_uuid"));
        QCOMPARE(service().getServerDeviceId(), std::optional<QString>(serverId));
        QVERIFY(m_preferences->containsKey("device_id"));
        verifyConsoleNeverShows(token);
    }
};

// Creates a QCoreApplication, which gives the network calls an event loop without needing a
// display. The include below is required because a class with Q_OBJECT is defined in this source
// file.
QTEST_GUILESS_MAIN(TestDeviceAuthService)
#include "tst_device_auth_service.moc"
