#include "support/app_process_environment.h"
#include "support/app_under_test.h"
#include "widgets/file_dialog_check.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QProcess>
#include <QQmlComponent>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// The application window, loaded in this process offscreen, every page and
// dialog of it compiled with the modules they import, and the real palimo
// binary started under a private Xvfb display.
class TestAppSmoke : public QObject
{
    Q_OBJECT

    static QString howItEnded(const QProcess &process)
    {
        // After a crash, QProcess reports the signal's number as the exit code.
        if (process.exitStatus() == QProcess::CrashExit)
            return QStringLiteral("ended by signal %1").arg(process.exitCode());
        return QStringLiteral("exited with code %1").arg(process.exitCode());
    }

private slots:
    void mainWindowLoads()
    {
        MyApp::prepareApplication();
        AppUnderTest shell;
        QVERIFY(shell.load());
        QCOMPARE(shell.window()->title(), "Palimo");
        QCOMPARE(QQuickStyle::name(), "Material");
        QCOMPARE(shell.topPage(), "loginScreen");
    }

    // A QML module that is not installed fails here by name, not when a person
    // first opens the page or dialog that needs it.
    void everyPageAndDialogCompiles()
    {
        MyApp::prepareApplication();
        AppUnderTest shell;
        QVERIFY(shell.load());
        QQmlEngine &engine = shell.app->engine();
        QStringList files;
        QDirIterator qml(":/Palimo", { "*.qml" }, QDir::Files, QDirIterator::Subdirectories);
        while (qml.hasNext())
            files.append(qml.next());
        QVERIFY2(files.size() > 40, qPrintable(files.join(", ")));
        for (const QString &file : files) {
            QQmlComponent component(&engine, QUrl("qrc" + file));
            QVERIFY2(!component.isError(), qPrintable(file + ": " + component.errorString()));
        }
        // The file picker's dialog, where no platform theme offers the desktop's own.
        QCOMPARE(FileDialogCheck::problem(engine), QString());

        // An engine that finds none of the installed modules cannot make it, and says why.
        QTemporaryDir nothing;
        QQmlEngine bare;
        bare.setImportPathList({ nothing.path() });
        QVERIFY(!FileDialogCheck::problem(bare).isEmpty());
    }

    void binaryShowsItsWindow()
    {
        const QString xvfb = QStandardPaths::findExecutable("Xvfb");
        const QString xwininfo = QStandardPaths::findExecutable("xwininfo");
        QVERIFY2(!xvfb.isEmpty() && !xwininfo.isEmpty(), "Xvfb and xwininfo are installed by scripts/setup");

        // By default an X server resets whenever its last client leaves, and
        // drops a client that connects meanwhile: the probes below come and go
        // while the app, slow to start on a loaded machine, may be connecting.
        QProcess display;
        display.start(xvfb, { "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset" });
        QVERIFY(display.waitForStarted());
        QVERIFY2(display.waitForReadyRead(30000), display.readAllStandardError().constData());
        const QString displayName = ":" + QString::fromLatin1(display.readLine().trimmed());

        QTemporaryDir home;
        QProcessEnvironment env = appProcessEnvironment(home.path());
        env.insert("DISPLAY", displayName);
        env.insert("QT_QPA_PLATFORM", "xcb");

        QProcess app;
        app.setProcessEnvironment(env);
        app.start(PALIMO_APP_BINARY, {});
        QVERIFY2(app.waitForStarted(), qPrintable(app.errorString()));

        bool seen = false;
        const QDeadlineTimer deadline(60000);
        while (!seen && !deadline.hasExpired() && app.state() == QProcess::Running) {
            QProcess probe;
            probe.setProcessEnvironment(env);
            probe.start(xwininfo, { "-root", "-tree" });
            probe.waitForFinished(10000);
            seen = probe.readAllStandardOutput().contains("\"Palimo\"");
            if (!seen)
                QTest::qWait(200); // between two looks of the loop that waits for the window
        }
        const QString ending = app.state() == QProcess::Running
            ? QStringLiteral("still running, window not seen in 60 s")
            : howItEnded(app);
        // A display server that ended under the app is the machine's fault, not the app's.
        const QString displayEnding
            = display.state() == QProcess::Running ? QStringLiteral("still running") : howItEnded(display);
        app.terminate();
        if (!app.waitForFinished(10000)) {
            app.kill();
            app.waitForFinished(5000);
        }
        display.terminate();
        display.waitForFinished(5000);
        QVERIFY2(seen,
            qPrintable(QStringLiteral("the app on %1: %2\n--- stderr ---\n%3\n--- stdout ---\n%4\n"
                                      "--- the display server: %5 ---\n%6")
                           .arg(displayName, ending, QString::fromLocal8Bit(app.readAllStandardError()),
                               QString::fromLocal8Bit(app.readAllStandardOutput()), displayEnding,
                               QString::fromLocal8Bit(display.readAllStandardError().right(4000)))));
    }
};

QTEST_MAIN(TestAppSmoke)
#include "tst_app_smoke.moc"
