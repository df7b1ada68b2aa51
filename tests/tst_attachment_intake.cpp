/*
 * Puts files from a temporary directory and clipboards built in memory through the intake, then
 * compares what it returns, what the pending model holds and which notices it emitted. init()
 * builds the model, its tester and the intake anew for each data row, so counts start at zero. The
 * intake works on that model and reads its time from m_now, which stands still during a test and
 * makes the ids predictable. The directory is shared by all tests, and makeFile() overwrites a
 * file of the same name.
 */
#include "conversation/attachment_intake.h"
#include "l10n/app_locale.h"
#include "l10n/l10n.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

// Files entering a conversation by drop, paste and picker: the size limit on
// every route, the pending strip's entries and the notices.
class TestAttachmentIntake : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Declared before the tester and the intake, so it is destroyed after both when the test
    // object goes.
    std::unique_ptr<PendingAttachmentsModel> m_pending;
    // Checks every change of the strip's rows against the model's contract.
    std::unique_ptr<QAbstractItemModelTester> m_tester;
    std::unique_ptr<AttachmentIntake> m_intake;
    // The intake's clock reads this member at the moment it is called, not a copy taken in init().
    QDateTime m_now;

    // A sparse file of the given size.
    QString makeFile(const QString &name, qint64 size)
    {
        // Opening for writing empties what an earlier row left under the name, and resize() then
        // sets the length without writing the bytes. A failure is just a warning here; the path is
        // returned all the same and the calling test has to notice.
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
            qWarning("cannot make %s", qPrintable(path));
        return path;
    }
    // The intake calls this for an entry's type. It goes by the name's ending alone, so the
    // content of the files does not matter.
    static QString typeOf(const QString &name)
    {
        return name.endsWith(".png") ? QStringLiteral("image") : QStringLiteral("other");
    }
    // The file's size is shown with one decimal and the limit with none. One byte over the limit
    // therefore reads 25.0MB against 25MB: 26,214,401 / 1,048,576 rounds to 25.0.
    static QString tooLargeText(const QString &name, const QString &mib)
    {
        return "File " + name + " is too large to send\nFile size: " + mib + "MB\nMaximum allowed: 25MB";
    }

private slots:
    // The notices are compared with their English wording, so the language is fixed before any
    // test runs.
    void initTestCase() { L10n::instance().setLocale(AppLocale("en")); }
    void init()
    {
        m_now = QDateTime::fromMSecsSinceEpoch(1714550400000);
        m_pending = std::make_unique<PendingAttachmentsModel>();
        // In this mode a breach of the model's contract counts as a failure of the running test.
        m_tester = std::make_unique<QAbstractItemModelTester>(
            m_pending.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        m_intake = std::make_unique<AttachmentIntake>(*m_pending, &typeOf, [this] { return m_now; });
    }

    // The limit is inclusive: 25 x 1,048,576 = 26,214,400 bytes pass, and one byte more is
    // refused.
    void theLimitHoldsOnEveryRoute_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("accepted");
        for (const char *route : { "drop", "paste files", "paste path", "picker" }) {
            QTest::addRow("%s, 26,214,400 bytes", route) << QString(route) << qint64(26'214'400) << true;
            QTest::addRow("%s, 26,214,401 bytes", route) << QString(route) << qint64(26'214'401) << false;
        }
    }
    void theLimitHoldsOnEveryRoute()
    {
        QFETCH(QString, route);
        QFETCH(qint64, size);
        QFETCH(bool, accepted);
        const QString path = makeFile("big.bin", size);
        QSignalSpy notices(m_intake.get(), &AttachmentIntake::noticeRequested);
        bool taken = false;
        if (route == "drop") {
            taken = m_intake->addFiles({ path }) == 1;
        } else if (route == "picker") {
            // The picker route hands the file back to its caller, so acceptance is read from the
            // returned value and not from the strip.
            const std::optional<AttachmentIntake::PickedFile> picked = m_intake->acceptPicked(path);
            taken = picked.has_value();
            if (picked) {
                QCOMPARE(picked->name, "big.bin");
                QCOMPARE(picked->mimeType, "application/octet-stream");
            }
        } else {
            QMimeData clipboard;
            if (route == "paste files")
                clipboard.setUrls({ QUrl::fromLocalFile(path) });
            else
                clipboard.setText("  " + path + "\n");
            // The path on the clipboard has blanks before it and a line break after it, and still
            // has to be recognised as a file.
            const AttachmentIntake::PasteResult result = m_intake->pasteIntoField(&clipboard);
            // This counts the files found on the clipboard, also one refused for its size. Whether
            // the file was taken shows in the model's count.
            QCOMPARE(result.fileCount, 1);
            taken = m_pending->count() == 1;
        }
        QCOMPARE(taken, accepted);
        // Searches all notices, since a paste also reports its own outcome and the refusal need
        // not be the sole one.
        const bool refusedNotice = std::any_of(notices.cbegin(), notices.cend(), [](const QList<QVariant> &notice) {
            return notice.at(0).value<NoticeKind::Value>() == NoticeKind::Warning
                && notice.at(1).toString() == tooLargeText("big.bin", "25.0");
        });
        QCOMPARE(refusedNotice, !accepted);
        // The list cannot be empty here: the comparison above has already found the refusal in it.
        if (!accepted)
            QCOMPARE(notices.first().at(2).toInt(), route == "picker" ? 3000 : 4000);
    }

    void theSameFileTwiceMakesTwoTiles()
    {
        const QString path = makeFile("photo.png", 10);
        // Both in the same millisecond of the clock.
        QCOMPARE(m_intake->addFiles({ path, path }), 2);
        QCOMPARE(m_pending->count(), 2);
        const QString first = m_pending->items().at(0).id;
        const QString second = m_pending->items().at(1).id;
        // The first entry's id is the clock's milliseconds as text. The second is added at the
        // same time and still needs an id of its own, or remove() could not tell the two tiles
        // apart.
        QCOMPARE(first, "1714550400000");
        QVERIFY(first != second);
        m_pending->remove(first);
        QCOMPARE(m_pending->count(), 1);
        QCOMPARE(m_pending->items().at(0).id, second);
    }

    // A send takes the whole strip at once; clearing an empty strip changes nothing.
    void aSendTakesTheWholeStrip()
    {
        m_intake->addFiles({ makeFile("a.txt", 1), makeFile("b.txt", 2) });
        // Watching starts after the files were added, so the single change expected below is that
        // of takeAll(); clear() on the emptied strip adds none.
        QSignalSpy counts(m_pending.get(), &PendingAttachmentsModel::countChanged);
        const QList<PendingAttachment> taken = m_pending->takeAll();
        QCOMPARE(taken.size(), 2);
        QCOMPARE(taken.at(1).name, "b.txt");
        QCOMPARE(m_pending->rowCount(), 0);
        m_pending->clear();
        QCOMPARE(counts.size(), 1);
    }

    void anEntryNamesTheFileAndShowsAnImageFromDisk()
    {
        const QString path = makeFile("photo.png", 10);
        m_intake->addFiles({ path, makeFile("notes", 3) });
        QCOMPARE(m_pending->count(), 2);
        const PendingAttachment &image = m_pending->items().at(0);
        QCOMPARE(image.name, "photo.png");
        QCOMPARE(image.path, path);
        QCOMPARE(image.size, 10);
        QCOMPARE(image.type, "image");
        const QModelIndex row = m_pending->index(0);
        QCOMPARE(m_pending->data(row, PendingAttachmentsModel::SourceRole).toUrl(), QUrl::fromLocalFile(path));
        // The file "notes" is no image by typeOf(), so its source is an empty URL.
        QCOMPARE(m_pending->data(m_pending->index(1), PendingAttachmentsModel::SourceRole).toUrl(), QUrl());
        QCOMPARE(m_pending->data(row, PendingAttachmentsModel::NameRole).toString(), "photo.png");
    }

    void foldersAndMissingFilesAreSkippedSilently()
    {
        QSignalSpy notices(m_intake.get(), &AttachmentIntake::noticeRequested);
        // A folder and a missing path add nothing to the returned count.
        QCOMPARE(m_intake->addFiles({ m_dir.path(), m_dir.filePath("gone.txt") }), 0);
        QCOMPARE(m_pending->count(), 0);
        QCOMPARE(notices.size(), 0);
    }

    void pastingIntoTheField_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("fieldText");
        QTest::addColumn<QString>("notice");
        QTest::newRow("text") << "  hello there \n"
                              << int(AttachmentIntake::PasteResult::Kind::Text) << "hello there"
                              << "Text pasted into the input field";
        // A folder's path is not taken as a file, so it ends up in the field like other text.
        QTest::newRow("path of a folder") << m_dir.path() << int(AttachmentIntake::PasteResult::Kind::Text)
                                          << m_dir.path() << "Text pasted into the input field";
        QTest::newRow("nothing") << QString() << int(AttachmentIntake::PasteResult::Kind::Nothing) << QString()
                                 << "Nothing on the clipboard to paste";
    }
    void pastingIntoTheField()
    {
        QFETCH(QString, text);
        QFETCH(int, kind);
        QFETCH(QString, fieldText);
        QFETCH(QString, notice);
        QMimeData clipboard;
        // A null string leaves the clipboard without any format, which is the "nothing" row; an
        // empty text would be a different case.
        if (!text.isNull())
            clipboard.setText(text);
        QSignalSpy notices(m_intake.get(), &AttachmentIntake::noticeRequested);
        const AttachmentIntake::PasteResult result = m_intake->pasteIntoField(&clipboard);
        QCOMPARE(int(result.kind), kind);
        QCOMPARE(result.text, fieldText);
        QCOMPARE(notices.size(), 1);
        // A notice carries its kind first and its text second.
        QCOMPARE(notices.at(0).at(1).toString(), notice);
        QCOMPARE(m_pending->count(), 0);
    }

    void pastedFilesAreCountedAndReported()
    {
        QMimeData clipboard;
        // The third URL is not a local file, so it is left out of both the count and the notice:
        // three URLs give 2 files.
        clipboard.setUrls({ QUrl::fromLocalFile(makeFile("a.txt", 1)), QUrl::fromLocalFile(makeFile("b.txt", 2)),
            QUrl("https://example.org/c.txt") });
        QSignalSpy notices(m_intake.get(), &AttachmentIntake::noticeRequested);
        const AttachmentIntake::PasteResult result = m_intake->pasteIntoField(&clipboard);
        QCOMPARE(result.kind, AttachmentIntake::PasteResult::Kind::Files);
        QCOMPARE(result.fileCount, 2);
        QCOMPARE(m_pending->count(), 2);
        QCOMPARE(notices.last().at(1).toString(), "Added 2 files from the clipboard");
    }

    void pastingOutsideTheFieldKeepsTheTextAsItIs()
    {
        QMimeData clipboard;
        clipboard.setText("  spaced  ");
        clipboard.setUrls({ QUrl::fromLocalFile(makeFile("a.txt", 1)) });
        // The clipboard holds both text and a file; the text wins and keeps its blanks, unlike a
        // paste into the field, which trims them.
        QCOMPARE(AttachmentIntake::pasteOutsideField(&clipboard), "  spaced  ");
        QCOMPARE(m_pending->count(), 0);
    }

    void mimeTypes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");
        // The ending is matched without regard to case.
        QTest::newRow("jpeg") << "A.JPEG"
                              << "image/jpeg";
        QTest::newRow("mp3") << "song.mp3"
                             << "audio/mpeg";
        // Without a dot the whole name is looked up as if it were the ending, so "pdf" alone gives
        // the PDF type.
        QTest::newRow("no dot") << "pdf"
                                << "application/pdf";
        QTest::newRow("other") << "archive.tar.gz"
                               << "application/octet-stream";
    }
    void mimeTypes()
    {
        QFETCH(QString, name);
        QFETCH(QString, type);
        QCOMPARE(AttachmentIntake::mimeType(name), type);
    }
};

QTEST_GUILESS_MAIN(TestAttachmentIntake)
#include "tst_attachment_intake.moc"
