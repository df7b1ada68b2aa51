#include "platform/app_links.h"
#include "platform/desktop_entry.h"
#include "platform/launch_request.h"
#include "platform/share_channel.h"
#include "platform/single_instance.h"
#include "router/my_app.h"
#include "support/file_contents.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <QCoroTask>

namespace {
QString writeFile(const QDir &dir, const QString &name)
{
    return ::writeFile(dir.filePath(name), "x");
}
} // namespace

// The desktop's form of sharing: the launch's files and links, the share
// channel and app links that answer for them, the single instance that takes
// a later launch's request, and the desktop entry.
class TestShareChannel : public QObject
{
    Q_OBJECT

    // How long a program that the test starts may take on a busy machine.
    static constexpr int kProcessWaitMs = 60000;

    QTemporaryDir m_dir;

private slots:
    void channelWithoutLaunchShare()
    {
        DesktopShareChannel channel;
        const ShareChannel::Reply intent = QCoro::waitFor(channel.invokeMethod("isShareIntent"));
        QVERIFY(!intent.failed());
        QCOMPARE(intent.value, QVariant(false));

        const ShareChannel::Reply data = QCoro::waitFor(channel.invokeMethod("getSharedData"));
        QVERIFY(!data.failed());
        QVERIFY(data.value.isNull());

        const ShareChannel::Reply unknown = QCoro::waitFor(channel.invokeMethod("openCamera"));
        QVERIFY(unknown.failed());
        QVERIFY(unknown.error.contains("com.palimo.app/share"));
    }

    // Started by a share until it is finished; the files are handed out once.
    void channelWithLaunchShare()
    {
        DesktopShareChannel channel;
        const QVariantMap share { { "type", "application/pdf" }, { "path", "/tmp/a.pdf" }, { "name", "a.pdf" } };
        channel.setLaunchShare(share);
        QCOMPARE(QCoro::waitFor(channel.invokeMethod("isShareIntent")).value, QVariant(true));
        QCOMPARE(QCoro::waitFor(channel.invokeMethod("getSharedData")).value.toMap(), share);
        QVERIFY(QCoro::waitFor(channel.invokeMethod("getSharedData")).value.isNull());
        QCOMPARE(QCoro::waitFor(channel.invokeMethod("isShareIntent")).value, QVariant(true));
        QVERIFY(!QCoro::waitFor(channel.invokeMethod("finishShare")).failed());
        QCOMPARE(QCoro::waitFor(channel.invokeMethod("isShareIntent")).value, QVariant(false));
    }

    void launchArguments()
    {
        const QDir dir(m_dir.path());
        const QString photo = writeFile(dir, "photo.jpg");
        const QString notes = writeFile(dir, "notes.txt");
        const LaunchRequest request = LaunchRequest::fromArguments(
            { "photo.jpg", "--child=palimo", "missing.pdf", QUrl::fromLocalFile(notes).toString(),
                "palimo://share?text=hi", "https://example.com/", "PALIMO:x?url=u" },
            dir.path());
        QCOMPARE(request.files, QStringList({ photo, notes }));
        QCOMPARE(request.links, QList<QUrl>({ QUrl("palimo://share?text=hi"), QUrl("PALIMO:x?url=u") }));

        const std::optional<LaunchRequest> decoded = LaunchRequest::decode(request.encode());
        QVERIFY(decoded);
        QCOMPARE(decoded->files, request.files);
        QCOMPARE(decoded->links, request.links);
        QVERIFY(!LaunchRequest::decode("{not json"));
        // Only absolute paths of existing files and "palimo:" links come through.
        const std::optional<LaunchRequest> foreign = LaunchRequest::decode(
            "{\"files\":[\"relative.txt\",\"/no/such/file\"],\"links\":[\"file:///etc/passwd\"]}");
        QVERIFY(foreign && foreign->isEmpty());
    }

    void launchShareData()
    {
        const QDir dir(m_dir.path());
        const QString pdf = writeFile(dir, "report.pdf");
        const QString text = writeFile(dir, "readme.txt");
        QVERIFY(LaunchRequest {}.shareData().isEmpty());

        const QVariantMap single = LaunchRequest { { pdf }, {} }.shareData();
        QCOMPARE(single.value("type").toString(), "application/pdf");
        QCOMPARE(single.value("path").toString(), pdf);
        QCOMPARE(single.value("name").toString(), "report.pdf");

        // A text file stays a file, as the one entry of "multiple".
        const QVariantMap textFile = LaunchRequest { { text }, {} }.shareData();
        QCOMPARE(textFile.value("type").toString(), "multiple");
        QCOMPARE(textFile.value("files").toList().size(), 1);
        QCOMPARE(textFile.value("files").toList().first().toMap().value("type").toString(), "text/plain");

        const QVariantMap both = LaunchRequest { { pdf, text }, {} }.shareData();
        QCOMPARE(both.value("type").toString(), "multiple");
        const QVariantList entries = both.value("files").toList();
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries.at(0).toMap().value("name").toString(), "report.pdf");
        QCOMPARE(entries.at(1).toMap().value("path").toString(), text);
    }

    void appLinks()
    {
        DesktopAppLinks links;
        QVERIFY(!QCoro::waitFor(links.initialLink()));
        links.setLaunchLinks({ QUrl("palimo:a"), QUrl("palimo:b") });
        links.deliver(QUrl("palimo:c"));
        QCOMPARE(QCoro::waitFor(links.initialLink()), std::optional<QUrl>(QUrl("palimo:a")));
        QList<QUrl> arrived;
        links.listen([&](const QUrl &link) { arrived.append(link); }, {});
        links.deliver(QUrl("palimo:d"));
        QCOMPARE(arrived, QList<QUrl>({ QUrl("palimo:b"), QUrl("palimo:c"), QUrl("palimo:d") }));
    }

    void singleInstance()
    {
        const QString name = QDir(m_dir.path()).filePath("instance");
        // A socket left behind by an instance that is gone does not stop a new one.
        QFile stale(name);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();

        SingleInstance first(name);
        QCOMPARE(first.claimOrForward({}), SingleInstance::Role::Primary);
        QList<LaunchRequest> received;
        connect(&first, &SingleInstance::requestReceived, this,
            [&](const LaunchRequest &request) { received.append(request); });

        const QString file = writeFile(QDir(m_dir.path()), "forwarded.png");
        const LaunchRequest request { { file }, { QUrl("palimo://share?text=hello") } };
        // The later launch blocks while it forwards; the instance answers from
        // its event loop, here another thread's stand-in: run the second side
        // on a worker.
        SingleInstance::Role role = SingleInstance::Role::Failed;
        QThread *later = QThread::create([&] { role = SingleInstance(name).claimOrForward(request); });
        later->start();
        QTRY_VERIFY_WITH_TIMEOUT(later->isFinished(), 20000);
        delete later;
        QCOMPARE(role, SingleInstance::Role::Forwarded);
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
        QCOMPARE(received.first().files, QStringList({ file }));
        QCOMPARE(received.first().links, request.links);

        // Garbage on the socket is answered and dropped.
        QLocalSocket socket;
        socket.connectToServer(name);
        QVERIFY(socket.waitForConnected(5000));
        socket.write("garbage\n");
        QTRY_VERIFY_WITH_TIMEOUT(socket.bytesAvailable() > 0 || socket.waitForReadyRead(100), 5000);
        QCOMPARE(received.size(), 1);
    }

    // One connection gets one bounded message: a line too long, too many
    // files or links are refused whole; what follows an answered line is
    // never read, and the sender cannot push it into this process.
    void singleInstanceBoundsAHandoff_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<qint64>("trailing"); // bytes sent after the line
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("links"); // of the request taken; -1: none taken
        const auto links = [](int count) {
            LaunchRequest request;
            for (int i = 0; i < count; ++i)
                request.links.append(QUrl(QStringLiteral("palimo://share?text=%1").arg(i)));
            return request.encode() + '\n';
        };
        LaunchRequest files;
        for (int i = 0; i <= LaunchRequest::kMaxFiles; ++i)
            files.files.append(QStringLiteral("/tmp/file%1").arg(i));
        QTest::newRow("as many links as taken")
            << links(LaunchRequest::kMaxLinks) << qint64(0) << QByteArray("ok\n") << int(LaunchRequest::kMaxLinks);
        QTest::newRow("one link too many")
            << links(LaunchRequest::kMaxLinks + 1) << qint64(0) << QByteArray("refused\n") << -1;
        QTest::newRow("one file too many") << files.encode() + '\n' << qint64(0) << QByteArray("refused\n") << -1;
        QTest::newRow("ten thousand links") << links(10000) << qint64(0) << QByteArray("refused\n") << -1;
        QTest::newRow("a line without end past the bound")
            << QByteArray(SingleInstance::kMessageLimit + 1, 'x') << qint64(0) << QByteArray("refused\n") << -1;
        QTest::newRow("64 MiB after the line") << links(1) << qint64(64) << QByteArray("ok\n") << 1;
    }
    void singleInstanceBoundsAHandoff()
    {
        QFETCH(QByteArray, line);
        QFETCH(qint64, trailing);
        QFETCH(QByteArray, answer);
        QFETCH(int, links);
        const QString name = QDir(m_dir.path()).filePath("bounded");
        SingleInstance first(name);
        QCOMPARE(first.claimOrForward({}), SingleInstance::Role::Primary);
        QList<LaunchRequest> received;
        connect(&first, &SingleInstance::requestReceived, this,
            [&](const LaunchRequest &request) { received.append(request); });
        // The window's event loop stays free: a 10 ms timer never waits long.
        QElapsedTimer sinceTick;
        qint64 longestGap = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, this, [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
        sinceTick.start();
        tick.start(10);

        // The sender blocks as a later launch does, on a worker.
        QByteArray got;
        qint64 written = 0;
        QThread *sender = QThread::create([&] {
            QLocalSocket socket;
            socket.connectToServer(name);
            if (!socket.waitForConnected(5000))
                return;
            socket.write(line);
            while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) { }
            while (!got.contains('\n') && socket.waitForReadyRead(5000))
                got += socket.readAll();
            got += socket.readAll();
            // Then push on as a hostile sender would: the connection is closed.
            const QByteArray chunk(1 << 20, 'y');
            for (qint64 i = 0; i < trailing && socket.state() == QLocalSocket::ConnectedState; ++i) {
                const qint64 before = socket.bytesToWrite();
                socket.write(chunk);
                socket.waitForBytesWritten(2000);
                written += before + chunk.size() - socket.bytesToWrite();
            }
        });
        sender->start();
        QTRY_VERIFY_WITH_TIMEOUT(sender->isFinished(), 60000);
        delete sender;
        QCOMPARE(got, answer);
        if (trailing > 0)
            QVERIFY2(written < trailing * (1 << 20), "the connection took everything sent after the line");
        // The request is handed on in the turn it is answered, before the sender reads the answer.
        QCOMPARE(received.size(), links < 0 ? 0 : 1);
        if (links >= 0)
            QCOMPARE(received.first().links.size(), links);
        QVERIFY2(longestGap < 2000, QByteArray::number(longestGap));
    }

    void serverNamePerDataDirectory()
    {
        const QString a = SingleInstance::serverNameFor("/home/u/.local/share/palimo");
        QCOMPARE(SingleInstance::serverNameFor("/home/u/.local/share/palimo/"), a);
        QVERIFY(SingleInstance::serverNameFor("/home/u/.run/second/data/palimo") != a);
    }

    void desktopEntry()
    {
        const QString text = DesktopEntry::text("/opt/my apps/pal\"imo");
        QVERIFY(text.startsWith("[Desktop Entry]\n"));
        QVERIFY(text.contains("\nExec=\"/opt/my apps/pal\\\\\"imo\" %U\n"));
        // palimo: links only: a document the desktop opens must not find Palimo as its opener.
        QVERIFY(text.contains("\nMimeType=x-scheme-handler/palimo;\n"));
        QCOMPARE(text.count("MimeType="), 1);
        QVERIFY(text.contains("\nIcon=org.palimo.Palimo\n"));
        // The desktop matches the window to its entry by the window's class.
        MyApp::prepareApplication();
        QVERIFY(text.contains("\nStartupWMClass=" + QCoreApplication::applicationName() + "\n"));
        QCOMPARE(QGuiApplication::desktopFileName() + ".desktop", QString(DesktopEntry::kFileName));
    }

    // The program stands as it is in the entry's Exec, quoted only where its
    // path holds a character that the desktop entry format reserves, and
    // escaped by the format's rules inside the quotes and for string values.
    void desktopEntryQuotesTheProgramOnlyWhereNeeded_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec"); // as the entry's text holds it
        QTest::newRow("plain") << "/opt/palimo/bin/palimo"
                               << "/opt/palimo/bin/palimo";
        QTest::newRow("letters beyond ASCII") << "/home/jürgen/构建/palimo"
                                              << "/home/jürgen/构建/palimo";
        QTest::newRow("a space") << "/opt/my apps/palimo"
                                 << "\"/opt/my apps/palimo\"";
        QTest::newRow("a tab and a newline") << "/opt/a\tb\nc/palimo"
                                             << "\"/opt/a\\tb\\nc/palimo\"";
        QTest::newRow("a quote") << "/opt/pal\"imo"
                                 << "\"/opt/pal\\\\\"imo\"";
        QTest::newRow("a dollar and a backtick") << "/opt/a$b`c/palimo"
                                                 << "\"/opt/a\\\\$b\\\\`c/palimo\"";
        QTest::newRow("a backslash") << "/opt/a\\b/palimo"
                                     << "\"/opt/a\\\\\\\\b/palimo\"";
        QTest::newRow("a tilde") << "/home/ann/~build/palimo"
                                 << "\"/home/ann/~build/palimo\"";
        QTest::newRow("other reserved characters") << "/opt/a'b&c;d|e(f)g*h?i#j<k>l/palimo"
                                                   << "\"/opt/a'b&c;d|e(f)g*h?i#j<k>l/palimo\"";
        QTest::newRow("a percent sign") << "/opt/100%/palimo"
                                        << "/opt/100%%/palimo";
    }
    void desktopEntryQuotesTheProgramOnlyWhereNeeded()
    {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        const QString text = DesktopEntry::text(program);
        QVERIFY2(text.contains("\nExec=" + exec + " %U\n"), qPrintable(text));
    }

    // The entry the program writes starts it for a palimo: link through the
    // desktop's openers: xdg-open in its generic mode, which a machine without
    // a desktop environment runs (Debian 12's takes the first word of Exec for
    // the program, quotes and all), also over an earlier version's entry that
    // quoted a plain path, and GLib's gio, which reads quoted programs.
    void theWrittenEntryStartsTheProgram_data()
    {
        QTest::addColumn<QString>("opener");
        QTest::addColumn<QString>("folder"); // the program's, below a temporary folder
        QTest::addColumn<bool>("overEarlierEntry");
        QTest::newRow("xdg-open") << "xdg-open"
                                  << "bin" << false;
        QTest::newRow("xdg-open, over an earlier entry") << "xdg-open"
                                                         << "bin" << true;
        QTest::newRow("gio") << "gio"
                             << "bin" << false;
        QTest::newRow("gio, a space and a quote in the path") << "gio"
                                                              << "my \"apps\"" << false;
    }
    void theWrittenEntryStartsTheProgram()
    {
        QFETCH(QString, opener);
        QFETCH(QString, folder);
        QFETCH(bool, overEarlierEntry);
        const QString openerPath = QStandardPaths::findExecutable(opener);
        QVERIFY2(!openerPath.isEmpty(), qPrintable(opener + " is missing: scripts/setup installs it"));
        QTemporaryDir root;
        const QDir dir(root.path());
        // A stand-in for the program that writes down what it was started with.
        const QString handed = dir.filePath("handed");
        const QString program = writeFile(dir.filePath(folder + "/palimo"),
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(handed) + "'\n");
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString applications = dir.filePath("data/applications");
        if (overEarlierEntry)
            writeFile(applications + "/" + DesktopEntry::kFileName,
                DesktopEntry::text(program).replace("\nExec=" + program + " ", "\nExec=\"" + program + "\" ").toUtf8());
        QVERIFY(DesktopEntry::installIfAbsent({ dir.filePath("data"), dir.filePath("system") }, program));
        // gio finds the link's handler through the folder's cache, which the
        // program has its updater write without waiting for it.
        if (opener == "gio")
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(applications + "/mimeinfo.cache"), kProcessWaitMs);

        // No desktop named, so xdg-open takes its generic path; a display named
        // (it opens links only then) that nothing serves, and no session bus.
        QProcessEnvironment environment;
        environment.insert("PATH", "/usr/bin:/bin");
        environment.insert("HOME", dir.path());
        environment.insert("XDG_DATA_HOME", dir.filePath("data"));
        environment.insert("XDG_DATA_DIRS", dir.filePath("system"));
        environment.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        environment.insert("XDG_CONFIG_DIRS", dir.filePath("system-config"));
        environment.insert("DISPLAY", ":65000");
        environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.filePath("no-bus"));
        const QString link = "palimo://share?text=hello%20there";
        QProcess open;
        open.setProcessEnvironment(environment);
        open.start(openerPath, opener == "gio" ? QStringList { "open", link } : QStringList { link });
        QVERIFY(open.waitForFinished(kProcessWaitMs));
        QVERIFY2(open.exitStatus() == QProcess::NormalExit && open.exitCode() == 0,
            qPrintable(QString::fromLocal8Bit(open.readAllStandardError())));
        // gio leaves the program running as it ends.
        QTRY_COMPARE_WITH_TIMEOUT(readFile(handed), link.toUtf8() + "\n", kProcessWaitMs);
    }

    // The entry is written into the user's folder only when no data folder
    // has one for Palimo, and only for the program that runs; an entry that an
    // earlier version wrote there for this program (claiming file types, or
    // quoting a path that needs no quotes) gives way to today's.
    void desktopEntryStepsAside_data()
    {
        QTest::addColumn<QString>("present");
        QTest::addColumn<QByteArray>("presentText");
        QTest::addColumn<QString>("executable");
        QTest::addColumn<bool>("written");
        QTest::addColumn<bool>("succeeds");
        const QString self = QCoreApplication::applicationFilePath();
        const QByteArray mine = "x";
        // What the entry of an earlier version said for this program.
        const QByteArray earlier = DesktopEntry::text(self)
                                       .replace("MimeType=x-scheme-handler/palimo;",
                                           "MimeType=x-scheme-handler/palimo;text/plain;application/octet-stream;")
                                       .toUtf8();
        const QByteArray otherProgram = QByteArray(earlier).replace(self.toUtf8(), "/opt/other/palimo");
        const QByteArray earlierQuoted
            = DesktopEntry::text(self).replace("\nExec=" + self + " ", "\nExec=\"" + self + "\" ").toUtf8();
        QTest::newRow("none") << QString() << mine << self << true << true;
        QTest::newRow("the user's") << "user/applications/org.palimo.Palimo.desktop" << mine << self << false << true;
        QTest::newRow("the user's, old name") << "user/applications/palimo.desktop" << mine << self << false << true;
        QTest::newRow("installed") << "system/applications/org.palimo.Palimo.desktop" << mine << self << false << true;
        QTest::newRow("installed, old name") << "system/applications/palimo.desktop" << mine << self << false << true;
        QTest::newRow("another program's") << "system/applications/other.desktop" << mine << self << true << true;
        QTest::newRow("earlier, for this program")
            << "user/applications/org.palimo.Palimo.desktop" << earlier << self << true << true;
        QTest::newRow("earlier, old name, for this program")
            << "user/applications/palimo.desktop" << earlier << self << true << true;
        QTest::newRow("earlier, quoting this program")
            << "user/applications/org.palimo.Palimo.desktop" << earlierQuoted << self << true << true;
        QTest::newRow("earlier, for another program")
            << "user/applications/org.palimo.Palimo.desktop" << otherProgram << self << false << true;
        QTest::newRow("earlier, installed")
            << "system/applications/org.palimo.Palimo.desktop" << earlier << self << false << true;
        QTest::newRow("no such program") << QString() << mine << QDir(m_dir.path()).filePath("gone/palimo") << false
                                         << false;
        QTest::newRow("not a program") << QString() << mine << QDir(m_dir.path()).filePath("notes.txt") << false
                                       << false;
        QTest::newRow("relative") << QString() << mine << "palimo" << false << false;
    }

    void desktopEntryStepsAside()
    {
        QFETCH(QString, present);
        QFETCH(QByteArray, presentText);
        QFETCH(QString, executable);
        QFETCH(bool, written);
        QFETCH(bool, succeeds);
        QTemporaryDir root;
        const QDir dir(root.path());
        writeFile(QDir(m_dir.path()), "notes.txt");
        if (!present.isEmpty()) {
            QVERIFY(dir.mkpath(QFileInfo(present).path()));
            QFile file(dir.filePath(present));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(presentText);
        }
        const QStringList dataDirs = { dir.filePath("user"), dir.filePath("system") };
        QCOMPARE(DesktopEntry::installIfAbsent(dataDirs, executable), succeeds);
        QFile entry(dir.filePath("user/applications/org.palimo.Palimo.desktop"));
        if (!written) {
            // Whatever was there stays as it was.
            if (!present.isEmpty()) {
                QFile kept(dir.filePath(present));
                QVERIFY(kept.open(QIODevice::ReadOnly));
                QCOMPARE(kept.readAll(), presentText);
            }
            QVERIFY(!entry.exists() || present.endsWith(QLatin1String(DesktopEntry::kFileName)));
            return;
        }
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(entry.readAll()), DesktopEntry::text(executable));
        // The earlier version's entry under its old name is gone with it.
        QVERIFY(!QFile::exists(dir.filePath("user/applications/palimo.desktop")));
    }
};

QTEST_GUILESS_MAIN(TestShareChannel)
#include "tst_share_channel.moc"
