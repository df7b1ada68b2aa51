#include "api/device_auth_service.h"
#include "platform/linux_device_platform.h"
#include "storage/preferences_store.h"
#include "support/app_process_environment.h"
#include "support/await_task.h"
#include "support/backend_devices.h"
#include "support/dev_backend.h"
#include "support/file_contents.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The real binary started twice over one set of folders: the second launch
// hands its files or its link to the first and ends with code 0, and the
// first sends the files to the current group, or asks before it sends a link's text.
class TestSecondLaunch : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    QTemporaryDir m_home;
    std::unique_ptr<QProcess> m_first;
    QByteArray m_firstOutput;

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = appProcessEnvironment(m_home.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_QUICK_BACKEND", "software");
        return env;
    }

    bool firstSaid(const QString &line)
    {
        m_firstOutput += m_first->readAllStandardOutput();
        return QString::fromUtf8(m_firstOutput).contains(line);
    }

    int launchAgain(const QStringList &arguments)
    {
        QProcess later;
        later.setProcessEnvironment(environment());
        later.start(PALIMO_APP_BINARY, arguments);
        if (!later.waitForFinished(60000))
            return -1;
        return later.exitStatus() == QProcess::NormalExit ? later.exitCode() : -1;
    }

    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        return ::writeFile(m_home.filePath(name), bytes);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        for (const char *dir : { "config/palimo", "data/palimo", "cache", "runtime" })
            QVERIFY(QDir().mkpath(m_home.filePath(dir)));
        QFile runtime(m_home.filePath("runtime"));
        QVERIFY(runtime.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

        QFile settings(m_home.filePath("config/palimo/settings.json"));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write(
            QJsonDocument(QJsonObject { { "serverRoot", m_backend.serverRoot().toString() },
                              { "probeHosts", QJsonArray { "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1" } },
                              { "connectionProbeHosts", QJsonArray { "127.0.0.1", "127.0.0.1", "127.0.0.1" } } })
                .toJson());
        settings.close();

        // A device with a session and a group, as the application stores it.
        {
            PreferencesStore preferences(m_home.filePath("data/palimo/preferences.sqlite"));
            LinuxDevicePlatform platform;
            DeviceAuthService auth(m_backend.apiBase(), preferences, platform);
            QVERIFY(awaitTask(auth.registerDevice()).ok());
            putBackendGroup(m_backend, "g1", { auth.getServerDeviceId().value_or(QString()) });
            preferences.setString("current_group_id", "g1");
            preferences.setBool("terms_accepted", true);
        }

        m_first = std::make_unique<QProcess>();
        m_first->setProcessEnvironment(environment());
        m_first->setProcessChannelMode(QProcess::MergedChannels);
        m_first->start(PALIMO_APP_BINARY, {});
        QVERIFY(m_first->waitForStarted());
        // The home window has registered its receiver of shared content.
        QTRY_VERIFY_WITH_TIMEOUT(firstSaid("✅ 系统分享监听器设置完成"), 60000);
        QVERIFY(QFile::exists(m_home.filePath("data/applications/org.palimo.Palimo.desktop")));
    }

    void cleanupTestCase()
    {
        if (m_first) {
            m_first->terminate();
            if (!m_first->waitForFinished(10000))
                m_first->kill();
        }
    }

    void filesAreSent()
    {
        const QString a = writeFile("first.pdf", "%PDF-1.4 first");
        const QString b = writeFile("second.png", "second");
        QCOMPARE(launchAgain({ a, b }), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_backend.requests("/api/messages/group/g1/file").size(), 2, 60000);
        const QJsonArray uploads = m_backend.requests("/api/messages/group/g1/file");
        QVERIFY(uploads.at(0)["body"].toString().contains("first.pdf"));
        QVERIFY(uploads.at(1)["body"].toString().contains("second.png"));
        // The copies the intake made, in the documents folder (below HOME here).
        QCOMPARE(QDir(m_home.filePath("Documents/shared_files")).entryList(QDir::Files).size(), 2);
    }

    void linkTextWaitsForTheUser()
    {
        QCOMPARE(launchAgain({ "palimo://share?text=from%20a%20web%20page" }), 0);
        QTRY_VERIFY_WITH_TIMEOUT(firstSaid("🔗 等待用户确认链接内容"), 60000);
        // Nothing may be sent while the user has not answered; nothing follows
        // the question, so the window is the subject.
        QTest::qWait(500);
        QVERIFY(m_backend.requests("/api/messages/group/g1/text").isEmpty());
        QCOMPARE(m_first->state(), QProcess::Running);
    }

    // A launch that carries a file is started by a share: the status page
    // sends it in the background. (Runs last: it replaces the first instance.)
    void launchWithAFileIsAShare()
    {
        m_first->terminate();
        QVERIFY(m_first->waitForFinished(30000));
        const qsizetype before = m_backend.requests("/api/messages/group/g1/file").size();
        const QString file = writeFile("shared at launch.pdf", "%PDF-1.4 launch");
        m_firstOutput.clear();
        m_first = std::make_unique<QProcess>();
        m_first->setProcessEnvironment(environment());
        m_first->setProcessChannelMode(QProcess::MergedChannels);
        m_first->start(PALIMO_APP_BINARY, { file });
        QVERIFY(m_first->waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(firstSaid("✅ 检测到分享Intent，立即导航到分享处理界面"), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(m_backend.requests("/api/messages/group/g1/file").size(), before + 1, 60000);
        QVERIFY(m_backend.requests("/api/messages/group/g1/file")
                    .last()["body"]
                    .toString()
                    .contains("shared at launch.pdf"));
        QTRY_VERIFY_WITH_TIMEOUT(firstSaid("✅ 分享文件已保存为本地消息: shared at launch.pdf"), 60000);
    }
};

QTEST_GUILESS_MAIN(TestSecondLaunch)
#include "tst_second_launch.moc"
