/*
 * Runs a BackgroundShareService from a scripted share channel to a real test backend and checks
 * what a run leaves behind: the ordered reports, the outcome, the HTTP requests, the conversation
 * records and the preferences. Every test gets a new SenderFixture, with its stores in a temporary
 * directory, on a backend whose state has been cleared. Most tests register through joinGroup(),
 * set current_group_id and the channel's data, call run(), which blocks until the sender has
 * finished, and then inspect the results. The token test starts its sender without blocking
 * instead, and the last tests call the upload, file type and time-out functions directly.
 */
#include "api/device_auth_service.h"
#include "config/delay_scale.h"
#include "platform/share_channel.h"
#include "share/background_share_service.h"
#include "storage/local_storage_service.h"
#include "storage/preferences_store.h"
#include "storage/session_token_store.h"
#include "support/await_task.h"
#include "support/backend_devices.h"
#include "support/console_capture.h"
#include "support/event_order.h"
#include "support/fake_device_platform.h"
#include "support/fake_secret_store.h"
#include "support/file_contents.h"
#include "support/scaled_backend.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <QCoroTask>

#include <memory>

namespace {
// A share channel that answers what the test sets, or fails every call.
class ScriptedShareChannel final : public ShareChannel
{
public:
    // By default the channel says there is a share but holds no data for it, which is the case
    // noData() runs with.
    QVariant intent = true;
    QVariant data;
    // A non-empty error takes precedence over intent and data, for whichever method is called.
    QString error;
    QStringList calls;

    // The call is noted before the error is looked at, so failed calls are listed too. The name is
    // taken by value, so the coroutine owns its copy.
    QCoro::Task<Reply> invokeMethod(QString method) override
    {
        calls.append(method);
        if (!error.isEmpty())
            co_return Reply { {}, error };
        co_return Reply { method == u"isShareIntent" ? intent : data, {} };
    }
};

using Report = QPair<QString, QString>;
// A report that carried the run's outcome.
using Ending = QPair<Report, ShareOutcome>;

// One device's share sender against dev-backend, on test instances.
struct SenderFixture
{
    // Members are initialised in the order of their declaration, so the sender comes after the
    // stores and services handed to it. Its callback captures this and raises a counter
    // initialised after the sender, so the fixture must stay at one address and the callback may
    // fire only once construction is over.
    explicit SenderFixture(const DevBackend &backend)
        : preferences(dir.filePath("prefs.sqlite"))
        , auth(backend.apiBase(), preferences, platform)
        , storage(Paths::underRoot(dir.filePath("tree")), preferences)
        , sender(BackgroundShareService::Services { channel, preferences, storage, auth, backend.apiBase(),
              backend.serverRoot(), HttpClient(), systemClock(), [this] { ++registrationsTold; } })
    { }

    ShareOutcome run()
    {
        // waitFor() runs an event loop until the coroutine ends, so network replies and timers are
        // served while the test blocks here. Reports and endings add up over several runs, as
        // nothing clears them.
        return QCoro::waitFor(sender.run(
            ShareProgress([this](const QString &title, const QString &detail, std::optional<ShareOutcome> end) {
                // The report has to be appended first, since an ending is stored together with the
                // latest report.
                reports.append({ title, detail });
                if (end)
                    endings.append({ reports.last(), *end });
                // Called in the middle of the run, right at the report, which lets a test change
                // the backend between two steps of the sender.
                if (onReport)
                    onReport(title, detail);
            })));
    }
    QStringList titles() const
    {
        QStringList list;
        for (const Report &report : reports)
            list.append(report.first);
        return list;
    }
    // Conversations are stored under a prefixed name: "g1" is read from "group_g1".
    QList<QJsonObject> conversation(const QString &groupId)
    {
        return QCoro::waitFor(storage.loadChatMessages("group_" + groupId));
    }
    // The leading :: picks the free helper; without it the name would mean this member function.
    QString writeFile(const QString &name, const QByteArray &bytes) { return ::writeFile(dir.filePath(name), bytes); }

    // Declared first and so destroyed last: the directory is removed only after the stores that
    // keep files in it are gone.
    QTemporaryDir dir;
    PreferencesStore preferences;
    FakeDevicePlatform platform;
    DeviceAuthService auth;
    LocalStorageService storage;
    ScriptedShareChannel channel;
    BackgroundShareService sender;
    QList<Report> reports;
    QList<Ending> endings;
    int registrationsTold = 0;
    std::function<void(const QString &, const QString &)> onReport;
};
} // namespace

// The background share sender: detection, identity, target group, text and
// file sending with retries, its reports, and the records it leaves.
class TestBackgroundShareService : public QObject
{
    Q_OBJECT

    // Waits and limits at half their length: quick, with room on a busy machine.
    ScaledBackend m_backend { 0.5 };
    std::unique_ptr<SenderFixture> m_device;

    // Gives entries such as "GET /api/health" in the order the backend lists them. The prefix is
    // matched against the path alone, not the method.
    QStringList requestPaths(const QString &prefix = "/api/") const
    {
        QStringList paths;
        for (const QJsonValue &request : m_backend.requests())
            if (request["path"].toString().startsWith(prefix))
                paths.append(request["method"].toString() + ' ' + request["path"].toString());
        return paths;
    }

    // Registered with the backend and alone in group g1.
    void joinGroup()
    {
        // Registration has to succeed first, because the group is made from the server id that it
        // brings.
        QVERIFY(awaitTask(m_device->auth.registerDevice()).ok());
        putBackendGroup(m_backend, "g1", { m_device->auth.getServerDeviceId().value_or(QString()) });
        // This reset comes after the set-up so that the requests made for it aren't counted with
        // the run's. The device and its group remain, as the runs that follow send to g1.
        m_backend.reset();
    }

private slots:
    void initTestCase() { QVERIFY(m_backend.start()); }

    void init()
    {
        // A fresh backend state: no devices, no groups.
        m_backend.post("/reset", QJsonObject { { "state", true } });
        // The new fixture is complete before the previous one is destroyed by the assignment,
        // which is why there is no cleanup() here.
        m_device = std::make_unique<SenderFixture>(m_backend);
    }

    void noShare()
    {
        m_device->channel.intent = false;
        QCOMPARE(m_device->run(), ShareOutcome::Failed);
        QCOMPARE(m_device->reports,
            QList<Report>({ { "正在检测分享内容...", "检查是否为分享Intent" },
                { "❌ No share content detected", "Please try sharing again" } }));
        // Once the channel denies a share, its data isn't asked for.
        QCOMPARE(m_device->channel.calls, QStringList({ "isShareIntent" }));
    }

    void failingChannelTriesThreeTimes()
    {
        m_device->channel.error = "No implementation found";
        QCOMPARE(m_device->run(), ShareOutcome::Failed);
        // Detection is tried three times in all. The first attempt has its own wording, the
        // repeats are numbered 2/3 and 3/3, and the channel's error is shown only after the last.
        QCOMPARE(m_device->reports,
            QList<Report>({ { "正在检测分享内容...", "检查是否为分享Intent" },
                { "正在检测分享内容...", "重新检测中 (2/3)" }, { "正在检测分享内容...", "重新检测中 (3/3)" },
                { "❌ Share processing failed", "Error: No implementation found" } }));
    }

    void noData()
    {
        // The untouched channel confirms a share but returns an invalid value as its data.
        QCOMPARE(m_device->run(), ShareOutcome::Failed);
        QCOMPARE(m_device->reports.last(), Report("❌ Failed to get share data", "No valid share content detected"));
    }

    void text()
    {
        joinGroup();
        // With a current group stored, the run has no need to choose one from the profile.
        m_device->preferences.setString("current_group_id", "g1");
        m_device->channel.data = QVariantMap { { "type", "text/plain" }, { "text", "hello from a share" } };
        QCOMPARE(m_device->run(), ShareOutcome::Sent);
        // The whole list is compared, so an extra, missing or reordered report fails the test.
        QCOMPARE(m_device->reports,
            QList<Report>({ { "正在检测分享内容...", "检查是否为分享Intent" },
                { "Share content detected", "Getting shared data..." },
                { "Verifying user identity...", "Checking login status" },
                { "Getting target group...", "Checking current group settings" },
                { "Preparing to send content...", "Target group confirmed" },
                { "Sending message...", "Uploading text content" },
                { "✅ Text sent successfully!", "Content sent to group" } }));
        // A text run hands its outcome over with the last report, and with no earlier one.
        QCOMPARE(m_device->endings,
            QList<Ending>({ { { "✅ Text sent successfully!", "Content sent to group" }, ShareOutcome::Sent } }));
        // A registered device's run registers nothing, so the session holder hears nothing.
        QCOMPARE(m_device->registrationsTold, 0);

        const QJsonArray sent = m_backend.requests("/api/messages/group/g1/text");
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first()["headers"]["authorization"].toString(),
            "Bearer " + m_device->auth.getAuthToken().value_or(QString()));
        // Compared as parsed JSON, so spacing doesn't matter but an additional field would fail.
        QCOMPARE(QJsonDocument::fromJson(sent.first()["body"].toString().toUtf8()).object(),
            QJsonObject({ { "content", "hello from a share" } }));

        const QList<QJsonObject> records = m_device->conversation("g1");
        QCOMPARE(records.size(), 1);
        const QJsonObject record = records.first();
        QCOMPARE(record["text"].toString(), "hello from a share");
        QCOMPARE(record["isSharedText"], QJsonValue(true));
        QCOMPARE(record["isMe"], QJsonValue(true));
        QCOMPARE(record["status"].toString(), "sent");
        // For text, fileUrl has to be present and null, while filePath must be missing altogether.
        QVERIFY(record.contains("fileUrl") && record["fileUrl"].isNull());
        QVERIFY(!record.contains("filePath"));
        QCOMPARE(record["sourceDeviceId"].toString(), m_device->auth.getServerDeviceId().value_or(QString()));
        // The server's id of the message, so the catch-up finds it as the same one.
        QVERIFY(backendMessages(m_backend).contains(record["id"].toString()));
        // Text leaves no hand-off markers.
        QVERIFY(!m_device->preferences.containsKey("last_shared_file_group"));
    }

    void registersWithoutToken()
    {
        joinGroup();
        // Dropping the token after joining leaves g1 and its member on the backend, yet forces the
        // run to register again.
        m_device->preferences.remove("auth_token");
        m_device->preferences.setString("current_group_id", "g1");
        m_device->channel.data = QVariantMap { { "type", "text/plain" }, { "text", "after registering" } };
        QCOMPARE(m_device->run(), ShareOutcome::Sent);
        QVERIFY(m_device->reports.contains(Report("Registering device...", "Setting up authentication")));
        QVERIFY(m_device->reports.contains(Report("Device registered successfully", "Authentication ready")));
        // The order matters: the health check comes before the registration, and the message only
        // after it. No profile is requested, since the group is known.
        QCOMPARE(requestPaths(),
            QStringList({ "GET /api/health", "POST /api/device-auth/register", "POST /api/messages/group/g1/text" }));
        QVERIFY(m_device->auth.getAuthToken());
        // The callback is raised once for the registration, which is how a session holder
        // elsewhere learns of the new token.
        QCOMPARE(m_device->registrationsTold, 1);
    }

    // A share whose token the keyring keeps back waits for it, then goes on
    // without a click once the keyring gives it; one given up meanwhile sends
    // nothing, also when the keyring answers later.
    void aTokenThatTheKeyringKeepsBackIsWaitedFor_data()
    {
        QTest::addColumn<bool>("givenUp");
        QTest::newRow("the keyring answers") << false;
        QTest::newRow("given up while it waits") << true;
    }

    void aTokenThatTheKeyringKeepsBackIsWaitedFor()
    {
        QFETCH(bool, givenUp);
        joinGroup();
        PreferencesStore &preferences = m_device->preferences;
        preferences.setString("current_group_id", "g1");
        FakeSecretStore keyring;
        // The token is copied into the keyring before the preference that holds it is removed
        // below; the other way round, there would be nothing left to copy.
        keyring.secrets.insert("this-installation", m_device->auth.getAuthToken().value_or(QString()));
        keyring.mode = FakeSecretStore::Mode::Locked;
        QVERIFY(preferences.remove("auth_token"));
        // Marks the token as kept in the secret store, so its absence from the preferences doesn't
        // mean that the device is unregistered.
        preferences.setString("auth_token_location", "secret_store");
        SessionTokenStore tokens(preferences, &keyring, "this-installation");
        // This service reads through the token store above, unlike the fixture's own, which was
        // built without one.
        const DeviceAuthService auth(
            m_backend.apiBase(), preferences, m_device->platform, systemClock(), HttpClient(), &tokens);
        std::stop_source stop;
        // A sender of its own is needed for the other auth service and the stop token. The
        // Services fields left out keep their defaults, so no registration callback is given.
        const BackgroundShareService sender(BackgroundShareService::Services { m_device->channel, preferences,
                                                m_device->storage, auth, m_backend.apiBase(), m_backend.serverRoot() },
            stop.get_token());
        m_device->channel.data = QVariantMap { { "type", "text/plain" }, { "text", "kept back a while" } };

        // Stays empty for as long as the run is going, which tells a pending run from a finished
        // one.
        std::optional<ShareOutcome> sent;
        QList<Report> reports;
        // Starts the run without blocking, unlike SenderFixture::run(), so the test can unlock the
        // keyring meanwhile. The lambdas write to locals of this function, so it has to wait for
        // the run before it returns.
        QCoro::connect(sender.run(ShareProgress(
                           [&reports](const QString &title, const QString &detail, std::optional<ShareOutcome>) {
                               reports.append({ title, detail });
                           })),
            this, [&sent](ShareOutcome result) { sent = result; });
        // Makes sure that the run is really held up at the token before the test goes on; the last
        // report then has to be the login check.
        QTRY_VERIFY(tokens.isWaitingForSecretStore());
        QCOMPARE(reports.last(), Report("Verifying user identity...", "Checking login status"));
        // The stop comes before the keyring is unlocked, so in this row the token arrives for a
        // run that has already been given up.
        if (givenUp)
            stop.request_stop();
        keyring.mode = FakeSecretStore::Mode::Answers; // unlocked elsewhere: no retry
        QTRY_VERIFY_WITH_TIMEOUT(sent.has_value(), 20000);
        QCOMPARE(*sent, givenUp ? ShareOutcome::Failed : ShareOutcome::Sent);
        // The token gets read in both rows. Waiting for that, and then running the queued calls,
        // gives a late send the chance to show up before the requests are counted.
        QTRY_VERIFY_WITH_TIMEOUT(tokens.isRead(), 20000);
        EventOrder::runQueuedCalls();
        QCOMPARE(m_backend.requests("/api/messages/group/g1/text").size(), givenUp ? 0 : 1);
        // A token that is kept back isn't a missing one, so neither row may register the device
        // again.
        QCOMPARE(requestPaths("/api/device-auth/register"), QStringList());
        QCOMPARE(m_device->conversation("g1").size(), givenUp ? 0 : 1);
    }

    void registrationFails()
    {
        m_device->channel.data = QVariantMap { { "type", "text/plain" }, { "text", "x" } };
        // joinGroup() is left out, so the device has no token and the run is forced into the
        // registration scripted to fail here.
        m_backend.script({ { "path", "/api/device-auth/register" }, { "status", 500 },
            { "body", QJsonObject { { "success", false } } } });
        QCOMPARE(m_device->run(), ShareOutcome::Failed);
        QCOMPARE(m_device->reports.last(), Report("❌ Device registration failed", "Please login first"));
        // The callback is for successful registrations only.
        QCOMPARE(m_device->registrationsTold, 0);
    }

    void takesTheProfilesFirstGroup()
    {
        joinGroup();
        m_device->channel.data = QVariantMap { { "type", "text/plain" }, { "text", "to the first group" } };
        QCOMPARE(m_device->run(), ShareOutcome::Sent);
        QVERIFY(m_device->reports.contains(Report("Group selected automatically", "Using first available group")));
        // The group chosen from the profile is also stored as the current one, so a later run
        // finds it without asking.
        QCOMPARE(m_device->preferences.getString("current_group_id"), std::optional<QString>("g1"));
        QCOMPARE(m_backend.requests("/api/messages/group/g1/text").size(), 1);
    }

    void noGroupAnywhere()
    {
        // Registering without making a group gets the run past the identity check and lets it fail
        // at the choice of a group.
        QVERIFY(awaitTask(m_device->auth.registerDevice()).ok());
        m_device->channel.data = QVariantMap { { "type", "text/plain" }, { "text", "nowhere" } };
        QCOMPARE(m_device->run(), ShareOutcome::Failed);
        QCOMPARE(m_device->reports.last(),
            Report("❌ Failed to get groups", "Please create a group first or try again later"));
    }

    void invalidData_data()
    {
        QTest::addColumn<QVariantMap>("data");
        QTest::addColumn<QString>("title");
        // A missing type and an empty one are handled alike, even with text present.
        QTest::newRow("no type") << QVariantMap { { "text", "x" } } << "❌ Unsupported share type";
        QTest::newRow("empty type") << QVariantMap { { "type", "" }, { "text", "x" } } << "❌ Unsupported share type";
        QTest::newRow("empty text") << QVariantMap { { "type", "text/plain" }, { "text", "" } }
                                    << "❌ Invalid share data";
        // An empty file list has its own title, apart from the one for an unsupported type.
        QTest::newRow("no files") << QVariantMap { { "type", "multiple" }, { "files", QVariantList() } }
                                  << "❌ No files to send";
        // A known type isn't enough for a file: with a path but no name the share is turned down
        // under the title for unsupported types.
        QTest::newRow("image without a name")
            << QVariantMap { { "type", "image/png" }, { "path", "/tmp/x.png" } } << "❌ Unsupported share type";
        QTest::newRow("other type") << QVariantMap { { "type", "font/ttf" }, { "path", "/a" }, { "name", "a" } }
                                    << "❌ Unsupported share type";
    }

    void invalidData()
    {
        QFETCH(QVariantMap, data);
        QFETCH(QString, title);
        // Joining and storing the group leaves the shared data as the only reason for the run to
        // fail.
        joinGroup();
        m_device->preferences.setString("current_group_id", "g1");
        m_device->channel.data = data;
        QCOMPARE(m_device->run(), ShareOutcome::Failed);
        QCOMPARE(m_device->reports.last().first, title);
        QVERIFY(m_backend.requests("/api/messages/group/g1/text").isEmpty());
    }

    void singleFile()
    {
        joinGroup();
        m_device->preferences.setString("current_group_id", "g1");
        // The name on disk differs from the shared name on purpose: upload, report and record have
        // to use the shared one, "Q3 report.pdf".
        const QString path = m_device->writeFile("report.pdf", QByteArray(2048, 'r'));
        m_device->channel.data
            = QVariantMap { { "type", "application/pdf" }, { "path", path }, { "name", "Q3 report.pdf" } };
        QCOMPARE(m_device->run(), ShareOutcome::Sent);
        QCOMPARE(m_device->reports.last(), Report("✅ File sent successfully!", "Q3 report.pdf sent to group"));
        // The page ends this run in its own words.
        QCOMPARE(m_device->endings, QList<Ending>());

        const QJsonArray uploads = m_backend.requests("/api/messages/group/g1/file");
        QCOMPARE(uploads.size(), 1);
        const QString body = uploads.first()["body"].toString();
        // The order of the form fields is part of what is checked: fileName comes before fileType.
        QVERIFY(body.indexOf("name=\"fileName\"") < body.indexOf("name=\"fileType\""));
        QVERIFY(body.contains("Q3 report.pdf"));
        // The blank line before and the line end after the word tie it to a complete form field,
        // so "document" elsewhere in the body can't satisfy the check.
        QVERIFY(body.contains("\r\n\r\ndocument\r\n"));
        // The file part is sent as a plain byte stream although the share named application/pdf;
        // the kind of file travels in the fileType field.
        QVERIFY(body.contains("Content-Type: application/octet-stream"));

        const QList<QJsonObject> records = m_device->conversation("g1");
        QCOMPARE(records.size(), 1);
        const QJsonObject record = records.first();
        QCOMPARE(record["fileName"].toString(), "Q3 report.pdf");
        QCOMPARE(record["fileType"].toString(), "document");
        QCOMPARE(record["isLocalSent"], QJsonValue(true));
        QCOMPARE(record["isTemporary"], QJsonValue(false));
        QCOMPARE(record["text"].toString(), "");
        QCOMPARE(record["fileSize"].toInteger(), 2048);
        const QString fileUrl = record["fileUrl"].toString();
        // The record keeps an address relative to the server and starting with a slash. That is
        // why the root is stripped of its trailing slash before the two are joined for the cache
        // lookup.
        QVERIFY(fileUrl.startsWith("/api/"));
        // The copy in the cache is found under the file's full address.
        const std::optional<QString> cached = QCoro::waitFor(
            m_device->storage.getFileFromCache(m_backend.serverRoot().toString(QUrl::StripTrailingSlash) + fileUrl));
        QCOMPARE(cached, std::optional<QString>(record["filePath"].toString()));
        // The comparison above has already failed the test if nothing was cached, unless it passed
        // with a value, so the optional can be dereferenced here.
        QFile copy(*cached);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), QByteArray(2048, 'r'));
        // A file leaves the group and a time as hand-off markers, which a text share doesn't.
        QCOMPARE(m_device->preferences.getString("last_shared_file_group"), std::optional<QString>("g1"));
        QVERIFY(m_device->preferences.containsKey("last_shared_file_time"));
    }

    void threeFilesSecondFailsTwice()
    {
        joinGroup();
        m_device->preferences.setString("current_group_id", "g1");
        // 1024 * 1024 bytes appear as "1.0MB" in the reports; the other two files hold one byte
        // each and appear as "0.0MB".
        const QString a = m_device->writeFile("a.jpg", QByteArray(1024 * 1024, 'a'));
        const QString b = m_device->writeFile("b.bin", "b");
        const QString c = m_device->writeFile("c.docx", "c");
        m_device->channel.data = QVariantMap { { "type", "multiple" },
            { "files",
                QVariantList { QVariantMap { { "path", a }, { "name", "photo.JPG" } },
                    QVariantMap { { "path", b }, { "name", "b.bin" }, { "type", "application/zip" } },
                    QVariantMap { { "path", c }, { "name", "data.docx" } } } } };
        // The first two uploads of the second file are refused.
        m_device->onReport = [this](const QString &title, const QString &) {
            // Waiting for this report keeps the refusals off the first file. With "times" at 2
            // they hit the second file's first upload and first retry, and its second retry goes
            // through.
            if (title == "✅ File 1 sent successfully")
                m_backend.script({ { "method", "POST" }, { "path", "/api/messages/group/g1/file" }, { "status", 500 },
                    { "body", QJsonObject { { "success", false } } }, { "times", 2 } });
        };
        QCOMPARE(m_device->run(), ShareOutcome::Sent);
        // Only the files' part of the run is listed. The wait for the server stands between files,
        // so there are two waits for three files and none after the last.
        const QList<Report> expectedTail {
            { "Preparing to send files...", "3 files to be sent" },
            { "Sending file 1...", "photo.JPG" },
            { "Sending file 1 (1.0MB)", "photo.JPG" },
            { "✅ File 1 sent successfully", "Completed 1/3 files" },
            { "Waiting for server processing...", "Ensuring file is completely uploaded" },
            { "Sending file 2...", "b.bin" },
            { "Sending file 2 (0.0MB)", "b.bin" },
            { "Retrying file 2", "Attempt 1 - b.bin" },
            { "Retrying file 2", "Attempt 2 - b.bin" },
            { "✅ File 2 sent successfully", "Completed 2/3 files" },
            { "Waiting for server processing...", "Ensuring file is completely uploaded" },
            { "Sending file 3...", "data.docx" },
            { "Sending file 3 (0.0MB)", "data.docx" },
            { "✅ File 3 sent successfully", "Completed 3/3 files" },
            { "✅ All files sent successfully!", "Sent 3 files to current group" },
        };
        // Guards the mid() below, whose start position would be negative if there were fewer
        // reports than expected.
        QVERIFY(m_device->reports.size() >= expectedTail.size());
        QCOMPARE(m_device->endings, QList<Ending>({ { expectedTail.last(), ShareOutcome::Sent } }));
        QCOMPARE(m_device->reports.mid(m_device->reports.size() - expectedTail.size()), expectedTail);

        const QJsonArray uploads = m_backend.requests("/api/messages/group/g1/file");
        // One upload for the first file, three for the second with its two refusals, and one for
        // the third make five.
        QCOMPARE(uploads.size(), 5);
        // Inferred types: "image/jpg" gives "image"; "application/msword" gives "file".
        QVERIFY(uploads.at(0)["body"].toString().contains("\r\n\r\nimage\r\n"));
        // Index 4 is the fifth upload, that of data.docx, which was shared without a type.
        QVERIFY(uploads.at(4)["body"].toString().contains("\r\n\r\nfile\r\n"));
        // The refused uploads leave no records, so the file that was retried is recorded once.
        QCOMPARE(m_device->conversation("g1").size(), 3);
    }

    void missingSecondFile()
    {
        joinGroup();
        m_device->preferences.setString("current_group_id", "g1");
        const QString a = m_device->writeFile("a.txt", "a");
        const QString c = m_device->writeFile("c.txt", "c");
        m_device->channel.data = QVariantMap { { "type", "multiple" },
            { "files",
                QVariantList { QVariantMap { { "path", a }, { "name", "a.txt" }, { "type", "text/plain" } },
                    QVariantMap { { "path", m_device->dir.filePath("gone.txt") }, { "name", "gone.txt" } },
                    QVariantMap { { "path", c }, { "name", "c.txt" }, { "type", "text/plain" } } } } };
        // A missing file doesn't end the run: the third file is still sent, and the outcome stands
        // between Sent and Failed.
        QCOMPARE(m_device->run(), ShareOutcome::PartlySent);
        QVERIFY(m_device->reports.contains(Report("File 2 not found", "gone.txt file path invalid")));
        // The wait follows the first file only: the second sent nothing to wait for, and the third
        // is the last.
        QCOMPARE(m_device->titles().count("Waiting for server processing..."), 1);
        QCOMPARE(m_device->reports.last(), Report("⚠️ Some files sent successfully", "Success: 2/3 files"));
        QCOMPARE(m_device->endings, QList<Ending>());
        // The missing file is noticed locally, without a request to the backend.
        QCOMPARE(m_backend.requests("/api/messages/group/g1/file").size(), 2);
    }

    // Several files of which none was sent end as a failure, in the same words.
    void noneOfSeveralFiles()
    {
        joinGroup();
        m_device->preferences.setString("current_group_id", "g1");
        m_device->channel.data = QVariantMap { { "type", "multiple" },
            { "files",
                QVariantList { QVariantMap { { "path", m_device->dir.filePath("gone.txt") }, { "name", "gone.txt" } },
                    QVariantMap { { "path", m_device->dir.filePath("lost.txt") }, { "name", "lost.txt" } } } } };
        QCOMPARE(m_device->run(), ShareOutcome::Failed);
        QCOMPARE(m_device->reports.last(), Report("⚠️ Some files sent successfully", "Success: 0/2 files"));
        QCOMPARE(m_device->endings, QList<Ending>());
    }

    // The conversation already holds the server's id: nothing is added, no
    // markers are set, and the cache gets neither a copy nor the file's address.
    void knownIdIsNotRecordedTwice()
    {
        joinGroup();
        const QJsonObject reply { { "success", true }, { "id", "m-known" }, { "fileUrl", "/api/messages/files/x" } };
        // Puts a record with the id that the scripted reply is about to return into the
        // conversation before anything is sent.
        QCoro::waitFor(m_device->storage.saveChatMessages("group_g1", { QJsonObject { { "id", "m-known" } } }));
        m_backend.script({ { "path", "/api/messages/group/g1/file" }, { "status", 201 }, { "body", reply } });
        const QString path = m_device->writeFile("x.png", "x");
        // The upload still counts as sent; the known id only holds back the local record and what
        // goes with it.
        QVERIFY(QCoro::waitFor(m_device->sender._sendFileMessage(
            "g1", path, "x.png", "image/png", m_device->auth.getAuthToken().value_or(QString()))));
        QCOMPARE(m_device->conversation("g1"), QList<QJsonObject>({ QJsonObject { { "id", "m-known" } } }));
        QVERIFY(!m_device->preferences.containsKey("last_shared_file_group"));
        QCOMPARE(QCoro::waitFor(m_device->storage.getFileFromCache(
                     m_backend.serverRoot().toString(QUrl::StripTrailingSlash) + "/api/messages/files/x")),
            std::nullopt);
        QDirIterator files(m_device->dir.filePath("tree"), QDir::Files, QDirIterator::Subdirectories);
        QStringList cached;
        // Each file below a files_cache path counts as a cached copy, except the mapping file,
        // which may exist without one.
        while (files.hasNext())
            if (const QString path = files.next(); path.contains("files_cache") && !path.endsWith("file_mapping.json"))
                cached.append(path);
        QCOMPARE(cached, QStringList());
    }

    // After the status has arrived, a body that stops coming ends the upload.
    void stalledReplyBodyTimesOut()
    {
        joinGroup();
        // Lowered only after joinGroup(), so that registering keeps its usual limits. A limit of
        // 60000 ms, as uploadTimeouts() expects at 10485760 bytes, becomes 3000 ms at 0.05,
        // shorter than the 5000 ms of the trickle.
        DelayScale::setFactorForTesting(0.05);
        m_backend.script({ { "path", "/api/messages/group/g1/file" }, { "status", 201 },
            { "rawBody", "{\"success\":true,\"id\":\"m-slow\"}" }, { "trickleMs", 5000 } });
        const QString path = m_device->writeFile("slow.png", "x");
        ConsoleCapture console;
        const bool sent = QCoro::waitFor(m_device->sender._sendFileMessage(
            "g1", path, "slow.png", "image/png", m_device->auth.getAuthToken().value_or(QString())));
        // The class's usual factor is put back before the checks, because a failing QVERIFY
        // returns at once and would leave the tests after it running at 0.05.
        DelayScale::setFactorForTesting(0.5);
        // The reply's status and text both announce success, but without a complete body the
        // upload counts as failed.
        QVERIFY(!sent);
        QVERIFY(console.lines.contains("❌ 上传超时，可能是文件太大或网络不稳定"));
    }

    void fileTypes_data()
    {
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<QString>("word");
        QTest::newRow("image") << "image/jpg"
                               << "image";
        QTest::newRow("video") << "video/mkv"
                               << "video";
        QTest::newRow("audio") << "audio/mp3"
                               << "audio";
        // "document" covers text types, PDF and the OpenDocument spreadsheet type.
        QTest::newRow("text") << "text/csv"
                              << "document";
        QTest::newRow("pdf") << "application/pdf"
                             << "document";
        QTest::newRow("spreadsheet") << "application/vnd.oasis.opendocument.spreadsheet"
                                     << "document";
        // The Word type isn't among the documents; it falls to the general "file", as an archive
        // does.
        QTest::newRow("msword") << "application/msword"
                                << "file";
        QTest::newRow("zip") << "application/zip"
                             << "file";
    }

    void fileTypes()
    {
        QFETCH(QString, mimeType);
        QFETCH(QString, word);
        QCOMPARE(BackgroundShareService::_getFileTypeFromMimeType(mimeType), word);
    }

    void mimeTypesFromNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mimeType");
        // The ending is matched without regard to case. The result is "image/jpg", not the
        // registered "image/jpeg", but it still gives the word "image" above.
        QTest::newRow("upper-case jpg") << "photo.JPG"
                                        << "image/jpg";
        QTest::newRow("mov") << "clip.mov"
                             << "video/mov";
        QTest::newRow("flac") << "a.flac"
                              << "audio/flac";
        QTest::newRow("pdf") << "a.pdf"
                             << "application/pdf";
        // A .docx name gets the older Word type, which fileTypes() maps to "file"; that is how
        // data.docx is uploaded in the test with three files.
        QTest::newRow("docx") << "data.docx"
                              << "application/msword";
        QTest::newRow("xlsx") << "sheet.xlsx"
                              << "application/vnd.ms-excel";
        // Without a dot the whole name is taken as the ending, so "png" counts as an image.
        QTest::newRow("no dot") << "png"
                                << "image/png";
        // Only the part after the last dot counts: "gz" has no type of its own here and gets the
        // general one.
        QTest::newRow("other") << "a.tar.gz"
                               << "application/octet-stream";
        QTest::newRow("no name") << QString() << "application/octet-stream";
    }

    void mimeTypesFromNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, mimeType);
        QCOMPARE(BackgroundShareService::mimeTypeFromName(name), mimeType);
    }

    void uploadTimeouts()
    {
        // 10485760 is 10 * 1024 * 1024, and the limit is inclusive: exactly 10 MiB has one minute,
        // a single byte more has five. The values are given unscaled, although the tests run at
        // the factor 0.5.
        QCOMPARE(BackgroundShareService::uploadTimeout(10485760), std::chrono::milliseconds(60000));
        QCOMPARE(BackgroundShareService::uploadTimeout(10485761), std::chrono::milliseconds(300000));
    }
};

// The sender needs an event loop but no windows, so the test runs on a plain core application.
QTEST_GUILESS_MAIN(TestBackgroundShareService)
#include "tst_background_share_service.moc"
