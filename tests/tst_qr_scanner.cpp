#include "screens/join_group_state.h"
#include "screens/qr_scan_state.h"
#include "support/barcode_images.h"
#include "support/image_frame_source.h"
#include "widgets/qr_decoder.h"
#include "widgets/qr_scanner.h"

#include <QCameraDevice>
#include <QCoroTimer>
#include <QMediaDevices>
#include <QtTest>

// The scanner reads codes from the frames of its source: QR codes written by
// ZXing go in through a stand-in for the camera and come out as captures, and
// the join pages take from the captures what their rules accept.
class TestQrScanner : public QObject
{
    Q_OBJECT

    static constexpr int kWaitMs = 20000;

    // A scanner on an image source, started; time stands still until moved.
    struct Rig
    {
        QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
        ImageFrameSource source;
        QrScanner scanner { [this] { return now; } };
        QSignalSpy captures { &scanner, &QrScanner::detected };

        explicit Rig(
            QrScanner::Formats formats = QrScanner::AllFormats, QrScanner::DetectionSpeed speed = QrScanner::Normal)
        {
            scanner.setFormats(formats);
            scanner.setDetectionSpeed(speed);
            scanner.setSource(&source);
            scanner.start();
        }
        bool waitReady()
        {
            return QTest::qWaitFor([this] { return scanner.ready(); }, kWaitMs);
        }
        // Shows the picture and waits for the capture count to reach `count`.
        bool showAndWait(const QImage &image, qsizetype count)
        {
            return source.show(image) && QTest::qWaitFor([&] { return captures.size() >= count; }, kWaitMs);
        }
        QStringList capture(qsizetype index) const { return captures.at(index).at(0).toStringList(); }
    };

    // A join that records its codes and answers `result` once released.
    struct RecordedJoin
    {
        QStringList codes;
        bool result = true;
        GroupJoin join()
        {
            return { [this](QString code) -> QCoro::Task<bool> {
                        codes.append(code);
                        co_return result;
                    },
                [] { return QString(); } };
        }
    };

private slots:
    void decodesFramesInEitherPixelLayout_data()
    {
        QTest::addColumn<bool>("grayscale");
        QTest::newRow("RGBA, packed") << false;
        QTest::newRow("Y8, the luminance plane") << true;
    }
    void decodesFramesInEitherPixelLayout()
    {
        QFETCH(bool, grayscale);
        const QString text = QStringLiteral("{\"type\":\"palimo_group_join\",\"joinCode\":\"ABCD1234\"}");
        const QVideoFrame frame = ImageFrameSource::frameOf(BarcodeImages::qrCode(text), grayscale);
        QVERIFY(frame.isValid());
        QCOMPARE(QrDecoder::decode(frame, QrDecoder::Formats::QrOnly), QStringList { text });
    }

    void aQrCodeReachesTheCapture()
    {
        Rig rig;
        QVERIFY(rig.waitReady());
        QVERIFY(rig.showAndWait(BarcodeImages::qrCode("ABCD1234"), 1));
        QCOMPARE(rig.capture(0), QStringList { "ABCD1234" });
    }

    void qrOnlyPassesOverOtherFormats()
    {
        Rig qrOnly(QrScanner::QrCodeOnly);
        QVERIFY(qrOnly.waitReady());
        QVERIFY(qrOnly.source.show(BarcodeImages::code128("LINEAR42")));
        QVERIFY(qrOnly.showAndWait(BarcodeImages::qrCode("QRCODE42"), 1));
        QCOMPARE(qrOnly.captures.size(), 1);
        QCOMPARE(qrOnly.capture(0), QStringList { "QRCODE42" });

        Rig all;
        QVERIFY(all.waitReady());
        QVERIFY(all.showAndWait(BarcodeImages::code128("LINEAR42"), 1));
        QCOMPARE(all.capture(0), QStringList { "LINEAR42" });
    }

    void noDuplicatesReportsEachCodeOnce()
    {
        Rig rig(QrScanner::QrCodeOnly, QrScanner::NoDuplicates);
        QVERIFY(rig.waitReady());
        const QImage first = BarcodeImages::qrCode("FIRST123");
        QVERIFY(rig.showAndWait(first, 1));
        rig.now = rig.now.addSecs(60);
        QVERIFY(rig.source.show(first));
        QVERIFY(rig.showAndWait(BarcodeImages::qrCode("SECOND12"), 2));
        QCOMPARE(rig.captures.size(), 2);
        QCOMPARE(rig.capture(1), QStringList { "SECOND12" });
    }

    void normalSpeedReportsACodeAgainAfter250ms()
    {
        Rig rig;
        QVERIFY(rig.waitReady());
        const QImage code = BarcodeImages::qrCode("REPEAT12");
        QVERIFY(rig.showAndWait(code, 1));
        rig.now = rig.now.addMSecs(249);
        QVERIFY(rig.source.show(code)); // too soon: not reported
        QVERIFY(rig.showAndWait(BarcodeImages::qrCode("MARKER12"), 2));
        rig.now = rig.now.addMSecs(1);
        QVERIFY(rig.showAndWait(code, 3));
        QCOMPARE(rig.captures.size(), 3);
        QCOMPARE(rig.capture(1), QStringList { "MARKER12" });
        QCOMPARE(rig.capture(2), QStringList { "REPEAT12" });
    }

    void withoutACameraTheScannerFailsLater()
    {
        if (!QMediaDevices::videoInputs().isEmpty())
            QSKIP("this machine has a camera");
        QrScanner scanner;
        QSignalSpy failures(&scanner, &QrScanner::failed);
        scanner.start();
        QCOMPARE(failures.size(), 0); // reported from the event loop, never within start()
        QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 1, kWaitMs);
        QVERIFY(!scanner.running());
        QVERIFY(!scanner.errorText().isEmpty());
        QCOMPARE(scanner.torchState(), QrScanner::TorchUnavailable);
    }

    void theTorchIsThereOnlyWhereTheSourceHasOne()
    {
        Rig rig;
        QVERIFY(rig.waitReady());
        QCOMPARE(rig.scanner.torchState(), QrScanner::TorchUnavailable);
        rig.scanner.toggleTorch();
        QVERIFY(!rig.source.torchOn());

        Rig lit;
        lit.source.hasTorch = true;
        QVERIFY(lit.waitReady());
        QCOMPARE(lit.scanner.torchState(), QrScanner::TorchOff);
        lit.scanner.toggleTorch();
        QCOMPARE(lit.scanner.torchState(), QrScanner::TorchOn);
        lit.scanner.toggleTorch();
        QCOMPARE(lit.scanner.torchState(), QrScanner::TorchOff);
        lit.scanner.stop();
        QCOMPARE(lit.scanner.torchState(), QrScanner::TorchUnavailable);
    }

    void aSourceThatFailsStopsTheScanner()
    {
        Rig rig;
        QVERIFY(rig.waitReady());
        QSignalSpy failures(&rig.scanner, &QrScanner::failed);
        rig.source.fail("device unplugged");
        QCOMPARE(failures.size(), 1);
        QCOMPARE(failures.at(0).at(0).toString(), "device unplugged");
        QVERIFY(!rig.scanner.running());
    }

    // Scanned pictures through each page's rule. The join page hands any
    // text on unchanged; the scan page joins only with a join payload of an
    // 8-character code or a bare 8-character text. A known code shown after
    // each picture proves the picture was read.
    void eachPageTakesWhatItsRuleAccepts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("scanPageCode"); // empty: ignored

        QTest::newRow("join payload") << "{\"type\":\"palimo_group_join\",\"joinCode\":\"ABCD1234\",\"groupId\":\"g1\"}"
                                      << "ABCD1234";
        QTest::newRow("payload of another type") << "{\"type\":\"wifi\",\"joinCode\":\"ABCD1234\"}"
                                                 << "";
        QTest::newRow("URL") << "https://palimo.app/join/ABCD1234"
                             << "";
        QTest::newRow("8-character code") << "abcd1234"
                                          << "abcd1234";
    }
    void eachPageTakesWhatItsRuleAccepts()
    {
        QFETCH(QString, text);
        QFETCH(QString, scanPageCode);
        const QString marker = "MARK5678";

        RecordedJoin joinPageJoins;
        JoinGroupState joinPage;
        joinPage.setGroupJoin(joinPageJoins.join());
        joinPage.switchMode();
        Rig joinScanner(QrScanner::QrCodeOnly, QrScanner::NoDuplicates);
        connect(&joinScanner.scanner, &QrScanner::detected, &joinPage, &JoinGroupState::codesDetected);
        QVERIFY(joinScanner.waitReady());
        joinPage.scannerStarted();
        joinPageJoins.result = false; // stays open for the next code
        QVERIFY(joinScanner.showAndWait(BarcodeImages::qrCode(text), 1));
        QTRY_VERIFY_WITH_TIMEOUT(!joinPage.joining(), kWaitMs);
        QCOMPARE(joinPageJoins.codes, QStringList { text });

        RecordedJoin scanPageJoins;
        QrScanState scanPage;
        scanPage.setGroupJoin(scanPageJoins.join());
        Rig pageScanner;
        connect(&pageScanner.scanner, &QrScanner::detected, &scanPage, &QrScanState::codesDetected);
        QVERIFY(pageScanner.waitReady());
        QVERIFY(pageScanner.source.show(BarcodeImages::qrCode(text)));
        QVERIFY(pageScanner.showAndWait(BarcodeImages::qrCode(marker), 2));
        // The page would close after its join; this state stays and takes the marker too.
        QStringList expected { marker };
        if (!scanPageCode.isEmpty())
            expected.prepend(scanPageCode);
        QTRY_VERIFY_WITH_TIMEOUT(!scanPage.joining(), kWaitMs);
        QCOMPARE(scanPageJoins.codes, expected);
    }

    // A picture that stays in front of the camera while the join runs: the
    // join page reads the code once, the scan page again after 250 ms, and
    // neither sends a second join while the first runs.
    void aCodeInFrontOfTheCameraDuringAJoinSendsNothingMore()
    {
        QStringList sent;
        bool released = false;
        GroupJoin heldJoin { [&](QString code) -> QCoro::Task<bool> {
                                sent.append(code);
                                while (!released)
                                    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
                                co_return true;
                            },
            [] { return QString(); } };
        const QImage code = BarcodeImages::qrCode("HOLD1234");

        QrScanState scanPage;
        scanPage.setGroupJoin(heldJoin);
        Rig rig;
        connect(&rig.scanner, &QrScanner::detected, &scanPage, &QrScanState::codesDetected);
        QVERIFY(rig.waitReady());
        QVERIFY(rig.showAndWait(code, 1));
        QVERIFY(scanPage.joining());
        rig.now = rig.now.addMSecs(300);
        QVERIFY(rig.showAndWait(code, 2)); // reported again, ignored by the page
        QCOMPARE(sent, QStringList { "HOLD1234" });
        released = true;
        QTRY_VERIFY_WITH_TIMEOUT(!scanPage.joining(), kWaitMs);
        QCOMPARE(sent, QStringList { "HOLD1234" });
    }
};

QTEST_GUILESS_MAIN(TestQrScanner)
#include "tst_qr_scanner.moc"
