#include "platform/share_channel.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QtTest>

// The desktop's side of the share channel: never started by a share.
class TestShareChannel : public QObject
{
    Q_OBJECT

private slots:
    void desktopIsNeverStartedByAShare()
    {
        ShareChannel &channel = ShareChannel::instance();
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
};

QTEST_GUILESS_MAIN(TestShareChannel)
#include "tst_share_channel.moc"
