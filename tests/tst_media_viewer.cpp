/*
 * Drives the viewer state, the gallery saver and the diagnostics structs directly, without a
 * window, and compares the texts and paths they give. Actions enter the viewer through trigger()
 * with a name and a page index; outcomes come back as noticeRequested signals, which a QSignalSpy
 * collects, or as entries in the fakes. The temporary folder and both fakes are shared by the
 * slots and not reset between them, so a slot that counts entries depends on what ran before it.
 * The gated doubles let a test choose the moment at which an action ends.
 */
#include "conversation/conversation_diagnostics.h"
#include "l10n/l10n.h"
#include "platform/gallery_saver.h"
#include "screens/media_viewer_state.h"
#include "support/await_task.h"
#include "support/fake_file_launcher.h"
#include "support/fake_share_sheet.h"
#include "support/file_contents.h"
#include "utils/console.h"

#include <QCoroSignal>
#include <QDir>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Holds the calls of the two fakes below until the test releases them.
class Gate final : public QObject
{
    Q_OBJECT

signals:
    // Resumes the calls waiting at the time of the emission. A signal is not remembered, so a call
    // made afterwards needs an emission of its own.
    void released();
};

// A share sheet and a gallery whose calls fail once the gate opens.
class HeldShareSheet final : public ShareSheet
{
public:
    // Keeps a reference, so the gate has to outlive this object and any call still suspended on
    // it.
    explicit HeldShareSheet(Gate &gate)
        : m_gate(gate)
    { }
    QCoro::Task<std::optional<FailureText>> share(ShareRequest) override
    {
        // Suspends here, which hands control back to the test while the share is still pending.
        co_await qCoro(&m_gate, &Gate::released);
        co_return FailureText::asIs(QStringLiteral("no sheet"));
    }

private:
    Gate &m_gate;
};

class HeldGallery final : public GallerySaver
{
public:
    explicit HeldGallery(Gate &gate)
        : m_gate(gate)
    { }
    // Granted without waiting on the gate, so one release is enough to end a save even when access
    // is asked for first.
    QCoro::Task<bool> requestAccess() override { co_return true; }
    QCoro::Task<GallerySaveResult> saveAsPicture(QString) override
    {
        co_await qCoro(&m_gate, &Gate::released);
        // Leaves the path empty and sets the error; its text returns in the notice "Save to
        // gallery failed: no gallery".
        co_return GallerySaveResult { {}, FailureText::asIs(QStringLiteral("no gallery")) };
    }

private:
    Gate &m_gate;
};
} // namespace

// The media viewer's pages, bars and actions, the gallery copy into the XDG
// Pictures folder, and the diagnostics dialogs' figures.
class TestMediaViewer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // pagesAndEnds expects this to be empty at first and to hold one entry after its share, so a
    // slot placed before it must not share through it.
    FakeShareSheet m_sheet;
    FakeFileLauncher m_launcher;

    // The leading :: is required, because this member hides the free function of the same name.
    // The six bytes written are read back in the gallery copy test.
    QString writeFile(const QString &name) { return ::writeFile(m_dir.filePath(name), "pixels"); }

private slots:
    void initTestCase()
    {
        // Swallows console output for the whole run. The sink is static state, hence the reset in
        // cleanupTestCase.
        Console::setSink([](const QString &) {});
    }
    void cleanupTestCase() { Console::setSink({}); }

    // A path that exists wins over one that does not, whichever key holds it. If neither exists,
    // localFilePath is still returned rather than an empty string, and an empty record gives an
    // empty path.
    void pathPrecedence()
    {
        const QString existing = writeFile("there.png");
        const QString gone = m_dir.filePath("gone.png");
        QCOMPARE(MediaViewerState::mediaFilePath({ { "localFilePath", gone }, { "filePath", existing } }), existing);
        QCOMPARE(MediaViewerState::mediaFilePath({ { "localFilePath", existing }, { "filePath", gone } }), existing);
        QCOMPARE(
            MediaViewerState::mediaFilePath({ { "localFilePath", gone }, { "filePath", m_dir.filePath("x") } }), gone);
        QCOMPARE(MediaViewerState::mediaFilePath({ { "filePath", gone } }), gone);
        QCOMPARE(MediaViewerState::mediaFilePath({}), QString());
    }

    void pagesAndEnds()
    {
        const QString image = writeFile("a.png");
        const QString video = writeFile("b.mp4");
        // Both folders are passed in, so saves stay inside the temporary directory and the user's
        // own folders are untouched.
        DesktopGallerySaver gallery(m_dir.filePath("pictures"), m_dir.filePath("videos"));
        MediaViewerState viewer(m_sheet, gallery, m_launcher);
        // The id matches a record, yet opening fails: without a single media record there is no
        // page to show.
        QVERIFY(!viewer.openOn({ QVariantMap { { "id", "t" }, { "text", "not media" } } }, "t"));
        // Four records give three pages, as the text record is skipped. Id "3" is at list index 3
        // but becomes page 2, hence the counter "3 / 3" and no next page.
        QVERIFY(viewer.openOn(
            { QVariantMap { { "id", "1" }, { "fileType", "image" }, { "fileName", "a.png" }, { "filePath", image } },
                QVariantMap { { "id", "t" }, { "text", "not media" } },
                QVariantMap { { "id", "2" }, { "fileType", "video" }, { "filePath", video } },
                QVariantMap { { "id", "3" }, { "fileType", "image" }, { "filePath", m_dir.filePath("no.png") } } },
            "3"));
        QCOMPARE(viewer.count(), 3);
        QCOMPARE(viewer.counterText(), "3 / 3");
        QVERIFY(!viewer.canGoNext());
        QVERIFY(viewer.canGoPrevious());
        QCOMPARE(viewer.page(2).value("kind").toString(), "error");
        QCOMPARE(viewer.page(2).value("errorText").toString(), "The image file does not exist");
        QCOMPARE(viewer.page(1).value("kind").toString(), "video");
        QCOMPARE(viewer.page(0).value("path").toString(), image);

        // Attached after opening, so the counts below start with the first action.
        QSignalSpy notices(&viewer, &MediaViewerState::noticeRequested);
        // Page 2 has no file on disk. Both actions are refused before they reach the sheet or the
        // gallery, and their notices are there at once, without running the event loop.
        viewer.trigger("share", 2);
        viewer.trigger("saveToGallery", 2);
        QCOMPARE(notices.size(), 2);
        QCOMPARE(notices.at(1).first().toString(), "File does not exist");
        QVERIFY(m_sheet.shared.isEmpty());

        // This record has no fileName, so the title falls back to "Media".
        viewer.setCurrentIndex(1);
        QCOMPARE(viewer.title(), "Media");
        viewer.setCurrentIndex(0);
        QCOMPARE(viewer.counterText(), "1 / 3");
        QCOMPARE(viewer.title(), "a.png");
        QVERIFY(!viewer.canGoPrevious());
        QVERIFY(viewer.canGoNext());

        viewer.trigger("share", 0);
        // The share may end later, so the check polls. The 20 seconds are an upper bound, not a
        // fixed wait.
        QTRY_COMPARE_WITH_TIMEOUT(m_sheet.shared.size(), 1, 20000);
        QCOMPARE(m_sheet.shared.first().files, QStringList { image });
        QCOMPARE(m_sheet.shared.first().subject, QString());
        viewer.trigger("saveToLocal", 0);
        QCOMPARE(notices.last().first().toString(), "Save feature not implemented");
        viewer.trigger("saveToGallery", 1);
        // The last notice is still the one about saving locally until the copy ends, so waiting
        // for the new text is a real wait. A video goes to the videos folder, not to pictures.
        QTRY_COMPARE_WITH_TIMEOUT(notices.last().first().toString(), QString("Saved to gallery"), 20000);
        QCOMPARE(QDir(m_dir.filePath("videos")).entryList(QDir::Files), QStringList { "b.mp4" });
        // A successful opening is silent; comparing the count before and after proves it.
        const qsizetype shownNotices = notices.size();
        viewer.openWithDefaultPlayer(1);
        QCOMPARE(m_launcher.opened, QStringList { video });
        QCOMPARE(notices.size(), shownNotices);
        // A desktop that opens nothing for the video says why.
        m_launcher.refusal = "xdg-open: no method available";
        viewer.openWithDefaultPlayer(1);
        QTRY_COMPARE_WITH_TIMEOUT(
            notices.last().first().toString(), QString("Cannot open file: xdg-open: no method available"), 20000);
        // The launcher is shared with later slots, which must not inherit the refusal.
        m_launcher.refusal.clear();

        QStringList rows;
        for (const QVariant &row : viewer.actionRows(0))
            rows.append(row.toMap().value("action").toString());
        QCOMPARE(rows, (QStringList { "saveToLocal", "share", "saveToGallery" }));

        // setMedia takes the start index itself. A record with neither id nor path still counts as
        // a page, and a lone page has no neighbour on either side.
        MediaViewerState single(m_sheet, gallery, m_launcher);
        single.setMedia({ QJsonObject { { "fileType", "image" } } }, 0);
        QVERIFY(!single.canGoNext());
        QVERIFY(!single.canGoPrevious());
        QCOMPARE(single.counterText(), "1 / 1");
    }

    // An action that ends after the viewer has closed, or after it has been
    // opened anew, shows nothing; one that ends while it shows tells its outcome.
    void noNoticeOnceClosed()
    {
        const QString image = writeFile("held.png");
        // Declared before the doubles and the viewer, so it is destroyed after them.
        Gate gate;
        HeldShareSheet sheet(gate);
        HeldGallery gallery(gate);
        MediaViewerState viewer(sheet, gallery, m_launcher);
        QSignalSpy notices(&viewer, &MediaViewerState::noticeRequested);
        const QVariantList records { QVariantMap { { "id", "1" }, { "fileType", "image" }, { "filePath", image } } };

        QVERIFY(viewer.openOn(records, "1"));
        // Both actions are now suspended on the same gate, and the viewer closes before either can
        // report.
        viewer.trigger("share", 0);
        viewer.trigger("saveToGallery", 0);
        viewer.closed();
        emit gate.released();
        // Gives queued continuations a turn, so that an unwanted notice would show up in the count
        // below.
        QCoreApplication::processEvents();

        // Reopens with the same records and id, so neither the page nor the open state tells the
        // old action from a new one. The share begun before closing must stay silent all the same.
        QVERIFY(viewer.openOn(records, "1"));
        viewer.trigger("share", 0);
        viewer.closed();
        QVERIFY(viewer.openOn(records, "1"));
        emit gate.released();
        QCoreApplication::processEvents();
        QCOMPARE(notices.size(), 0);

        // The counterpart: the same failing gallery does report while the viewer stays open, so
        // the silence above is not just a double that never answers.
        viewer.trigger("saveToGallery", 0);
        emit gate.released();
        QTRY_COMPARE_WITH_TIMEOUT(notices.size(), 1, 20000);
        QCOMPARE(notices.first().first().toString(), "Save to gallery failed: no gallery");
    }

    void galleryCopyLandsInTheXdgPicturesFolder()
    {
        // The XDG user directories name the test's own Pictures folder.
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        const QString pictures = m_dir.filePath("xdg-pictures");
        // The configuration folder may not exist yet, and opening a file does not create its
        // parent.
        QDir().mkpath(config);
        QFile dirs(QDir(config).filePath("user-dirs.dirs"));
        QVERIFY(dirs.open(QIODevice::WriteOnly));
        dirs.write("XDG_PICTURES_DIR=\"" + pictures.toUtf8() + "\"\n");
        // Flushes the buffered line to disk; the lookup that follows reads the file by its path.
        dirs.close();
        QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation), pictures);

        // Leading dots, the colon and the question mark are dropped from the copy's name, so
        // "..photo:1?.png" is saved as "photo1.png".
        const QString source = writeFile("..photo:1?.png");
        // Made without folders, so it uses the standard Pictures location, which has to be
        // redirected first.
        DesktopGallerySaver gallery;
        const GallerySaveResult first = awaitTask(gallery.saveAsPicture(source));
        QVERIFY2(first.ok(), qPrintable(first.ok() ? QString() : first.error->logText()));
        QCOMPARE(first.savedPath, QDir(pictures).filePath("photo1.png"));
        // Saving the same source again does not overwrite: the number goes before the extension,
        // giving "photo1 (2).png".
        const GallerySaveResult second = awaitTask(gallery.saveAsPicture(source));
        QCOMPARE(second.savedPath, QDir(pictures).filePath("photo1 (2).png"));
        QFile copy(second.savedPath);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), QByteArray("pixels"));
        QVERIFY(!awaitTask(gallery.saveAsPicture(m_dir.filePath("missing.png"))).ok());
        // Later lookups must not find a Pictures folder inside a temporary directory.
        QFile::remove(dirs.fileName());
    }

    // What follows the last slash or backslash is kept, then leading dots and control characters
    // go. For ".." nothing is left, so the name becomes "media".
    void safeNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("safe");
        QTest::newRow("plain") << "a.png"
                               << "a.png";
        QTest::newRow("folders") << "../../etc/passwd"
                                 << "passwd";
        QTest::newRow("backslashes") << "..\\x\\y.jpg"
                                     << "y.jpg";
        QTest::newRow("hidden") << "...rc"
                                << "rc";
        QTest::newRow("control characters") << QString("a\nb\t.png") << "ab.png";
        QTest::newRow("nothing left") << ".."
                                      << "media";
    }
    void safeNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, safe);
        QCOMPARE(DesktopGallerySaver::safeFileName(name), safe);
    }

    // The rows sit on the unit limits: 59 stays in seconds, 60 becomes one minute, 3600 one hour.
    // There is no step to days, so 25 hours stay hours, and English uses the plural for one as
    // well.
    void formatTime_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<int>("secondsAgo");
        QTest::addColumn<QString>("text");
        QTest::newRow("59 s") << "zh" << 59 << "59秒前";
        QTest::newRow("60 s") << "zh" << 60 << "1分钟前";
        QTest::newRow("59 min") << "zh" << 59 * 60 << "59分钟前";
        QTest::newRow("60 min") << "zh" << 3600 << "1小时前";
        QTest::newRow("25 h") << "zh" << 25 * 3600 << "25小时前";
        QTest::newRow("en 59 s") << "en" << 59 << "59 seconds ago";
        QTest::newRow("en 60 min") << "en" << 3600 << "1 hours ago";
        QTest::newRow("de 59 min") << "de" << 59 * 60 << "vor 59 Minuten";
    }
    void formatTime()
    {
        QFETCH(QString, locale);
        QFETCH(int, secondsAgo);
        QFETCH(QString, text);
        // A fixed time is passed as the present, so the result does not depend on the clock.
        const QDateTime now(QDate(2024, 3, 5), QTime(14, 7, 9));
        QVERIFY(L10n::instance().setLocale(AppLocale(locale)));
        const QString shown = formatTimeAgo(now.addSecs(-secondsAgo), now);
        // Set back before the comparison, because a failing QCOMPARE leaves the function at once
        // and the other slots expect English texts.
        L10n::instance().setLocale(AppLocale("en"));
        QCOMPARE(shown, text);
    }

    void downloadErrorDetails()
    {
        const QUrl root("http://127.0.0.1:9/");
        // With nothing known, the name, count and reason get default texts and the row for the
        // last retry is left out, hence three rows.
        const DownloadErrorDetails bare = DownloadErrorDetails::of({}, {}, {}, root);
        const QDateTime now(QDate(2024, 3, 5), QTime(14, 7, 9));
        QVariantList rows = bare.rows(now);
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows.at(0).toMap().value("value").toString(), "unknown_file");
        QCOMPARE(rows.at(1).toMap().value("value").toString(), "0/3");
        QCOMPARE(rows.at(2).toMap().value("value").toString(), "Unknown error");

        // Retries are looked up by absolute address: "/api/files/a" is completed with root to
        // match the key, which finds count 2 and a time 90 seconds back. Whole minutes are shown,
        // so 90 / 60 gives 1.
        const DownloadErrorDetails known = DownloadErrorDetails::of(
            { { "fileName", "a.pdf" }, { "fileUrl", "/api/files/a" }, { "failureReason", "超时" } },
            { { "http://127.0.0.1:9/api/files/a", 2 } }, { { "http://127.0.0.1:9/api/files/a", now.addSecs(-90) } },
            root);
        rows = known.rows(now);
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows.at(1).toMap().value("value").toString(), "2/3");
        QCOMPARE(rows.at(2).toMap().value("label").toString(), "Last retry");
        QCOMPARE(rows.at(2).toMap().value("value").toString(), "1 minutes ago");
        QCOMPARE(rows.at(3).toMap().value("value").toString(), "超时");
    }

    void storageInfoLines()
    {
        StorageInfo info;
        info.usage = { 1, 2, 3, 4, 10 };
        info.cacheStats = { 5, 4, 0, 1 };
        // Passing the formatter in keeps the expected sizes free of unit rounding.
        const auto bytes = [](qint64 n) { return QString::number(n) + " B"; };
        const QDateTime now(QDate(2024, 3, 5), QTime(14, 7, 9));
        // Without a last message the list ends at index 14 with the connection line. Once a time
        // is set, a line for it comes last; 179 seconds count as 2 whole minutes.
        StorageInfo::Counters counters { 7, 6, 3, true, std::nullopt };
        QStringList lines = info.lines(counters, now, bytes);
        QCOMPARE(lines.size(), 15);
        QCOMPARE(lines.at(1), "Chat data: 1 B");
        QCOMPARE(lines.at(5), "Total: 10 B");
        QCOMPARE(lines.at(11), "Processed message IDs: 7");
        QCOMPARE(lines.at(14), "WebSocket Connection: Connected");
        counters.lastMessageReceived = now.addSecs(-179);
        lines = info.lines(counters, now, bytes);
        QCOMPARE(lines.last(), "Last message received: 2 minutes ago");
    }
};

// Runs on a QCoreApplication, so coroutines get an event loop without a display. The .moc include
// is needed because classes with Q_OBJECT are defined in this source file.
QTEST_GUILESS_MAIN(TestMediaViewer)
#include "tst_media_viewer.moc"
