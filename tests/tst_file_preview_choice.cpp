/*
 * Feeds tables of sample states to the functions that decide how a file message looks and opens:
 * the preview kind, the image tile size, the download figures, the download texts and the action
 * on a tap. Each slot ending in _data fills a table, and Qt Test then runs the slot of the same
 * name once per row, fetching the cells by column name. Whether a file exists is answered by a
 * lambda passed to the decision, so the paths in the tables need no files behind them. Expected
 * previews start from a default choice and name only what differs.
 */
#include "l10n/app_localizations_delegate.h"
#include "l10n/generated/app_localizations.h"
#include "screens/file_preview_choice.h"

#include <QSet>
#include <QtTest>

// Test tables store their cells by meta type, so these types are declared to it before the first
// addColumn or QFETCH uses them. The macro has to stand at global scope, outside the anonymous
// namespace below.
Q_DECLARE_METATYPE(FilePreviewInputs)
Q_DECLARE_METATYPE(FilePreviewChoice)
Q_DECLARE_METATYPE(DownloadingFigures)
Q_DECLARE_METATYPE(FileOpenChoice)
Q_DECLARE_METATYPE(std::optional<std::chrono::milliseconds>)

namespace {
const QString kUrl = QStringLiteral("http://127.0.0.1:8900/api/files/f1");

// Fields the row does not name keep their defaults, so a row built from this alone also expects no
// path and no mark for the caller to act on.
FilePreviewChoice kindOnly(FilePreviewKind kind)
{
    FilePreviewChoice choice;
    choice.kind = kind;
    return choice;
}
FilePreviewChoice onDisk(const QString &path)
{
    FilePreviewChoice choice = kindOnly(FilePreviewKind::OnDisk);
    choice.path = path;
    return choice;
}
// Takes the choice by value, edits that copy and returns it, so a row can stay one expression. The
// change must take its argument by reference, or the edit is lost.
template<typename Change> FilePreviewChoice with(FilePreviewChoice choice, Change change)
{
    change(choice);
    return choice;
}
// The change runs after the URL is set, so a row could still replace it. Rows that need a message
// without a URL start from FilePreviewInputs {} instead.
template<typename Change> FilePreviewInputs received(Change change)
{
    FilePreviewInputs in;
    in.fileUrl = kUrl;
    change(in);
    return in;
}
} // namespace

// The preview a file message shows for each state of its record and download.
class TestFilePreviewChoice : public QObject
{
    Q_OBJECT

private slots:
    void choice_data()
    {
        // The cells of a row are streamed in the order the columns are added here, and the names
        // must match those fetched in choice(). "existing" lists the paths that count as present
        // on disk.
        QTest::addColumn<FilePreviewInputs>("inputs");
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<FilePreviewChoice>("expected");

        QTest::newRow("downloaded, at localFilePath") << received([](auto &in) {
            in.localFilePath = "/c/a.png";
            in.downloadCompleted = true;
        }) << QStringList { "/c/a.png" } << onDisk("/c/a.png");
        // Only the second path is in the existing list, so a completed download does not help when
        // its file is gone: the choice moves on to filePath.
        QTest::newRow("localFilePath gone, filePath there") << received([](auto &in) {
            in.localFilePath = "/c/a.png";
            in.downloadCompleted = true;
            in.filePath = "/s/a.png";
        }) << QStringList { "/s/a.png" } << onDisk("/s/a.png");
        // Unlike the rows above, downloadCompleted is not set although the file is there, so the
        // choice also asks for the record to be marked.
        QTest::newRow("sent file at filePath gets marked completed") << received([](auto &in) {
            in.filePath = "/s/a.png";
            in.isLocalSent = true;
        }) << QStringList { "/s/a.png" } << with(onDisk("/s/a.png"), [](auto &c) { c.markCompleted = true; });
        // A running download wins over a queue index: index 0 is set, yet no queue position is
        // expected.
        QTest::newRow("downloading") << received([](auto &in) {
            in.downloading = true;
            in.queueIndex = 0;
        }) << QStringList {} << kindOnly(FilePreviewKind::Downloading);
        // A file on disk wins over the downloading flag, and the choice asks for the outdated mark
        // to be ended.
        QTest::newRow("downloading, file already landed") << received([](auto &in) {
            in.downloading = true;
            in.localFilePath = "/c/a.png";
        }) << QStringList { "/c/a.png" } << with(onDisk("/c/a.png"), [](auto &c) { c.endDownloadingMark = true; });
        // The index counts from zero and the position shown from one, so index 2 becomes position
        // 3.
        QTest::newRow("queued third") << received([](auto &in) { in.queueIndex = 2; }) << QStringList {}
                                      << with(kindOnly(FilePreviewKind::Queued), [](auto &c) { c.queuePosition = 3; });
        // The downloading flag is ignored for a file this device sent. With the lookup ended as
        // Missing, nothing remains to show.
        QTest::newRow("own file is never shown as downloading") << received([](auto &in) {
            in.isLocalSent = true;
            in.downloading = true;
            in.lookup = CacheLookup::Missing;
        }) << QStringList {} << kindOnly(FilePreviewKind::NotFound);
        QTest::newRow("no url, no file") << FilePreviewInputs {} << QStringList {}
                                         << kindOnly(FilePreviewKind::NotFound);
        QTest::newRow("memo hit") << received([](auto &in) { in.memoPath = "/c/m.png"; }) << QStringList { "/c/m.png" }
                                  << onDisk("/c/m.png");
        // The remembered path is not in the existing list, so it is passed over. As no lookup has
        // been made yet, the choice asks for one and shows Loading meanwhile.
        QTest::newRow("memo stale, lookup starts")
            << received([](auto &in) { in.memoPath = "/c/m.png"; }) << QStringList {}
            << with(kindOnly(FilePreviewKind::Loading), [](auto &c) { c.startLookup = true; });
        // Same kind as the row above but without startLookup, so repeated evaluation while a
        // lookup runs does not ask for another.
        QTest::newRow("lookup running") << received([](auto &in) { in.lookup = CacheLookup::Running; })
                                        << QStringList {} << kindOnly(FilePreviewKind::Loading);
        // A path that came from the lookup is to be remembered, while the memo hit above expects
        // no such mark.
        QTest::newRow("lookup found") << received([](auto &in) {
            in.lookup = CacheLookup::Found;
            in.lookupPath = "/c/f.png";
        }) << QStringList { "/c/f.png" }
                                      << with(onDisk("/c/f.png"), [](auto &c) { c.rememberPath = true; });
        // The lookup's answer is checked against the disk as well: a path that no longer exists
        // leads to a download, not to OnDisk.
        QTest::newRow("lookup found a vanished file") << received([](auto &in) {
            in.lookup = CacheLookup::Found;
            in.lookupPath = "/c/f.png";
        }) << QStringList {} << kindOnly(FilePreviewKind::PrepareDownload);
        // Differs from the last row only in isLocalSent: a file sent from here is not offered for
        // download.
        QTest::newRow("own file in no cache") << received([](auto &in) {
            in.isLocalSent = true;
            in.lookup = CacheLookup::Missing;
        }) << QStringList {} << kindOnly(FilePreviewKind::NotFound);
        // Differs from the last row only in downloadFailed, which turns the offer to download into
        // the failure preview.
        QTest::newRow("failed") << received([](auto &in) {
            in.downloadFailed = true;
            in.lookup = CacheLookup::Missing;
        }) << QStringList {} << kindOnly(FilePreviewKind::Failed);
        QTest::newRow("received, not on disk") << received([](auto &in) { in.lookup = CacheLookup::Missing; })
                                               << QStringList {} << kindOnly(FilePreviewKind::PrepareDownload);
    }

    void choice()
    {
        QFETCH(FilePreviewInputs, inputs);
        QFETCH(QStringList, existing);
        QFETCH(FilePreviewChoice, expected);
        const QSet<QString> files(existing.begin(), existing.end());
        const FilePreviewChoice actual
            = chooseFilePreview(inputs, [&files](const QString &path) { return files.contains(path); });
        // Kind and path are compared first because QCOMPARE prints both values when they differ.
        // The QVERIFY after them covers the whole choice but can only report that it was false.
        QCOMPARE(filePreviewKindName(actual.kind), filePreviewKindName(expected.kind));
        QCOMPARE(actual.path, expected.path);
        QVERIFY(actual == expected);
    }

    void imageTile_data()
    {
        QTest::addColumn<QSizeF>("picture");
        QTest::addColumn<QSizeF>("tile");
        // At 200 wide a 4:1 picture would be 50 high, but the tile is 125 high: the tile does not
        // always keep the picture's proportions.
        QTest::newRow("wide") << QSizeF(4000, 1000) << QSizeF(200, 125);
        // Here the proportions hold: 150 high times 1000/4000 gives 37.5 wide.
        QTest::newRow("tall") << QSizeF(1000, 4000) << QSizeF(37.5, 150);
        // In proportion, 150 high would need 225 wide; the tile stays at 200.
        QTest::newRow("landscape") << QSizeF(300, 200) << QSizeF(200, 150);
        // A small picture is enlarged: 100 by 100 becomes 150 by 150.
        QTest::newRow("square small") << QSizeF(100, 100) << QSizeF(150, 150);
        // A picture without a size gets an empty tile, with no division by its zero height showing
        // up in the result.
        QTest::newRow("undecodable") << QSizeF(0, 0) << QSizeF(0, 0);
    }

    void imageTile()
    {
        QFETCH(QSizeF, picture);
        QFETCH(QSizeF, tile);
        const ImageTileSize size = ImageTileSize::forPicture(picture.width(), picture.height());
        QCOMPARE(QSizeF(size.width, size.height), tile);
    }

    // The downloading preview counts whole minutes of the running attempt and
    // offers the restart once one has passed.
    void downloadingFigures_data()
    {
        using namespace std::chrono_literals;
        QTest::addColumn<std::optional<std::chrono::milliseconds>>("age");
        QTest::addColumn<DownloadingFigures>("figures");
        // An empty optional means that no attempt runs, which is a different input from an attempt
        // of age zero in the next row.
        QTest::newRow("no attempt runs") << std::optional<std::chrono::milliseconds>() << DownloadingFigures {};
        QTest::newRow("just started") << std::optional<std::chrono::milliseconds>(0ms)
                                      << DownloadingFigures { 0, false };
        QTest::newRow("59 s") << std::optional<std::chrono::milliseconds>(59s) << DownloadingFigures { 0, false };
        // The limit is inclusive: at exactly 60 s one minute is counted and the restart is
        // offered, while 59 s gives neither.
        QTest::newRow("60 s") << std::optional<std::chrono::milliseconds>(60s) << DownloadingFigures { 1, true };
        // 239 s is 3.98 minutes; the part of a minute is dropped, not rounded up.
        QTest::newRow("3 min 59 s") << std::optional<std::chrono::milliseconds>(239s) << DownloadingFigures { 3, true };
    }

    void downloadingFigures()
    {
        QFETCH(std::optional<std::chrono::milliseconds>, age);
        QFETCH(DownloadingFigures, figures);
        QVERIFY(DownloadingFigures::forAttempt(age) == figures);
    }

    // Each language writes its unit as it writes a number of minutes: with a
    // space where words are spaced, directly after the number where they are not.
    void downloadTexts_data()
    {
        QTest::addColumn<QStringList>("locale"); // language, script, country
        QTest::addColumn<QString>("elapsed");
        QTest::addColumn<QString>("retried");
        QTest::newRow("en") << QStringList { "en" } << "Time elapsed: 3 minutes"
                            << "Retried 3/3 times";
        QTest::newRow("de") << QStringList { "de" } << "Verstrichene Zeit: 3 Minuten"
                            << "Wiederholt 3/3 Mal";
        QTest::newRow("es") << QStringList { "es" } << "Tiempo transcurrido: 3 minutos"
                            << "Reintentado 3/3 veces";
        // Plain literals streamed into a QString column are read as UTF-8, so this source file has
        // to stay in that encoding.
        QTest::newRow("fr") << QStringList { "fr" } << "Temps écoulé: 3 minutes"
                            << "Réessayé 3/3 fois";
        QTest::newRow("ja") << QStringList { "ja" } << "経過時間: 3分"
                            << "再試行済み 3/3 回";
        QTest::newRow("zh") << QStringList { "zh" } << "已用时间: 3分钟"
                            << "已重试 3/3 次";
        // The middle item holds the script's place, so that "CN" arrives as the country.
        QTest::newRow("zh_CN") << QStringList { "zh", "", "CN" } << "已用时间: 3分钟"
                               << "已重试 3/3 次";
        // The script alone selects the traditional characters; "zh" without it expects the
        // simplified ones.
        QTest::newRow("zh_Hant") << QStringList { "zh", "Hant" } << "經過時間: 3分鐘"
                                 << "已重試 3/3 次";
    }

    void downloadTexts()
    {
        QFETCH(QStringList, locale);
        QFETCH(QString, elapsed);
        QFETCH(QString, retried);
        // value() gives an empty string for an index past the end, so rows may leave out script
        // and country.
        const std::unique_ptr<AppLocalizations> texts
            = lookupAppLocalizations(AppLocale(locale.value(0), locale.value(1), locale.value(2)));
        QVERIFY(texts);
        QCOMPARE(downloadElapsedText(*texts, 3), elapsed);
        // Before the first retry there is no text at all, in every language of the table.
        QCOMPARE(downloadRetriedText(*texts, 0), QString());
        QCOMPARE(downloadRetriedText(*texts, 3), retried);
    }

    // A tap on a file on disk: its own path first, then the URL memo's;
    // images and videos go to the viewer, anything else to the desktop.
    void fileOpen_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("memo");
        QTest::addColumn<QString>("fileType");
        QTest::addColumn<FileOpenChoice>("expected");
        // Both paths count as present here, so the file's own path must win over the memo's.
        QTest::newRow("image") << "/f/a.png"
                               << "/m/a.png"
                               << "image" << FileOpenChoice { FileOpenAction::MediaViewer, "/f/a.png" };
        QTest::newRow("video") << "/f/v.mp4"
                               << ""
                               << "video" << FileOpenChoice { FileOpenAction::MediaViewer, "/f/v.mp4" };
        QTest::newRow("document") << "/f/d.pdf"
                                  << ""
                                  << "document" << FileOpenChoice { FileOpenAction::DefaultApplication, "/f/d.pdf" };
        // The own path is gone and the memo's is used. Audio has no place in the viewer and goes
        // to the desktop.
        QTest::newRow("audio, moved into the cache")
            << "/gone/s.mp3"
            << "/m/s.mp3"
            << "audio" << FileOpenChoice { FileOpenAction::DefaultApplication, "/m/s.mp3" };
        QTest::newRow("gone everywhere") << "/gone/a.png"
                                         << "/gone/m.png"
                                         << "image" << FileOpenChoice {};
        QTest::newRow("no path") << ""
                                 << ""
                                 << "other" << FileOpenChoice {};
    }

    void fileOpen()
    {
        QFETCH(QString, path);
        QFETCH(QString, memo);
        QFETCH(QString, fileType);
        QFETCH(FileOpenChoice, expected);
        // Stands in for the disk: a path exists unless it is empty or lies under /gone/.
        const FileOpenChoice actual = chooseFileOpen(
            path, memo, fileType, [](const QString &file) { return !file.startsWith("/gone/") && !file.isEmpty(); });
        QCOMPARE(actual.path, expected.path);
        QVERIFY(actual == expected);
    }
};

// The test class is defined in this source file, so the moc output included below supplies its
// meta object; without it the program does not link.
QTEST_MAIN(TestFilePreviewChoice)
#include "tst_file_preview_choice.moc"
