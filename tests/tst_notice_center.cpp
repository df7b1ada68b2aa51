/*
 * Checks the queue behind the notices: the first one shows at once, later ones wait, and the next
 * comes up when the current one runs out, is dismissed or has its action pressed. Durations are
 * given in real milliseconds and shrunk by a scale factor that is set for the whole class, so a
 * notice of 100'000 lasts one second here and the default one 40 ms.
 */
#include "config/delay_scale.h"
#include "theme/app_theme.h"
#include "widgets/notice_center.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

// One notice at a time, each for its own time, the default being 4 s.
class TestNoticeCenter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { DelayScale::setFactorForTesting(0.01); }
    void cleanupTestCase() { DelayScale::setFactorForTesting(1); }

    void showsForTheDefaultTime()
    {
        NoticeCenter notices;
        QElapsedTimer clock;
        clock.start();
        notices.showError("Saving failed");
        QVERIFY(notices.showing());
        QCOMPARE(notices.text(), "Saving failed");
        QCOMPARE(notices.color(), AppTheme::errorRed());
        QTRY_VERIFY_WITH_TIMEOUT(!notices.showing(), 1000);
        // 4 s scaled by 0.01.
        QVERIFY2(clock.elapsed() >= 38, qPrintable(QString::number(clock.elapsed())));
    }

    void laterNoticesWaitTheirTurn()
    {
        NoticeCenter notices;
        // Long enough not to run out during the checks that follow, so that dismiss() is what ends
        // it.
        notices.showSuccess("Joined", 100'000);
        notices.show("Plain");
        notices.show("Custom", QColor(0xFF9800), 1000);
        QCOMPARE(notices.text(), "Joined");
        QCOMPARE(notices.color(), AppTheme::successGreen());
        // The notice on show is not counted among the waiting ones.
        QCOMPARE(notices.pendingCount(), 2);

        notices.dismiss();
        QCOMPARE(notices.text(), "Plain");
        QCOMPARE(notices.color(), AppTheme::noticeGrey());
        // From here the timer alone moves the queue on: "Plain" has its default time, "Custom"
        // 1000 ms scaled to 10.
        QTRY_COMPARE_WITH_TIMEOUT(notices.text(), "Custom", 1000);
        QCOMPARE(notices.color(), QColor(0xFF9800));
        QTRY_VERIFY_WITH_TIMEOUT(!notices.showing(), 1000);
        QCOMPARE(notices.pendingCount(), 0);
    }

    // Pressed once, the action runs once and the notice goes; the next one
    // waiting has no action of its own. An action whose owner has gone does nothing.
    void actionsRunOnceWhileTheirOwnerLives()
    {
        NoticeCenter notices;
        int runs = 0;
        auto owner = std::make_unique<QObject>();
        // The action consists of a label, an owner and a callback. The owner's lifetime decides
        // whether the callback may still run.
        notices.show(
            "Upload failed", AppTheme::errorRed(), 100'000, QString(), { "Retry", owner.get(), [&runs] { ++runs; } });
        notices.show("Plain", QColor(), 100'000);
        QCOMPARE(notices.actionLabel(), "Retry");
        notices.triggerAction();
        QCOMPARE(runs, 1);
        QCOMPARE(notices.text(), "Plain");
        QCOMPARE(notices.actionLabel(), QString());
        // Without an action the call does nothing at all, and "Plain" stays on show.
        notices.triggerAction();
        QCOMPARE(runs, 1);
        QCOMPARE(notices.text(), "Plain");

        notices.show("Download failed", AppTheme::errorRed(), 100'000, QString(),
            { "Retry manually", owner.get(), [&runs] { ++runs; } });
        notices.dismiss();
        QCOMPARE(notices.actionLabel(), "Retry manually");
        // The owner goes while its notice is showing. Pressing the action must then skip the
        // callback, so runs stays at 1, but it still closes the notice.
        owner.reset();
        notices.triggerAction();
        QCOMPARE(runs, 1);
        QVERIFY(!notices.showing());
    }
};

QTEST_GUILESS_MAIN(TestNoticeCenter)
#include "tst_notice_center.moc"
