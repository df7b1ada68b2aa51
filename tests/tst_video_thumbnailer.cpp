#include "config/delay_scale.h"
#include "widgets/video_thumbnail_item.h"
#include "widgets/video_thumbnailer.h"

#include "support/video_clips.h"

#include <QCoroTask>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Far above the real limit, so a busy machine does not fail a decode (one
// takes a few seconds there at most), yet small enough that the three rounds
// of twoAtOnce stay well inside the test's 300 s: a decode that gets no frame
// then fails with its clip's name instead of the whole test timing out.
constexpr std::chrono::milliseconds kGenerousLimit { 40000 };

// A name that a shell would take apart: blanks, quotes, "$" and ";".

const QString kAwkwardName = QStringLiteral("clip 'one' \"two\" $HOME; rm -rf x.avi");

QImage waitFor(QCoro::Task<QImage> task)
{
    return QCoro::waitFor(std::move(task));
}
} // namespace

// Thumbnails of video files made with Qt Multimedia from a small clip that
// ffmpeg writes at test time.
class TestVideoThumbnailer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_clip;

    // A one-second Motion-JPEG clip, which every media backend here can decode.
    bool makeClip(const QString &path, const QString &colour)
    {
        QProcess ffmpeg;
        ffmpeg.start(QStandardPaths::findExecutable("ffmpeg"),
            { "-v", "error", "-f", "lavfi", "-i", "color=c=" + colour + ":size=160x120:rate=10", "-t", "1", "-c:v",
                "mjpeg", "-y", path });
        return ffmpeg.waitForFinished(60000) && ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0;
    }

private slots:
    void initTestCase()
    {
        if (!VideoClips::haveFfmpeg())
            QSKIP("ffmpeg is not installed (scripts/setup installs it); no video fixture");
        m_clip = m_dir.filePath(kAwkwardName);
        QVERIFY(makeClip(m_clip, "red"));
        VideoThumbnailer probe(2, kGenerousLimit);
        if (waitFor(probe.thumbnail(m_clip)).isNull())
            QSKIP("no media backend of this machine decodes the Motion-JPEG fixture");
    }

    // The first frame of the clip, red, with the clip's aspect within 400 × 300.
    void firstFrame()
    {
        VideoThumbnailer thumbnailer(2, kGenerousLimit);
        const QImage image = waitFor(thumbnailer.thumbnail(m_clip));
        QVERIFY(!image.isNull());
        QCOMPARE(image.size(), QSize(400, 300));
        const QColor centre = image.pixelColor(200, 150);
        QVERIFY2(centre.red() > 200 && centre.green() < 60 && centre.blue() < 60, qPrintable(centre.name()));
    }

    // The common H.264 video with AAC sound in MP4, as phones and cameras write it.
    void h264Mp4()
    {
        const QString clip = m_dir.filePath("camera clip.mp4");
        QVERIFY(VideoClips::makeH264Clip(clip, "blue", 1));
        VideoThumbnailer thumbnailer(2, kGenerousLimit);
        const QImage image = waitFor(thumbnailer.thumbnail(clip));
        QVERIFY2(!image.isNull(), "no H.264 decoder: scripts/setup installs GStreamer's");
        QCOMPARE(image.size(), QSize(400, 300));
        const QColor centre = image.pixelColor(200, 150);
        QVERIFY2(centre.blue() > 200 && centre.red() < 60 && centre.green() < 60, qPrintable(centre.name()));
    }

    // Made once per path and modification time.
    void cachedUntilTheFileChanges()
    {
        VideoThumbnailer thumbnailer(2, kGenerousLimit);
        QVERIFY(!waitFor(thumbnailer.thumbnail(m_clip)).isNull());
        QVERIFY(!waitFor(thumbnailer.thumbnail(m_clip)).isNull());
        QCOMPARE(thumbnailer.decodes(), 1);

        const QString copy = m_dir.filePath("changing.avi");
        QVERIFY(QFile::copy(m_clip, copy));
        QVERIFY(!waitFor(thumbnailer.thumbnail(copy)).isNull());
        QFile file(copy);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
        file.close();
        QVERIFY(!waitFor(thumbnailer.thumbnail(copy)).isNull());
        QCOMPARE(thumbnailer.decodes(), 3);
    }

    // Many tiles at once: at most two decode together, and each gets its own picture.
    void twoAtOnce()
    {
        VideoThumbnailer thumbnailer(2, kGenerousLimit);
        const QStringList colours { "blue", "lime", "yellow", "white", "red" };
        QList<QString> paths;
        for (const QString &colour : colours) {
            paths.append(m_dir.filePath(colour + ".avi"));
            QVERIFY(makeClip(paths.last(), colour));
        }
        std::vector<QCoro::Task<QImage>> tasks;
        for (const QString &path : paths)
            tasks.push_back(thumbnailer.thumbnail(path));
        // The same file asked for twice while it is being made is decoded once.
        tasks.push_back(thumbnailer.thumbnail(paths.first()));
        QList<QImage> images;
        for (QCoro::Task<QImage> &task : tasks)
            images.append(waitFor(std::move(task)));
        QCOMPARE(thumbnailer.peakRunning(), 2);
        QCOMPARE(thumbnailer.decodes(), colours.size());
        for (qsizetype i = 0; i < images.size(); ++i)
            QVERIFY2(!images.at(i).isNull(), qPrintable("no frame of " + paths.at(i % paths.size())));
        QCOMPARE(images.at(0).pixelColor(200, 150).blue() > 200, true);
        QCOMPARE(images.at(1).pixelColor(200, 150).green() > 200, true);
    }

    void noPicture_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("no path") << "" << QByteArray();
        QTest::newRow("missing") << "missing.avi" << QByteArray();
        QTest::newRow("empty") << "empty.avi" << QByteArray("");
        QTest::newRow("not a video") << "text.avi" << QByteArray("this is not a video\n").repeated(50);
    }

    void noPicture()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, bytes);
        QString path;
        if (!file.isEmpty()) {
            path = m_dir.filePath(file);
            if (!bytes.isNull()) {
                QFile out(path);
                QVERIFY(out.open(QIODevice::WriteOnly));
                out.write(bytes);
            }
        }
        VideoThumbnailer thumbnailer(2, kGenerousLimit);
        QVERIFY(waitFor(thumbnailer.thumbnail(path)).isNull());
        QCOMPARE(thumbnailer.decodes(), bytes.isEmpty() ? 0 : 1);
    }

    // The tile's item: loading, then the picture or the error look.
    void tileStatus_data()
    {
        QTest::addColumn<bool>("withFile");
        QTest::addColumn<QString>("fileUrl");
        QTest::addColumn<int>("status");
        QTest::newRow("video on disk") << true << "/api/files/v" << int(VideoThumbnail::Status::Ready);
        QTest::newRow("only a URL") << false << "/api/files/v" << int(VideoThumbnail::Status::Error);
        QTest::newRow("nothing") << false << "" << int(VideoThumbnail::Status::Error);
    }

    void tileStatus()
    {
        QFETCH(bool, withFile);
        QFETCH(QString, fileUrl);
        QFETCH(int, status);
        VideoThumbnailer thumbnailer(2, kGenerousLimit);
        VideoThumbnail::setWindowThumbnailer(&thumbnailer);
        const auto restore = qScopeGuard([] { VideoThumbnail::setWindowThumbnailer(nullptr); });
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData("import Palimo\nVideoThumbnail { width: 200; height: 150 }", QUrl());
        std::unique_ptr<QObject> tile(component.createWithInitialProperties(
            { { "filePath", withFile ? m_clip : QString() }, { "fileUrl", fileUrl } }));
        QVERIFY2(tile, qPrintable(component.errorString()));
        QTRY_COMPARE_WITH_TIMEOUT(tile->property("status").toInt(), status, 30000);
    }
};

QTEST_MAIN(TestVideoThumbnailer)
#include "tst_video_thumbnailer.moc"
