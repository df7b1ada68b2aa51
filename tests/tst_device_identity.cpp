/*
 * Checks how a device id is derived from the facts of a machine, kept in the preferences and
 * replaced when the machine changes, using a local backend, a fake platform and a clock the tests
 * set. A new service object is built for each call, so what one call leaves for the next lies in
 * the preferences store. init() renews the store, the platform and the clock before each test, and
 * has to run before service(), which dereferences the store. The later tests run two complete
 * instances side by side and read the backend's record of requests to see which changes it was
 * told about.
 */
#include "api/device_auth_service.h"
#include "config/app_settings.h"
#include "platform/linux_device_platform.h"
#include "storage/preferences_store.h"
#include "support/await_task.h"
#include "support/dev_backend.h"
#include "support/fake_device_platform.h"

#include <QJsonDocument>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <memory>

namespace {
// The expected ids are fixed text and not computed here, so a change in how the raw name is built
// or hashed fails the tests instead of passing along with them.
const QString kMachineIdName = QStringLiteral("c7cbcab3-dcb0-5ba5-94a1-17331e77f495"); // linux_0123…cdef
const QString kComputerName = QStringLiteral("8577d127-da58-5904-8064-180cf4fe793c"); // linux_host_Debian…
// One instance of the application: its own preferences and identity.
struct Instance
{
    // The file holds what the instance remembers and the name tells which device it is. Building
    // it again with the same pair stands for a restart of that instance.
    Instance(const QString &file, const QString &name)
        : preferences(file)
        , platform(name)
    { }
    PreferencesStore preferences;
    LinuxDevicePlatform platform;
};
} // namespace

class TestDeviceIdentity : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    // Declared before the store whose file lies in it: members are destroyed in reverse order, so
    // at the end the store goes first and its directory after it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PreferencesStore> m_preferences;
    FakeDevicePlatform m_platform;
    // The service's clock. A test moves time by assigning this, with no waiting.
    QDateTime m_now;

    // Builds a service over the current store and platform. The clock lambda captures this and
    // reads m_now when it is called, so a later change of m_now is seen even by a service built
    // earlier.
    DeviceAuthService service()
    {
        return DeviceAuthService(m_backend.apiBase(), *m_preferences, m_platform, [this] { return m_now; });
    }
    // The wait has to end within this one expression: the temporary service is destroyed right
    // after it, and a task still running would have lost its object.
    QString deviceId() { return QCoro::waitFor(service().getOrCreateDeviceId()); }
    // A missing key reads as "[]", and text that is no JSON array gives an empty array too. An
    // empty result therefore does not tell "none" from "unreadable"; tests that care look at the
    // raw key.
    QJsonArray history()
    {
        return QJsonDocument::fromJson(m_preferences->getString("device_id_history").value_or("[]").toUtf8()).array();
    }

private slots:
    void initTestCase() { QVERIFY(m_backend.start()); }

    void init()
    {
        m_backend.reset();
        m_dir = std::make_unique<QTemporaryDir>();
        m_preferences = std::make_unique<PreferencesStore>(m_dir->filePath("prefs.sqlite"));
        // Assigning a new fake drops the facts and the locale that the previous test may have
        // changed.
        m_platform = FakeDevicePlatform();
        // A local time: the stored stamps carry no offset, so the expected text is the same in
        // whatever time zone the tests run.
        m_now = QDateTime(QDate(2024, 5, 1), QTime(8, 30), Qt::LocalTime);
    }

    // An empty machine id sends the derivation the second way, where the computer name counts. The
    // rows set no product name, so that part comes from the fake platform's defaults.
    void derivesTheNameBasedIdOfTheMachine_data()
    {
        QTest::addColumn<QString>("machineId");
        QTest::addColumn<QString>("computerName");
        QTest::addColumn<QString>("expected");
        QTest::newRow("machine id") << "0123456789abcdef0123456789abcdef"
                                    << "host" << kMachineIdName;
        QTest::newRow("computer and product name") << ""
                                                   << "host" << kComputerName;
    }

    void derivesTheNameBasedIdOfTheMachine()
    {
        QFETCH(QString, machineId);
        QFETCH(QString, computerName);
        QFETCH(QString, expected);
        m_platform.deviceFacts().machineId = machineId;
        m_platform.deviceFacts().computerName = computerName;
        QCOMPARE(deviceId(), expected);
        // Raw names such as ios_a_systemVersion_16.1 contain underscores, a derived id does not.
        // This keeps a raw name from being entered as the expected id.
        QVERIFY(!expected.contains('_'));
    }

    // The id is written once. The second call comes a minute later, so a needless rewrite would
    // show as a stamp of 08:31 instead of 08:30. No history appears, since the first id replaces
    // nothing.
    void firstCallStoresTheIdAndLaterCallsWriteNothing()
    {
        QCOMPARE(deviceId(), kMachineIdName);
        QCOMPARE(m_preferences->getString("device_id"), std::optional<QString>(kMachineIdName));
        QCOMPARE(m_preferences->getString("device_id_timestamp"), std::optional<QString>("2024-05-01T08:30:00.000"));
        QVERIFY(!m_preferences->containsKey("device_id_history"));

        m_now = m_now.addSecs(60);
        QCOMPARE(deviceId(), kMachineIdName);
        QCOMPARE(m_preferences->getString("device_id_timestamp"), std::optional<QString>("2024-05-01T08:30:00.000"));

        // Cleared preferences give the same id back from the same machine.
        m_preferences->remove("device_id");
        // The id comes back because it is derived from the machine's facts again, not because a
        // copy was kept somewhere else.
        QCOMPARE(deviceId(), kMachineIdName);
    }

    void aChangedMachineRecordsOneHistoryEntryAndNoMigration()
    {
        // Without a machine id the computer name enters the raw name, so the renaming below is
        // enough to give another id.
        m_platform.deviceFacts().machineId.clear();
        const QString before = deviceId();
        // With a session, so that only the kind of change keeps the notice back.
        m_preferences->setString("auth_token", "tok");

        m_platform.deviceFacts().computerName = "renamed";
        const QString after = deviceId();
        QVERIFY(after != before);
        QCOMPARE(m_preferences->getString("device_id"), std::optional<QString>(after));

        // The single entry has to link both ids, with the time from the test clock. Its reason
        // quotes the two ids in full because neither carries a platform prefix that would tell
        // more.
        const QJsonArray entries = history();
        QCOMPARE(entries.size(), 1);
        const QJsonObject entry = entries.first().toObject();
        QCOMPARE(entry.value("oldId").toString(), before);
        QCOMPARE(entry.value("newId").toString(), after);
        QCOMPARE(entry.value("reason").toString(), "平台变更: " + before + " -> " + after);
        QCOMPARE(entry.value("timestamp").toString(), "2024-05-01T08:30:00.000");
        QCOMPARE(entry.value("platform").toString(), "linux");
        QVERIFY(m_backend.requests("/api/device-auth/migrate-device-id").isEmpty());
    }

    // Ten entries with the old ids 0 to 9 are already there, and the stored id "old" differs from
    // the derived one, so the call adds an eleventh. Entry 0 drops out: the list now starts with 1
    // and ends with "old".
    void historyKeepsTheTenNewestChanges()
    {
        QJsonArray full;
        for (int i = 0; i < 10; ++i)
            full.append(QJsonObject { { "oldId", QString::number(i) } });
        m_preferences->setString("device_id_history", QJsonDocument(full).toJson());
        m_preferences->setString("device_id", "old");
        deviceId();
        const QJsonArray entries = history();
        QCOMPARE(entries.size(), 10);
        QCOMPARE(entries.first().toObject().value("oldId").toString(), "1");
        QCOMPARE(entries.last().toObject().value("oldId").toString(), "old");
    }

    // Recording the change must not stand in the way of the change itself. The broken text has to
    // survive unchanged, neither replaced by a fresh list nor cleared.
    void unreadableHistoryIsLeftAloneAndTheNewIdStored()
    {
        m_preferences->setString("device_id_history", "{not a list");
        m_preferences->setString("device_id", "old");
        QCOMPARE(deviceId(), kMachineIdName);
        QCOMPARE(m_preferences->getString("device_id"), std::optional<QString>(kMachineIdName));
        QCOMPARE(m_preferences->getString("device_id_history"), std::optional<QString>("{not a list"));
    }

    // Without a machine id or computer name, or without device information at
    // all, the raw name carries the time or a random value: the id stored first
    // stays the installation's id.
    void anUnstableRawNameKeepsTheStoredId_data()
    {
        QTest::addColumn<bool>("factsFail");
        QTest::newRow("no machine id, no computer name") << false;
        QTest::newRow("device information unreadable") << true;
    }

    void anUnstableRawNameKeepsTheStoredId()
    {
        QFETCH(bool, factsFail);
        // The facts hold either a DeviceFacts or an error text; storing a string here makes the
        // reading of the facts fail.
        if (factsFail)
            m_platform.facts = QStringLiteral("registry unavailable");
        else
            m_platform.deviceFacts() = DeviceFacts { "", "", "Debian" };

        const QString first = deviceId();
        // 36 characters is the length of a UUID written with its hyphens and without braces, so
        // even the fallback yields an id of the usual form.
        QCOMPARE(first.size(), 36);
        QCOMPARE(m_preferences->getString("device_id"), std::optional<QString>(first));
        // The clock moves by 1.234 s before each call, so an id derived anew from the time would
        // differ. An equal id shows that the stored one won.
        for (int i = 0; i < 3; ++i) {
            m_now = m_now.addMSecs(1234);
            QCOMPARE(deviceId(), first);
        }
        QVERIFY(!m_preferences->containsKey("device_id_history"));
        QCOMPARE(m_preferences->getString("device_id_timestamp"), std::optional<QString>("2024-05-01T08:30:00.000"));
    }

    // The whole JSON object is compared, so an added, missing or renamed field fails as well as a
    // wrong value. The id in it has to be the derived one.
    void deviceInfoDescribesThisLinuxMachine()
    {
        const RestResult<DeviceInfoRecord> info = awaitTask(service().getDeviceInfo());
        QVERIFY(info);
        const QJsonObject expected { { "deviceId", kMachineIdName }, { "name", "host" }, { "type", "Linux电脑" },
            { "platform", "Linux" }, { "model", "PC" }, { "language", "en" } };
        QCOMPARE(info.value().toJson(), expected);

        // Unreadable facts make the device information fail, although getOrCreateDeviceId still
        // gives an id in the same situation.
        m_platform.facts = QStringLiteral("registry unavailable");
        QVERIFY(!awaitTask(service().getDeviceInfo()));
    }

    // The last row shows the fallback: the C locale has no language of its own, and the result is
    // the same zh as for a Chinese locale.
    void languageCodeOfThePlatformLocale_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("code");
        QTest::newRow("German") << QLocale(QLocale::German, QLocale::Germany) << "de";
        QTest::newRow("Chinese") << QLocale(QLocale::Chinese, QLocale::China) << "zh";
        QTest::newRow("Hebrew, never the old iw") << QLocale(QLocale::Hebrew) << "he";
        QTest::newRow("C locale names no language") << QLocale::c() << "zh";
    }

    void languageCodeOfThePlatformLocale()
    {
        QFETCH(QLocale, locale);
        QFETCH(QString, code);
        m_platform.currentLocale = locale;
        QCOMPARE(service()._getDeviceLanguage(), code);
    }

    // The prefix of the ids picks the wording, and two ids without a known platform prefix get
    // different texts: derived UUIDs count as a platform change, beos_ as unknown. For iOS the
    // version after systemVersion_ decides: 16.1 to 17.0 is an upgrade, 16.1 twice is a change of
    // device information, and no version at all gives a text saying that the analysis failed.
    void changeClassifier_data()
    {
        QTest::addColumn<QString>("oldId");
        QTest::addColumn<QString>("newId");
        QTest::addColumn<QString>("reason");
        QTest::newRow("two derived ids") << kMachineIdName << kComputerName
                                         << "平台变更: " + kMachineIdName + " -> " + kComputerName;
        QTest::newRow("ios upgrade") << "ios_a_systemVersion_16.1"
                                     << "ios_a_systemVersion_17.0"
                                     << "iOS系统升级: 16.1 -> 17.0";
        QTest::newRow("ios same version") << "ios_a_systemVersion_16.1"
                                          << "ios_b_systemVersion_16.1"
                                          << "iOS设备信息变化";
        QTest::newRow("ios without a version") << "ios_a_systemVersion"
                                               << "ios_b_systemVersion"
                                               << "设备ID变化分析失败: 设备ID中没有系统版本号";
        QTest::newRow("android") << "android_a"
                                 << "android_b"
                                 << "Android设备信息变化";
        QTest::newRow("web") << "web_a"
                             << "web_b"
                             << "Web环境重新加载";
        QTest::newRow("macos") << "macos_a"
                               << "macos_b"
                               << "macOS设备信息变化";
        QTest::newRow("windows") << "windows_a"
                                 << "windows_b"
                                 << "Windows设备信息变化";
        QTest::newRow("linux") << "linux_a"
                               << "linux_b"
                               << "Linux设备信息变化";
        QTest::newRow("unknown") << "beos_a"
                                 << "beos_b"
                                 << "未知设备ID变化";
    }

    void changeClassifier()
    {
        QFETCH(QString, oldId);
        QFETCH(QString, newId);
        QFETCH(QString, reason);
        QCOMPARE(DeviceAuthService::_analyzeDeviceIdChange(oldId, newId), reason);
    }

    void theDevelopmentInstanceNameIsReadFromTheSettings()
    {
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(QJsonDocument(QJsonObject { { "developmentInstance", " second " } }).toJson());
        // Closing writes out the buffered bytes before the settings read the file by name. The
        // file itself stays until the QTemporaryFile is destroyed at the end of the test.
        file.close();
        // The spaces around the name in the file are trimmed away.
        QCOMPARE(AppSettings::fromFile(file.fileName()).developmentInstance(), "second");
        QVERIFY(AppSettings().developmentInstance().isEmpty());
    }

    void anInstanceWithoutANameKeepsTheMachinesFacts()
    {
        // std::get throws if the platform returned an error instead of facts, which fails the test
        // before the comparisons.
        const auto facts = std::get<DeviceFacts>(LinuxDevicePlatform().readFacts());
        QCOMPARE(facts.machineId, QString::fromLatin1(QSysInfo::machineUniqueId()));
        QCOMPARE(facts.computerName, QSysInfo::machineHostName());
    }

    // Two named instances on this machine register as two devices, and both
    // stay logged in when they start again.
    void namedInstancesAreDevicesOfTheirOwn()
    {
        QTemporaryDir dir;
        const auto start
            = [&](const QString &name) { return std::make_unique<Instance>(dir.filePath(name + ".sqlite"), name); };
        // Each call gives a new service, so the id and the session have to come from the
        // instance's own preferences.
        const auto auth = [this](Instance &instance) {
            return DeviceAuthService(
                m_backend.apiBase(), instance.preferences, instance.platform, [this] { return m_now; });
        };
        // The id the backend holds for the logged-in device. A failed request gives an empty
        // string, which the isEmpty checks below catch; otherwise two failures would compare as
        // equal.
        const auto serverId = [&](Instance &instance) {
            const auto profile = awaitTask(auth(instance).getProfile());
            return profile ? profile.value().json().value("device").toObject().value("id").toString() : QString();
        };

        std::unique_ptr<Instance> first = start("first");
        std::unique_ptr<Instance> second = start("second");
        const QString firstId = awaitTask(auth(*first).getOrCreateDeviceId());
        const QString secondId = awaitTask(auth(*second).getOrCreateDeviceId());
        QVERIFY(firstId != secondId);
        QVERIFY(awaitTask(auth(*first).registerDevice()));
        QVERIFY(awaitTask(auth(*second).registerDevice()));
        const QString firstServerId = serverId(*first);
        const QString secondServerId = serverId(*second);
        QVERIFY(!firstServerId.isEmpty());
        QVERIFY(!secondServerId.isEmpty());
        QVERIFY(firstServerId != secondServerId);

        // Both instances are closed before they are opened again. Assigning the new one directly
        // would build it while the old one still had the same file open.
        first.reset();
        second.reset();
        first = start("first");
        second = start("second");
        QCOMPARE(awaitTask(auth(*first).getOrCreateDeviceId()), firstId);
        QCOMPARE(awaitTask(auth(*second).getOrCreateDeviceId()), secondId);
        // The restart derived the same id again, so there was no change to record.
        QVERIFY(!first->preferences.containsKey("device_id_history"));
        QCOMPARE(serverId(*first), firstServerId);
        QCOMPARE(serverId(*second), secondServerId);
        const auto infoName
            = [&](Instance &instance) { return awaitTask(auth(instance).getDeviceInfo()).value().name; };
        QVERIFY(infoName(*first).endsWith(" (first)"));
    }

    void aSystemUpgradeTellsTheBackend()
    {
        const QString oldId = "ios_a_systemVersion_16.1";
        const QString newId = "ios_a_systemVersion_17.0";
        // Without a token the notice is held back, but the change still goes into the history; the
        // count at the end relies on that.
        QCoro::waitFor(service()._handleDeviceIdChange(oldId, newId));
        QVERIFY2(m_backend.requests("/api/device-auth/migrate-device-id").isEmpty(), "sent without a token");

        m_preferences->setString("auth_token", "tok-123");
        // The scripted answer lets the migration request succeed.
        m_backend.script(
            { { "path", "/api/device-auth/migrate-device-id" }, { "body", QJsonObject { { "success", true } } } });
        QCoro::waitFor(service()._handleDeviceIdChange(oldId, newId));
        const QJsonArray requests = m_backend.requests("/api/device-auth/migrate-device-id");
        QCOMPARE(requests.size(), 1);
        const QJsonObject request = requests.first().toObject();
        QCOMPARE(request.value("method").toString(), "POST");
        QCOMPARE(request.value("headers").toObject().value("authorization").toString(), "Bearer tok-123");
        const QJsonObject body = QJsonDocument::fromJson(request.value("body").toString().toUtf8()).object();
        QCOMPARE(body.value("oldDeviceId").toString(), oldId);
        QCOMPARE(body.value("newDeviceId").toString(), newId);
        QCOMPARE(body.value("migrationReason").toString(), "iOS系统升级: 16.1 -> 17.0");
        QCOMPARE(body.value("timestamp").toString(), "2024-05-01T08:30:00.000");
        // One entry comes from the call without a token and one from the call with it, so the
        // history does not depend on whether the notice was sent.
        QCOMPARE(history().size(), 2);
    }
};

// Runs on a QCoreApplication, so no display is needed. The .moc include below is required because
// a Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestDeviceIdentity)
#include "tst_device_identity.moc"
