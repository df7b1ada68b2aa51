/*
 * Drives SystemShareService with app links, scripted channel replies and direct calls to its
 * processing and copying steps, and watches what reaches onSharedContent. Each test row gets a new
 * service over an emptied documents folder, while the links and the channel live on across rows.
 * Content is collected in m_received only once a test calls receive(), so a test can choose
 * whether it arrives before or after a receiver exists. Share data is awaited with QCoro::waitFor;
 * link handling is started without awaiting it, so its results are mostly polled for.
 */
#include "config/delay_scale.h"
#include "platform/app_links.h"
#include "platform/share_channel.h"
#include "share/system_share_service.h"
#include "support/console_capture.h"
#include "support/file_contents.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <QCoroTask>
#include <QCoroTimer>

using namespace std::chrono_literals;

namespace {
// A share channel whose "getSharedData" answers what the test sets.
class ScriptedShareChannel final : public ShareChannel
{
public:
    // Both values are returned as they stand at the time of the call, so a test sets them before
    // it invokes the service, and init clears them for the next.
    QVariant data;
    QString error;

    // The name is taken by value, so the coroutine keeps its own copy. Any method other than
    // "getSharedData" gets an empty reply without an error.
    QCoro::Task<Reply> invokeMethod(QString method) override
    {
        if (method == u"getSharedData")
            co_return Reply { data, error };
        co_return Reply {};
    }
};

// Returns the path for use as a share's source. The leading :: is needed: inside the namespace
// this function hides the global helper of the same name, and an unqualified call would not find
// it.
QString writeFile(const QDir &dir, const QString &name, const QByteArray &bytes = "bytes")
{
    return ::writeFile(dir.filePath(name), bytes);
}
} // namespace

// The share intake: app links, share data by type, the copies in
// "shared_files", and the one receiver with its queue.
class TestSystemShareService : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    DesktopAppLinks m_links;
    ScriptedShareChannel m_channel;
    // Declared after the links and the channel it is built with, so it is destroyed before them.
    std::unique_ptr<SystemShareService> m_share;
    QList<SharedContent> m_received;

    QDir sources() const { return QDir(m_dir.filePath("sources")); }

    // Setting the receiver is itself what releases queued content: queueKeepsTheNewest finds all
    // of it in m_received right after this call.
    void receive()
    {
        m_share->onSharedContent = [this](const SharedContent &content) { m_received.append(content); };
    }

private slots:
    void initTestCase()
    {
        // Set once, before init builds the first service. The "sources" folder is made here too
        // and init leaves it alone, because shareData_data writes its files before init runs for
        // its rows.
        DelayScale::setFactorForTesting(0.01);
        QVERIFY(QDir().mkpath(m_dir.filePath("sources")));
    }

    void init()
    {
        // The list and the channel outlive a test, so a reply left over from one would otherwise
        // be seen by the next.
        m_received.clear();
        m_channel.data = {};
        m_channel.error.clear();
        QDir(m_dir.filePath("documents")).removeRecursively();
        // The new service is built before the assignment destroys the old one, so for a moment two
        // exist over the same links and channel.
        m_share = std::make_unique<SystemShareService>(m_links, m_channel, m_dir.filePath("documents"));
        // Says yes without suspending, so a link's text gets through within the call. Tests about
        // the question itself put their own answer in its place.
        m_share->setLinkConfirmation([](QString) -> QCoro::Task<bool> { co_return true; });
    }

    void appLink_data()
    {
        QTest::addColumn<QString>("link");
        // The null string matters, as appLink checks isNull to choose between the two outcomes.
        QTest::addColumn<QString>("expected"); // null: nothing handed over
        // When both parameters are present the text wins and the url is dropped.
        QTest::newRow("text and url: text") << "palimo://share?url=https%3A%2F%2Fa.example&text=hello%20there"
                                            << "hello there";
        QTest::newRow("url only") << "palimo://share?url=https%3A%2F%2Fa.example%2Fx%3Fy%3D1"
                                  << "https://a.example/x?y=1";
        QTest::newRow("neither") << "palimo://share?title=x" << QString();
        QTest::newRow("another scheme") << "https://example.com/?text=hello" << QString();
        // The form without slashes and with another word than "share" is taken as well. The
        // percent bytes are UTF-8 for the two characters expected.
        QTest::newRow("decoded plus and unicode") << "palimo:send?text=%E4%BD%A0%E5%A5%BD"
                                                  << "你好";
        // A plus must become a space before %2B is decoded to a plus. In the other order all four
        // would end up as spaces.
        QTest::newRow("plus is a space") << "palimo://share?text=a+b%2Bc+%2B"
                                         << "a b+c +";
        // A text parameter that is present but empty does not fall back to the url.
        QTest::newRow("empty text") << "palimo://share?text=&url=x" << QString();
    }

    void appLink()
    {
        QFETCH(QString, link);
        QFETCH(QString, expected);
        receive();
        m_share->_handleAppLink(QUrl(link));
        if (expected.isNull()) {
            // A link is judged as it comes: one that is taken reaches the receiver
            // before the call returns, as the confirmation here answers at once.
            QVERIFY(m_received.isEmpty());
            return;
        }
        // Polls with the event loop running, since the call above gives nothing to await.
        QTRY_COMPARE_WITH_TIMEOUT(m_received.size(), 1, 5000);
        QCOMPARE(m_received.first().type, SharedContentType::text);
        QCOMPARE(m_received.first().text, expected);
        QVERIFY(m_received.first().fromLink);
    }

    // The link that started the application, and links that arrive later.
    void initializeHandlesLinks()
    {
        // Uses links of its own, so that the launch links set here do not stay in m_links for
        // later tests.
        DesktopAppLinks links;
        links.setLaunchLinks({ QUrl("palimo://share?text=first"), QUrl("palimo://share?text=second") });
        SystemShareService share(links, m_channel, m_dir.filePath("documents"));
        share.setLinkConfirmation([](QString) -> QCoro::Task<bool> { co_return true; });
        QStringList texts;
        share.onSharedContent = [&](const SharedContent &content) { texts.append(content.text); };
        ConsoleCapture console;
        QCoro::waitFor(share.initialize());
        links.deliver(QUrl("palimo://share?text=third"));
        // The order is part of the check: the launch links come out as "second", "first", and the
        // link delivered after initialize follows them.
        QTRY_COMPARE_WITH_TIMEOUT(texts, QStringList({ "second", "first", "third" }), 5000);
        QVERIFY(console.lines.contains("📥 收到初始app链接: palimo://share?text=first"));
        QVERIFY(console.lines.contains("✅ 系统分享服务初始化完成"));
    }

    // Any web page can open a "palimo:" link: its text goes out only when the user says so.
    void linkTextNeedsConfirmation()
    {
        QStringList asked;
        bool answer = false;
        // Records each question and reads the answer at the moment it is asked, so changing the
        // variable affects the next link. It refers to locals of this test, and the service
        // outlives them; the last step below therefore also takes this callback away.
        m_share->setLinkConfirmation([&](QString text) -> QCoro::Task<bool> {
            asked.append(text);
            co_return answer;
        });
        receive();
        // An empty text is no question.
        m_share->_handleAppLink(QUrl("palimo://share?text="));
        m_share->_handleAppLink(QUrl("palimo://share?text=declined"));
        // The question is answered at once, and the answer acted on as it is given.
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, 5000);
        QVERIFY(m_received.isEmpty());

        answer = true;
        m_share->_handleAppLink(QUrl("palimo://share?text=accepted"));
        QTRY_COMPARE_WITH_TIMEOUT(m_received.size(), 1, 5000);
        // The exact list also proves that the empty text at the start was never asked about.
        QCOMPARE(asked, QStringList({ "declined", "accepted" }));
        QCOMPARE(m_received.first().text, "accepted");

        // Without anyone to ask, a link's text is not sent.
        m_share->setLinkConfirmation({});
        m_share->_handleAppLink(QUrl("palimo://share?text=unasked")); // refused as it comes
        // Still the one accepted text, so the unasked link added nothing.
        QCOMPARE(m_received.size(), 1);
    }

    void shareData_data()
    {
        QTest::addColumn<QVariantMap>("data");
        QTest::addColumn<QString>("expected"); // the text form; empty: nothing handed over
        // The files exist before the first row runs; missing.jpg is only named and never written.
        const QString pdf = writeFile(sources(), "report.final.pdf");
        const QString png = writeFile(sources(), "shot.png");
        const QString missing = sources().filePath("missing.jpg");
        QTest::newRow("no type") << QVariantMap { { "text", "x" } } << "";
        QTest::newRow("empty text") << QVariantMap { { "type", "text/plain" }, { "text", "" } } << "";
        QTest::newRow("text") << QVariantMap { { "type", "text/plain" }, { "text", "hi" } }
                              << "SharedContent{type: SharedContentType.text, text: hi, filePath: null, fileName: "
                                 "null, mimeType: null, files: null}";
        // The name sent along wins over the source's file name. The next row has none, and there
        // the name comes from the path: shot.png.
        QTest::newRow("pdf") << QVariantMap { { "type", "application/pdf" }, { "path", pdf }, { "name", "Q3.pdf" } }
                             << "file Q3.pdf application/pdf";
        QTest::newRow("image without a name")
            << QVariantMap { { "type", "image/png" }, { "path", png } } << "image shot.png image/png";
        QTest::newRow("missing file") << QVariantMap { { "type", "image/jpeg" }, { "path", missing } } << "";
        // Entries that are no map or whose file is gone are dropped one by one, and the rest is
        // still shared. Only when nothing remains, as in the next row, is there no content at all.
        QTest::newRow("multiple with a missing file and a non-map") << QVariantMap { { "type", "multiple" },
            { "files",
                QVariantList { QVariantMap { { "path", pdf }, { "type", "application/pdf" } }, QVariant("x"),
                    QVariantMap { { "path", missing }, { "name", "gone.jpg" } } } } }
                                                                    << "files report.final.pdf";
        QTest::newRow("multiple all missing")
            << QVariantMap { { "type", "multiple" }, { "files", QVariantList { QVariantMap { { "path", missing } } } } }
            << "";
        QTest::newRow("multiple without a list") << QVariantMap { { "type", "multiple" } } << "";
    }

    void shareData()
    {
        QFETCH(QVariantMap, data);
        QFETCH(QString, expected);
        receive();
        // Returns when the processing, copying included, has ended, so the checks below can look
        // at once without polling.
        QCoro::waitFor(m_share->_processSharedData(data));
        if (expected.isEmpty()) {
            QVERIFY(m_received.isEmpty());
            return;
        }
        QCOMPARE(m_received.size(), 1);
        const SharedContent &content = m_received.first();
        if (content.type == SharedContentType::text) {
            QCOMPARE(content.toString(), expected);
            return;
        }
        // The content must point to the service's copies in this folder, not to the files the
        // sender named.
        const QString copiesDir = QDir(m_dir.filePath("documents")).filePath("shared_files");
        if (content.type == SharedContentType::files) {
            QCOMPARE(content.files.size(), 1);
            QCOMPARE(QString("files ") + content.files.first().name, expected);
            QCOMPARE(QFileInfo(content.files.first().path).absolutePath(), copiesDir);
            QCOMPARE(content.files.first().mimeType, "application/pdf");
            return;
        }
        // "SharedContentType." has 18 characters, so "SharedContentType.image" is cut to "image",
        // which gives for instance "image shot.png image/png".
        QCOMPARE(
            sharedContentTypeText(content.type).mid(18) + ' ' + content.fileName + ' ' + content.mimeType, expected);
        QCOMPARE(QFileInfo(content.filePath).absolutePath(), copiesDir);
        QVERIFY(QFile::exists(content.filePath));
        QCOMPARE(content.toString(),
            "SharedContent{type: " + sharedContentTypeText(content.type) + ", text: null, filePath: " + content.filePath
                + ", fileName: " + content.fileName + ", mimeType: " + content.mimeType + ", files: null}");
    }

    // A copy is named by stem, underscore, digits and extension. The patterns are anchored at both
    // ends, so they cover the whole file name.
    void copyNames_data()
    {
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("pattern");
        // Only the last dot starts the extension: the number goes between "report.final" and
        // ".pdf".
        QTest::newRow("two dots") << "report.final.pdf"
                                  << "^report\\.final_\\d+\\.pdf$";
        QTest::newRow("no dot") << "README"
                                << "^README_\\d+$";
        // A dot at the very start begins no extension, so the number goes at the end.
        QTest::newRow("leading dot") << ".env"
                                     << "^\\.env_\\d+$";
        // Only the last component is used, so directories in a display name do not move the copy
        // out of the folder. The next row expects the same of backslashes, on whatever system the
        // test runs.
        QTest::newRow("a path is one name") << "../../etc/passwd"
                                            << "^passwd_\\d+$";
        QTest::newRow("windows path") << "C:\\Users\\me\\photo.jpg"
                                      << "^photo_\\d+\\.jpg$";
        // Nothing usable is left of this name, so "file" takes its place.
        QTest::newRow("dot dot") << ".."
                                 << "^file_\\d+$";
    }

    void copyNames()
    {
        QFETCH(QString, displayName);
        QFETCH(QString, pattern);
        // The source has a name unlike any in the table, so the copy's name can only come from the
        // display name.
        const QString source = writeFile(sources(), "source.bin", "content");
        const SystemShareService::Copy copy = QCoro::waitFor(m_share->_copySharedFile(source, displayName));
        QVERIFY2(!copy.path.isEmpty(), qPrintable(copy.error));
        QCOMPARE(QFileInfo(copy.path).absolutePath(), m_share->sharedFilesDir());
        QVERIFY2(QRegularExpression(pattern).match(QFileInfo(copy.path).fileName()).hasMatch(), qPrintable(copy.path));
        QFile file(copy.path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), "content");
    }

    // Two shares of one name in the same millisecond keep both copies.
    void sameNameTwiceKeepsBoth()
    {
        const QString first = writeFile(sources(), "one.bin", "first");
        const QString second = writeFile(sources(), "two.bin", "second");
        // Both copies are started before either is awaited, so they can compete for one name.
        // Awaiting the first before starting the second would make a clash far less likely.
        auto a = m_share->_copySharedFile(first, "a.jpg");
        auto b = m_share->_copySharedFile(second, "a.jpg");
        const SystemShareService::Copy copyA = QCoro::waitFor(std::move(a));
        const SystemShareService::Copy copyB = QCoro::waitFor(std::move(b));
        QVERIFY(!copyA.path.isEmpty() && !copyB.path.isEmpty());
        QVERIFY(copyA.path != copyB.path);
        QFile fileA(copyA.path), fileB(copyB.path);
        QVERIFY(fileA.open(QIODevice::ReadOnly) && fileB.open(QIODevice::ReadOnly));
        // Different paths alone would not be enough; the contents show that neither copy overwrote
        // the other.
        QCOMPARE(fileA.readAll(), "first");
        QCOMPARE(fileB.readAll(), "second");
    }

    // What arrives before the home window registers waits for it, in order.
    void contentWaitsForTheReceiver()
    {
        ConsoleCapture console;
        // No receiver is set yet, so this text and the confirmed link after it have to be kept.
        // The notification is logged all the same.
        QCoro::waitFor(m_share->_processSharedData({ { "type", "text/plain" }, { "text", "early" } }));
        m_share->_handleAppLink(QUrl("palimo://share?text=link"));
        QVERIFY(m_received.isEmpty());
        QVERIFY(console.lines.contains("📢 通知分享内容: SharedContentType.text"));
        receive();
        QTRY_COMPARE_WITH_TIMEOUT(m_received.size(), 2, 5000);
        QCOMPARE(m_received.at(0).text, "early");
        QCOMPARE(m_received.at(1).text, "link");
    }

    void queueKeepsTheNewest()
    {
        // Two more than the queue holds. With a limit of 10, "0" to "11" would be sent, "0" and
        // "1" dropped, and "2" to "11" handed over, oldest first.
        for (int i = 0; i < SystemShareService::kQueueLimit + 2; ++i)
            QCoro::waitFor(m_share->_processSharedData({ { "type", "text/plain" }, { "text", QString::number(i) } }));
        receive();
        QCOMPARE(m_received.size(), SystemShareService::kQueueLimit);
        QCOMPARE(m_received.first().text, "2");
        QCOMPARE(m_received.last().text, QString::number(SystemShareService::kQueueLimit + 1));
    }

    void handleAndroidIntent()
    {
        receive();
        ConsoleCapture console;
        // Three replies in turn: an error, which is logged and goes no further, an empty reply,
        // which hands over nothing, and finally data, which is processed like any share.
        m_channel.error = "No implementation found";
        QCoro::waitFor(m_share->handleAndroidIntent());
        QVERIFY(console.lines.contains("❌ 处理Android Intent失败: No implementation found"));
        m_channel.error.clear();
        QCoro::waitFor(m_share->handleAndroidIntent());
        QVERIFY(m_received.isEmpty());
        m_channel.data = QVariantMap { { "type", "text/plain" }, { "text", "pending" } };
        QCoro::waitFor(m_share->handleAndroidIntent());
        QCOMPARE(m_received.size(), 1);
        QCOMPARE(m_received.first().text, "pending");
    }

    // While the launch is a share, a return to the foreground leaves its data
    // to the share page's sender, which then finds it, once.
    void launchShareIsLeftToTheSharePage()
    {
        // The desktop channel is used here instead of the scripted one, because the test depends
        // on how it keeps a launch share between calls.
        DesktopShareChannel channel;
        channel.setLaunchShare({ { "type", "text/plain" }, { "text", "at launch" } });
        SystemShareService share(m_links, channel, m_dir.filePath("documents"));
        QList<SharedContent> received;
        share.onSharedContent = [&](const SharedContent &content) { received.append(content); };
        QCoro::waitFor(share.handleAndroidIntent());
        QVERIFY(received.isEmpty());
        // The data is still there after the service's own attempt, which shows that
        // handleAndroidIntent did not use it up.
        const ShareChannel::Reply data = QCoro::waitFor(channel.invokeMethod("getSharedData"));
        QCOMPARE(data.value.toMap().value("text").toString(), "at launch");
        QCoro::waitFor(channel.invokeMethod("finishShare"));
        // After "finishShare" the launch is over, and a further return to the foreground must not
        // bring the same text again.
        QCoro::waitFor(share.handleAndroidIntent());
        QVERIFY(received.isEmpty());
    }

    // The part before the slash decides. Types outside text, image, video and audio count as plain
    // files, including an unlisted one such as font/ttf.
    void mimeTypes_data()
    {
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<SharedContentType>("type");
        QTest::newRow("text") << "text/html" << SharedContentType::text;
        QTest::newRow("image") << "image/webp" << SharedContentType::image;
        QTest::newRow("video") << "video/mp4" << SharedContentType::video;
        QTest::newRow("audio") << "audio/flac" << SharedContentType::audio;
        QTest::newRow("application") << "application/zip" << SharedContentType::file;
        QTest::newRow("other") << "font/ttf" << SharedContentType::file;
    }

    void mimeTypes()
    {
        QFETCH(QString, mimeType);
        QFETCH(SharedContentType, type);
        QCOMPARE(SystemShareService::_getContentTypeFromMime(mimeType), type);
    }

    void sharedFileText()
    {
        // A null MIME type is printed as the word null, in the same form as the absent fields of
        // SharedContent.
        QCOMPARE((SharedFile { "/p/a_1.jpg", "a.jpg", QString() }).toString(),
            "SharedFile{path: /p/a_1.jpg, name: a.jpg, mimeType: null}");
    }
};

// Runs with a QCoreApplication, so no display is needed, and there is still an event loop for the
// awaited tasks and the polling checks.
QTEST_GUILESS_MAIN(TestSystemShareService)
#include "tst_system_share_service.moc"
