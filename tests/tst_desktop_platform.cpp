/*
 * Checks how application and window states combine into one lifecycle state, what the observer
 * logs as a real window changes, and how the desktop share channel replies. The mapping is tested
 * as a pure table first; the observer test then drives a window through minimise, restore and quit
 * and reads the captured console lines. The share test runs each coroutine to its end before
 * looking at the reply.
 */
#include "platform/app_lifecycle.h"
#include "platform/share_channel.h"
#include "support/console_capture.h"

#include <QCoroTask>
#include <QGuiApplication>
#include <QWindow>
#include <QtTest>

// Makes the enum usable as a column type in the data table.
Q_DECLARE_METATYPE(AppLifecycleState)

// The lifecycle log lines as Qt's states map onto them, and the desktop's
// share channel.
class TestDesktopPlatform : public QObject
{
    Q_OBJECT

private slots:
    // Either side can lower the state: an active application with a hidden window is paused, and
    // so is a hidden application with a normal window.
    void lifecycleState_data()
    {
        QTest::addColumn<Qt::ApplicationState>("application");
        QTest::addColumn<QWindow::Visibility>("window");
        QTest::addColumn<AppLifecycleState>("state");

        QTest::newRow("active") << Qt::ApplicationActive << QWindow::Windowed << AppLifecycleState::resumed;
        QTest::newRow("active, full screen")
            << Qt::ApplicationActive << QWindow::FullScreen << AppLifecycleState::resumed;
        QTest::newRow("focus elsewhere") << Qt::ApplicationInactive << QWindow::Maximized
                                         << AppLifecycleState::inactive;
        QTest::newRow("minimized") << Qt::ApplicationInactive << QWindow::Minimized << AppLifecycleState::paused;
        QTest::newRow("window hidden") << Qt::ApplicationActive << QWindow::Hidden << AppLifecycleState::paused;
        QTest::newRow("application hidden") << Qt::ApplicationHidden << QWindow::Windowed << AppLifecycleState::paused;
        QTest::newRow("suspended") << Qt::ApplicationSuspended << QWindow::Minimized << AppLifecycleState::paused;
    }

    void lifecycleState()
    {
        QFETCH(Qt::ApplicationState, application);
        QFETCH(QWindow::Visibility, window);
        QFETCH(AppLifecycleState, state);
        QCOMPARE(AppLifecycleObserver::stateFor(application, window), state);
    }

    void logsEachChangeOnce()
    {
        ConsoleCapture console;
        QWindow window;
        window.show();
        // The window has to be on screen before it is watched, so that minimising is a real
        // change.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        AppLifecycleObserver observer;
        observer.watch(&window);

        window.showMinimized();
        // Window state changes arrive through the event loop, so the check polls.
        QTRY_COMPARE(observer.state(), AppLifecycleState::paused);
        window.showNormal();
        // Whether focus comes back depends on the platform, so the expected state is computed from
        // the live application state.
        QTRY_COMPARE(
            observer.state(), AppLifecycleObserver::stateFor(QGuiApplication::applicationState(), QWindow::Windowed));
        // Invoking the signal by name notifies its listeners without ending the test's own event
        // loop.
        QMetaObject::invokeMethod(qApp, "aboutToQuit"); // what quitting the event loop emits
        window.hide(); // nothing after the end

        // Minimising walks down the ladder one state at a time; the end comes once.
        QCOMPARE(console.lines.mid(0, 3), (QStringList{"📱 应用失去焦点", "📱 应用已隐藏", "📱 应用进入后台"}));
        // A hidden window would otherwise map to paused; this line staying last shows that the
        // detached state is final.
        QCOMPARE(console.lines.constLast(), "📱 应用即将终止");
        QCOMPARE(console.lines.count("📱 应用即将终止"), 1);
        QCOMPARE(observer.state(), AppLifecycleState::detached);
    }

    void desktopIsNeverStartedByAShare()
    {
        ShareChannel &channel = ShareChannel::instance();
        const ShareChannel::Reply intent = QCoro::waitFor(channel.invokeMethod("isShareIntent"));
        QVERIFY(!intent.failed());
        QCOMPARE(intent.value, QVariant(false));

        // Having nothing shared is a successful reply with a null value, unlike the unknown method
        // below, which fails with an error naming the channel.
        const ShareChannel::Reply data = QCoro::waitFor(channel.invokeMethod("getSharedData"));
        QVERIFY(!data.failed());
        QVERIFY(data.value.isNull());

        const ShareChannel::Reply unknown = QCoro::waitFor(channel.invokeMethod("openCamera"));
        QVERIFY(unknown.failed());
        QVERIFY(unknown.error.contains("com.palimo.app/share"));
    }
};

QTEST_MAIN(TestDesktopPlatform)
#include "tst_desktop_platform.moc"
