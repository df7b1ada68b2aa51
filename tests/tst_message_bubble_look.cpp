/*
 * Checks, mostly by tables of records, how a message record is turned into the marks, cards and
 * texts of its bubble. The delivery state is not written into the tables but derived from the
 * record's "status" by stateOf(), so the rows also depend on how MessageRecord reads that field.
 * The functions under test are static and keep nothing between rows; what is shared is the locale
 * in the L10n singleton.
 */
#include "l10n/l10n.h"
#include "storage/message_record.h"
#include "widgets/message_bubble_look.h"

#include <QtTest>

using StatusMark = MessageBubbleLook::StatusMark;

namespace {
// The state the list model gives the bubble of this record.
DeliveryState::Value stateOf(const QVariantMap &record)
{
    // A record without "status" yields an invalid variant, which becomes JSON null. The rows
    // without a status rely on this being accepted.
    return MessageRecord::deliveryState(QJsonValue::fromVariant(record.value("status")));
}
} // namespace

// What a bubble shows of its record: status icons, transfer cards and their texts.
class TestMessageBubbleLook : public QObject
{
    Q_OBJECT

private slots:
    void statusIcon_data()
    {
        QTest::addColumn<QVariantMap>("record");
        QTest::addColumn<StatusMark>("mark");
        QTest::newRow("text sending") << QVariantMap { { "status", "sending" } } << StatusMark::NoMark;
        // Compare with the row above: "sending" alone shows nothing, while a temporary file in the
        // same state shows the spinner.
        QTest::newRow("temporary file sending") << QVariantMap { { "status", "sending" }, { "isTemporary", true },
            { "fileType", "image" } } << StatusMark::Spinner;
        QTest::newRow("uploading") << QVariantMap { { "status", "uploading" }, { "fileType", "image" } }
                                   << StatusMark::Spinner;
        QTest::newRow("failed") << QVariantMap { { "status", "failed" } } << StatusMark::Failed;
        QTest::newRow("read") << QVariantMap { { "status", "read" } } << StatusMark::Read;
        QTest::newRow("sent text") << QVariantMap { { "status", "sent" } } << StatusMark::SentDone;
        // For a sent file the progress still counts: 0.4 means the mark stays pending. Without any
        // progress, as in the next row, the file is taken as done.
        QTest::newRow("sent file, upload at 0.4") << QVariantMap { { "status", "sent" }, { "fileType", "video" },
            { "uploadProgress", 0.4 } } << StatusMark::SentPending;
        QTest::newRow("sent file, no progress")
            << QVariantMap { { "status", "sent" }, { "fileType", "video" } } << StatusMark::SentDone;
        QTest::newRow("cancelled") << QVariantMap { { "status", "cancelled" } } << StatusMark::Cancelled;
        QTest::newRow("no status") << QVariantMap {} << StatusMark::NoMark;
    }

    void statusIcon()
    {
        QFETCH(QVariantMap, record);
        QFETCH(StatusMark, mark);
        QCOMPARE(MessageBubbleLook::statusMark(stateOf(record), record), mark);
    }

    // The upload card needs both the uploading state and a progress value; either one alone shows
    // nothing. The download card looks at its progress alone: 0.0 already shows it, 1.0 or no
    // value hides it. Both can be visible at once, as in the last row.
    void cards_data()
    {
        QTest::addColumn<QVariantMap>("record");
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("download");
        QTest::newRow("status missing, upload 0.3") << QVariantMap { { "uploadProgress", 0.3 } } << false << false;
        QTest::newRow("uploading 0.3") << QVariantMap { { "status", "uploading" }, { "uploadProgress", 0.3 } } << true
                                       << false;
        QTest::newRow("uploading, no progress") << QVariantMap { { "status", "uploading" } } << false << false;
        QTest::newRow("download 1.0") << QVariantMap { { "downloadProgress", 1.0 } } << false << false;
        QTest::newRow("download 0.0") << QVariantMap { { "downloadProgress", 0.0 } } << false << true;
        QTest::newRow("both") << QVariantMap { { "status", "uploading" }, { "uploadProgress", 0.5 },
            { "downloadProgress", 0.2 } }
                              << true << true;
    }

    void cards()
    {
        QFETCH(QVariantMap, record);
        QFETCH(bool, upload);
        QFETCH(bool, download);
        QCOMPARE(MessageBubbleLook::showsUploadCard(stateOf(record), record), upload);
        QCOMPARE(MessageBubbleLook::showsDownloadCard(record), download);
    }

    void brandColour()
    {
        QVERIFY(MessageBubbleLook::onBrandColour({ { "isMe", true } }));
        // Own messages lose the brand colour when they carry an image.
        QVERIFY(!MessageBubbleLook::onBrandColour({ { "isMe", true }, { "fileType", "image" } }));
        QVERIFY(!MessageBubbleLook::onBrandColour({ { "isMe", false } }));
        // The flag has to be a real boolean. QVariant would convert the string "true" to true, so
        // a plain toBool() would fail here.
        QVERIFY(!MessageBubbleLook::onBrandColour({ { "isMe", "true" } }));
    }

    // Speeds are in KB/s and change to MB/s at 1024, so 1536 gives 1.5. Remaining time is cut
    // down, not rounded: 3599 s is 59m, and 3725 s is one hour and two minutes with the 5 s
    // dropped. From 3600 s on, the minutes are shown even when they are 0.
    void texts_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<double>("speed");
        // A variant, so that the remaining time can be absent; the separator and the time are then
        // left out.
        QTest::addColumn<QVariant>("eta");
        QTest::addColumn<QString>("text");
        // Without speed the whole text is empty, even though a remaining time is given.
        QTest::newRow("no speed, eta given") << "en" << 0.0 << QVariant(30) << "";
        QTest::newRow("512") << "en" << 512.0 << QVariant() << "512.0 KB/s";
        QTest::newRow("1024") << "en" << 1024.0 << QVariant() << "1.0 MB/s";
        QTest::newRow("1536, 59 s") << "en" << 1536.0 << QVariant(59) << "1.5 MB/s • 59s";
        QTest::newRow("60 s") << "en" << 10.0 << QVariant(60) << "10.0 KB/s • 1m";
        QTest::newRow("3599 s") << "en" << 10.0 << QVariant(3599) << "10.0 KB/s • 59m";
        QTest::newRow("3600 s") << "en" << 10.0 << QVariant(3600) << "10.0 KB/s • 1h 0m";
        QTest::newRow("3725 s, Chinese") << "zh" << 10.0 << QVariant(3725) << "10.0 KB/s • 1小时2分钟";
    }

    void texts()
    {
        QFETCH(QString, locale);
        QFETCH(double, speed);
        QFETCH(QVariant, eta);
        QFETCH(QString, text);
        L10n::instance().setLocale(AppLocale(locale));
        QCOMPARE(MessageBubbleLook::speedText(speed, eta), text);
        // The locale belongs to the whole process, so the Chinese row must not leave it behind for
        // later tests.
        L10n::instance().setLocale(AppLocale("en"));
    }

    void transferred()
    {
        // Cut down rather than rounded, so that 100 isn't shown before the transfer is complete:
        // 0.999 gives 99.
        QCOMPARE(MessageBubbleLook::percent(0.999), 99);
        // The expected word is taken from the current texts, so the check holds in whichever
        // language is set.
        QCOMPARE(MessageBubbleLook::badgeText(false, 0.999), L10n::instance().texts()->downloading() + " 99%");
        QCOMPARE(MessageBubbleLook::percent(0.0), 0);
        // With the total size unknown there is nothing to take a share of, and the text is empty.
        QCOMPARE(MessageBubbleLook::transferredText(QVariant(), 0.5), QString());
        // 5 * 1024 * 1024 bytes are 5.0 MB, and half of that is 2.5 MB.
        QCOMPARE(MessageBubbleLook::transferredText(5 * 1024 * 1024, 0.5), "2.5 MB / 5.0 MB");
        // Below 1024 the bytes are shown as a whole number; from there on the value has one
        // decimal, 1536 / 1024 being 1.5.
        QCOMPARE(MessageBubbleLook::formatBytes(1023), "1023 B");
        QCOMPARE(MessageBubbleLook::formatBytes(1536), "1.5 KB");
        QCOMPARE(MessageBubbleLook::formatBytes(1073741824), "1.0 GB");
    }
};

QTEST_MAIN(TestMessageBubbleLook)
#include "tst_message_bubble_look.moc"
