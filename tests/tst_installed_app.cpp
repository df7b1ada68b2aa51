#include "support/app_process_environment.h"
#include "support/dev_backend.h"
#include "support/driven_instance.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {
constexpr int kWait = 120000;

bool isBelow(const QString &path, const QString &tree)
{
    return (QDir::cleanPath(path) + u'/').startsWith(QDir::cleanPath(tree) + u'/');
}

// The program's exit code and what it printed; -1 when it did not run to its end.
std::pair<int, QString> run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(kWait) || process.exitStatus() != QProcess::NormalExit)
        return { -1, program + u' ' + process.errorString() + u'\n' + QString::fromLocal8Bit(process.readAll()) };
    return { process.exitCode(), QString::fromLocal8Bit(process.readAll()) };
}
} // namespace

// Palimo as `cmake --install` puts it in place, in a temporary prefix: the
// program and its own files only, a desktop entry and AppStream metadata that
// pass their validators, and a program that runs while it sees neither the
// build tree nor the source tree.
class TestInstalledApp : public QObject
{
    Q_OBJECT

    QTemporaryDir m_prefix;

    QString installed(const QString &relative) const { return QDir(m_prefix.path()).filePath(relative); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_prefix.isValid());
        for (const QString &tree : { QStringLiteral(PALIMO_BUILD_DIR), QStringLiteral(PALIMO_SOURCE_DIR) })
            QVERIFY2(!isBelow(m_prefix.path(), tree), qPrintable(m_prefix.path() + " lies in " + tree));
        const auto [exitCode, output]
            = run(PALIMO_CMAKE_COMMAND, { "--install", PALIMO_BUILD_DIR, "--prefix", m_prefix.path() });
        QVERIFY2(exitCode == 0, qPrintable(output));
    }

    void installsTheProgramAndItsDesktopFiles()
    {
        QStringList files;
        QDirIterator found(m_prefix.path(), QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
        while (found.hasNext())
            files.append(QDir(m_prefix.path()).relativeFilePath(found.next()));
        files.sort();
        QStringList expected = { "bin/palimo", "share/applications/org.palimo.Palimo.desktop",
            "share/icons/hicolor/scalable/apps/org.palimo.Palimo.svg",
            "share/metainfo/org.palimo.Palimo.metainfo.xml" };
        // A shared core lies in a folder of the program's own.
        if (const QString core = PALIMO_INSTALLED_CORE; !core.isEmpty())
            expected.append(core);
        expected.sort();
        QCOMPARE(files, expected);
    }

    void desktopFilesValidate_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("desktop entry") << "desktop-file-validate"
                                       << QStringList { installed("share/applications/org.palimo.Palimo.desktop") };
        QTest::newRow("AppStream metadata")
            << "appstreamcli"
            << QStringList { "validate", "--no-net", installed("share/metainfo/org.palimo.Palimo.metainfo.xml") };
    }

    void desktopFilesValidate()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        const QString found = QStandardPaths::findExecutable(program);
        QVERIFY2(!found.isEmpty(), qPrintable(program + " is installed by scripts/setup"));
        const auto [exitCode, output] = run(found, arguments);
        QVERIFY2(exitCode == 0, qPrintable(output));
    }

    // The types a desktop finds Palimo for, read from the MIME cache that the
    // desktop's database tool builds from the installed entry: palimo: links
    // alone, so that opening a document never makes Palimo send it.
    void installedEntryClaimsOnlyPalimoLinks()
    {
        const QString updater = QStandardPaths::findExecutable("update-desktop-database");
        QVERIFY2(!updater.isEmpty(), "update-desktop-database is installed by scripts/setup");
        QTemporaryDir applications;
        QVERIFY(QFile::copy(installed("share/applications/org.palimo.Palimo.desktop"),
            QDir(applications.path()).filePath("org.palimo.Palimo.desktop")));
        const auto [exitCode, output] = run(updater, { applications.path() });
        QVERIFY2(exitCode == 0, qPrintable(output));
        QFile cache(QDir(applications.path()).filePath("mimeinfo.cache"));
        QVERIFY(cache.open(QIODevice::ReadOnly));
        QStringList claimed;
        for (const QByteArray &line : cache.readAll().split('\n')) {
            if (line.endsWith("=org.palimo.Palimo.desktop;"))
                claimed.append(QString::fromUtf8(line.left(line.indexOf('='))));
        }
        QCOMPARE(claimed, QStringList { "x-scheme-handler/palimo" });
    }

    // The first start registers the device when the user asks; the installed
    // program then starts on the folders of that device and builds its home
    // window, which reads the device's groups from the backend. It runs in a
    // mount namespace of its own in which an empty file system covers each
    // tree, and with its installed entry on the data path, so that it writes
    // no desktop entry of its own.
    void installedProgramRunsAsTheRegisteredDevice()
    {
        DevBackend backend;
        QVERIFY(backend.start());
        DrivenInstance device("installed", backend);
        QVERIFY(device.start());
        QVERIFY(QTest::qWaitFor([&] { return device.click("registerButton"); }, kWait));
        QTRY_VERIFY_WITH_TIMEOUT(device.shown("homeScreen"), kWait);
        QVERIFY(device.quit());
        const QString userEntry = QDir(device.home()).filePath("data/applications/org.palimo.Palimo.desktop");
        QFile::remove(userEntry);
        const qsizetype groupReads = backend.requests("/api/device-auth/groups").size();

        QStringList hidden = { PALIMO_SOURCE_DIR };
        if (!isBelow(PALIMO_BUILD_DIR, PALIMO_SOURCE_DIR))
            hidden.append(PALIMO_BUILD_DIR);
        QStringList arguments = { "--mount", "--propagation", "private" };
        if (geteuid() != 0)
            arguments.append("--map-root-user");
        // unshare and the shell each become the next program: the process is the app's.
        arguments += QStringList { "sh", "-c",
            "for tree do mount -t tmpfs -o size=1m palimo-hidden \"$tree\" || exit 97; done; exec \"$0\"",
            installed("bin/palimo") }
            + hidden;
        QProcessEnvironment env = appProcessEnvironment(device.home());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_QUICK_BACKEND", "software");
        env.insert("XDG_DATA_DIRS", installed("share") + ":/usr/local/share:/usr/share");
        QProcess app;
        app.setProcessEnvironment(env);
        app.setWorkingDirectory(QDir::rootPath());
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start("unshare", arguments);
        QVERIFY2(app.waitForStarted(), qPrintable(app.errorString()));
        const auto homeRead = [&] {
            return app.state() != QProcess::Running || backend.requests("/api/device-auth/groups").size() > groupReads;
        };
        QTRY_VERIFY_WITH_TIMEOUT(homeRead(), kWait);
        const bool running = app.state() == QProcess::Running;
        app.terminate();
        if (!app.waitForFinished(30000)) {
            app.kill();
            app.waitForFinished(10000);
        }
        QVERIFY2(running, qPrintable("the installed program ended: " + QString::fromLocal8Bit(app.readAll())));
        const QJsonObject read = backend.requests("/api/device-auth/groups").last().toObject();
        QVERIFY(read["headers"].toObject()["authorization"].toString().startsWith("Bearer "));
        QVERIFY(!QFile::exists(userEntry));
    }
};

QTEST_GUILESS_MAIN(TestInstalledApp)
#include "tst_installed_app.moc"
