#include <QDeadlineTimer>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// The application window, loaded in this process offscreen, and the real
// palimo binary started under a private Xvfb display.
class TestAppSmoke : public QObject
{
    Q_OBJECT

private slots:
    void mainWindowLoads()
    {
        QQuickStyle::setStyle("Material");
        QQmlApplicationEngine engine;
        engine.load(QUrl("qrc:/Palimo/Main.qml"));
        QCOMPARE(engine.rootObjects().size(), 1);
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        QVERIFY(window);
        QCOMPARE(window->title(), "Palimo");
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(window->findChild<QObject *>("placeholderPage"));
    }

    void binaryShowsItsWindow()
    {
        const QString xvfb = QStandardPaths::findExecutable("Xvfb");
        const QString xwininfo = QStandardPaths::findExecutable("xwininfo");
        QVERIFY2(!xvfb.isEmpty() && !xwininfo.isEmpty(), "Xvfb and xwininfo are installed by scripts/setup");

        QProcess display;
        display.start(xvfb, { "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp" });
        QVERIFY(display.waitForStarted());
        QVERIFY(display.waitForReadyRead(10000));
        const QString displayName = ":" + QString::fromLatin1(display.readLine().trimmed());

        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", displayName);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("XDG_CACHE_HOME", home.filePath("cache"));
        env.insert("XDG_RUNTIME_DIR", home.path());

        QProcess app;
        app.setProcessEnvironment(env);
        app.start(PALIMO_APP_BINARY, {});
        QVERIFY(app.waitForStarted());

        bool seen = false;
        const QDeadlineTimer deadline(30000);
        while (!seen && !deadline.hasExpired() && app.state() == QProcess::Running) {
            QProcess probe;
            probe.setProcessEnvironment(env);
            probe.start(xwininfo, { "-root", "-tree" });
            probe.waitForFinished(5000);
            seen = probe.readAllStandardOutput().contains("\"Palimo\"");
            if (!seen)
                QTest::qWait(200);
        }
        const QByteArray appErrors = app.state() == QProcess::Running ? QByteArray() : app.readAllStandardError();
        app.terminate();
        app.waitForFinished(5000);
        display.terminate();
        display.waitForFinished(5000);
        QVERIFY2(seen, appErrors.constData());
    }
};

QTEST_MAIN(TestAppSmoke)
#include "tst_app_smoke.moc"
