/*
 * Drives the media viewer, download error dialog, message action sheet and multi-select toolbar
 * inside a loaded application window, and checks what a user would see and click. init() starts a
 * new application for each test and cleanup() destroys it, so tests share only the temporary
 * directory. A test builds its component from QML text with place(), feeds it state, then finds
 * items by object name, clicks them and reads texts and geometry. Opening, page changes and
 * loading take time, so such results are polled with the QTRY macros before anything that depends
 * on them is checked.
 */
#include "api/message_actions_service.h"
#include "conversation/message_actions.h"
#include "conversation/multi_select_controller.h"
#include "screens/media_viewer_state.h"
#include "screens/storage_info_state.h"
#include "storage/conversation_document.h"
#include "support/app_under_test.h"
#include "support/fake_file_launcher.h"
#include "support/fake_share_sheet.h"
#include "support/file_contents.h"
#include "support/quick_items.h"
#include "support/video_clips.h"
#include "utils/console.h"

#include <QMediaPlayer>
#include <QQmlComponent>
#include <QTemporaryDir>
#include <QtQuickTest/quicktest.h>
#include <QtTest>

// The conversation view's sheets and bars in the real window: the media
// viewer's pages and bars, the message action sheet with its confirmation,
// and the multi-select toolbar.
class TestConversationSheets : public QObject
{
    Q_OBJECT

    std::unique_ptr<AppUnderTest> m_shell;
    // Lives as long as the test object, so files written by one test remain for the next. No test
    // may write "gone.png" here, since the viewer test needs it to be absent.
    QTemporaryDir m_dir;

    // Ask for the window anew after m_shell is replaced; a pointer kept from before belongs to the
    // destroyed application.
    QQuickWindow *window() const { return m_shell->window(); }
    // An item of the module's types placed in the window, built from QML text.
    std::unique_ptr<QObject> place(const QByteArray &body, const QVariantMap &properties = {})
    {
        // The engine of the running application builds the item, so the returned object has to be
        // destroyed before m_shell. As a local of the test function it is, because cleanup() runs
        // after that function returns.
        QQmlComponent component(&m_shell->app->engine());
        component.setData("import QtQuick\nimport Palimo\n" + body, QUrl("qrc:/Palimo/placed.qml"));
        QVariantMap initial = properties;
        // Set as an initial property, the parent is in place while the item is being created, and
        // it replaces any "parent" the caller passed.
        initial.insert("parent", QVariant::fromValue(window()->contentItem()));
        std::unique_ptr<QObject> item(component.createWithInitialProperties(initial));
        // A QML error yields null, which each caller checks with QVERIFY; this message is what
        // tells the reason.
        if (!item)
            qWarning() << component.errorString();
        return item;
    }
    // The leading :: below is needed because this member hides the support function of the same
    // name.
    QString writeFile(const QString &name)
    {
        // A 1×1 PNG.
        return ::writeFile(m_dir.filePath(name),
            QByteArray::fromBase64(
                "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="));
    }
    // False both for a popup that is not found and for one still in its opening transition, so
    // callers poll it. A negated check therefore also passes when the popup is gone altogether.
    bool opened(const char *name) const
    {
        QObject *popup = QuickItems::find(window(), name);
        return popup && popup->property("opened").toBool();
    }

private slots:
    void initTestCase()
    {
        Console::setSink([](const QString &) {});
    }
    void cleanupTestCase() { Console::setSink({}); }
    void init()
    {
        m_shell = std::make_unique<AppUnderTest>();
        // Accepted before load(), so that the interface already finds the terms accepted when it
        // starts.
        m_shell->preferences.setBool("terms_accepted", true);
        QVERIFY(m_shell->load());
    }
    void cleanup() { m_shell.reset(); }

    void viewerPagesAndBars()
    {
        const QString image = writeFile("a.png");
        // The viewer sits in an Item that fills the window, and the alias is the way to reach it,
        // since place() returns the outer Item.
        std::unique_ptr<QObject> holder
            = place("Item { anchors.fill: parent; property alias viewer: v; MediaViewer { id: v } }");
        QVERIFY(holder);
        QObject *viewer = holder->property("viewer").value<QObject *>();
        viewer->setProperty("notices", QVariant::fromValue(m_shell->app->notices()));
        auto *state = viewer->property("state").value<MediaViewerState *>();
        QVERIFY(state);
        // The second entry has no file name and points to a file that was never written, which
        // gives the default title and the error text below. Opening on id "2", the last of two,
        // gives "2 / 2" and leaves no next page; the item names count from zero, hence
        // mediaErrorText_1.
        state->openOn(
            { QVariantMap { { "id", "1" }, { "fileType", "image" }, { "fileName", "a.png" }, { "filePath", image } },
                QVariantMap { { "id", "2" }, { "fileType", "image" }, { "filePath", m_dir.filePath("gone.png") } } },
            "2");
        QMetaObject::invokeMethod(viewer, "open");
        QTRY_VERIFY_WITH_TIMEOUT(opened("mediaViewer"), 20000);

        QTRY_COMPARE_WITH_TIMEOUT(QuickItems::text(window(), "mediaCounter"), QString("2 / 2"), 20000);
        QCOMPARE(QuickItems::text(window(), "mediaTitle"), "Media");
        QVERIFY(!QuickItems::findItem(window(), "mediaNext")->isEnabled());
        QVERIFY(QuickItems::findItem(window(), "mediaPrevious")->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(
            QuickItems::text(window(), "mediaErrorText_1"), QString("The image file does not exist"), 20000);

        QVERIFY(QuickItems::click(window(), "mediaPrevious"));
        QTRY_COMPARE_WITH_TIMEOUT(QuickItems::text(window(), "mediaCounter"), QString("1 / 2"), 20000);
        QCOMPARE(QuickItems::text(window(), "mediaTitle"), "a.png");
        QVERIFY(!QuickItems::findItem(window(), "mediaPrevious")->isEnabled());

        QVERIFY(QuickItems::click(window(), "mediaMore"));
        QTRY_VERIFY_WITH_TIMEOUT(opened("mediaActionSheet"), 20000);
        QVERIFY(QuickItems::findItem(window(), "mediaAction_saveToGallery"));
        QVERIFY(QuickItems::click(window(), "mediaAction_saveToLocal"));
        // The text arrives on the same notices object that was handed to the viewer before it
        // opened.
        QTRY_COMPARE_WITH_TIMEOUT(m_shell->app->notices()->text(), QString("Save feature not implemented"), 20000);
    }

    // At the window's smallest width in German, the language with the
    // longest texts, the download error dialog keeps a gap between each label
    // and its value, and its hints and buttons inside its frame.
    void downloadErrorDialogAtTheSmallestWidth()
    {
        // The locale is given at construction, so the application made by init() is replaced as a
        // whole, and the preference and load() have to be repeated for the new one.
        m_shell = std::make_unique<AppUnderTest>(AppLocale("de"));
        m_shell->preferences.setBool("terms_accepted", true);
        QVERIFY(m_shell->load());
        window()->setWidth(window()->minimumWidth());
        // A resize may reach the content item later than the call, and all geometry below depends
        // on the new width.
        QTRY_COMPARE(window()->contentItem()->width(), qreal(window()->minimumWidth()));
        std::unique_ptr<QObject> dialog = place("DownloadErrorDialog {}");
        QVERIFY(dialog);
        const QUrl root("http://127.0.0.1:1");
        const QString url = root.toString() + "/api/files/q";
        const QVariantMap message { { "fileName", "Quartalsbericht 2026 mit Anhängen.pdf" },
            { "failureReason", "network error" }, { "fileUrl", "/api/files/q" } };
        const QVariantList rows = StorageInfoState::downloadErrorRows(
            message, { { url, 2 } }, { { url, QDateTime::currentDateTime().addSecs(-90) } }, root);
        QCOMPARE(rows.size(), 4);
        // invokeMethod matches the parameter types by name, and untyped parameters of a QML
        // function are QVariant, so the map and the list are both passed as that.
        QVERIFY(QMetaObject::invokeMethod(
            dialog.get(), "showFor", Q_ARG(QVariant, message), Q_ARG(QVariant, QVariant(rows))));
        QTRY_VERIFY_WITH_TIMEOUT(dialog->property("opened").toBool(), 20000);
        // Layouts place their children during polish; measured earlier, the items could still have
        // old positions.
        QVERIFY(QQuickTest::qWaitForPolish(window()));

        QQuickItem *frame = dialog->property("background").value<QQuickItem *>();
        QVERIFY(frame);
        // Frame, labels and buttons have different parents, so every rectangle is compared in
        // scene coordinates.
        const QRectF inside = frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height()));
        const auto sceneRect
            = [](QQuickItem *item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); };
        QList<QQuickItem *> labels;
        QList<QQuickItem *> values;
        // Visits the item tree breadth first from the content item, under which popups are shown
        // too. Labels and values are paired below by the order in which this walk meets them.
        QList<QQuickItem *> pending { window()->contentItem() };
        while (!pending.isEmpty()) {
            QQuickItem *item = pending.takeFirst();
            if (item->objectName() == "downloadErrorLabel")
                labels.append(item);
            else if (item->objectName() == "downloadErrorValue")
                values.append(item);
            pending.append(item->childItems());
        }
        QCOMPARE(labels.size(), rows.size());
        QCOMPARE(values.size(), rows.size());
        // implicitWidth is the room the text asks for even when its item is narrower, so a label
        // that is cut short or runs over fails here. A label starting at 20 with an implicit width
        // of 100 ends at 120, and its value must start at 124 or later.
        for (qsizetype i = 0; i < rows.size(); ++i) {
            // The label's whole text ends before its value begins.
            const qreal labelEnd = labels[i]->mapToScene(QPointF(labels[i]->property("implicitWidth").toReal(), 0)).x();
            const qreal valueStart = sceneRect(values[i]).left();
            QVERIFY2(valueStart - labelEnd >= 4,
                qPrintable(labels[i]->property("text").toString()
                    + QString(" ends at %1, its value starts at %2").arg(labelEnd).arg(valueStart)));
            QVERIFY2(inside.contains(sceneRect(values[i])), qPrintable(values[i]->property("text").toString()));
        }
        for (const char *name :
            { "downloadErrorActions", "downloadErrorClose", "downloadErrorResetAll", "downloadErrorRetry" }) {
            QQuickItem *item = QuickItems::findItem(window(), name);
            QVERIFY2(QuickItems::isShown(item), name);
            QVERIFY2(inside.contains(sceneRect(item)),
                qPrintable(QString("%1 right edge %2, frame's %3")
                               .arg(name)
                               .arg(sceneRect(item).right())
                               .arg(inside.right())));
        }
    }

    // The viewer plays the common H.264 video with AAC sound in MP4.
    void viewerPlaysAnH264Clip()
    {
        if (!VideoClips::haveFfmpeg())
            QSKIP("ffmpeg is not installed (scripts/setup installs it); no video fixture");
        const QString clip = m_dir.filePath("clip.mp4");
        QVERIFY(VideoClips::makeH264Clip(clip, "green", 3));

        std::unique_ptr<QObject> holder
            = place("Item { anchors.fill: parent; property alias viewer: v; MediaViewer { id: v } }");
        QVERIFY(holder);
        QObject *viewer = holder->property("viewer").value<QObject *>();
        auto *state = viewer->property("state").value<MediaViewerState *>();
        // A list of one entry makes this page 0, hence the name videoPlayer_0 below.
        QVERIFY(state->openOn({ QVariantMap { { "id", "v" }, { "fileType", "video" }, { "filePath", clip } } }, "v"));
        QMetaObject::invokeMethod(viewer, "open");
        QTRY_VERIFY_WITH_TIMEOUT(opened("mediaViewer"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::canClick(window(), "videoPlayPause"), 20000);
        QVERIFY(QuickItems::click(window(), "videoPlayPause"));
        auto *player = qobject_cast<QMediaPlayer *>(QuickItems::find(window(), "videoPlayer_0"));
        QVERIFY(player);
        // Waiting for an error as well ends the wait as soon as playback fails, and the next line
        // then reports which error it was instead of a timeout.
        QTRY_VERIFY_WITH_TIMEOUT(player->position() > 0 || player->error() != QMediaPlayer::NoError, 30000);
        QCOMPARE(player->error(), QMediaPlayer::NoError);
        QVERIFY(player->hasVideo());
        QVERIFY(!QuickItems::isShown(QuickItems::findItem(window(), "openWithDefaultPlayer")));
    }

    void actionSheetAsksBeforeDeleting()
    {
        // The document lives in memory, and its save function reports success without writing
        // anything.
        auto document = std::make_shared<ConversationDocument>("c1",
            QList<QJsonObject> { QJsonObject { { "id", "m1" }, { "text", "hello" } } },
            [](ConversationDocument::Snapshot) -> QCoro::Task<bool> { co_return true; });
        // The services hold plain pointers to these two, and the sheet one to the handler.
        // Declared in this order, they are destroyed in reverse, so each outlives its user.
        FakeFileLauncher launcher;
        FakeShareSheet sheet;
        MessageActionHandler::Services services;
        services.actions = std::make_shared<MessageActionsService>(QUrl("http://127.0.0.1:9"), m_shell->preferences);
        services.document = document;
        services.files = &launcher;
        services.shareSheet = &sheet;
        MessageActionHandler handler(services);
        std::unique_ptr<QObject> actionSheet
            = place("MessageActionSheet {}", { { "handler", QVariant::fromValue(&handler) } });
        QVERIFY(actionSheet);
        QMetaObject::invokeMethod(actionSheet.get(), "openFor", Q_ARG(QVariant, document->at(0).toVariantMap()));
        QTRY_VERIFY_WITH_TIMEOUT(opened("messageActionSheet"), 20000);
        QVERIFY(QuickItems::findItem(window(), "messageAction_0"));
        QVERIFY(QuickItems::findItem(window(), "messageAction_8"));
        // With entries numbered from zero, finding 8 but not 9 fixes the list at nine actions.
        QVERIFY(!QuickItems::findItem(window(), "messageAction_9"));

        // Deletion is addressed by its position, so an action inserted before it shifts this
        // number; the dialog title below shows that the right one was clicked.
        QVERIFY(QuickItems::click(window(), "messageAction_2"));
        QTRY_VERIFY_WITH_TIMEOUT(opened("confirmDialog"), 20000);
        QCOMPARE(QuickItems::text(window(), "confirmDialogTitle"), "Delete Message");
        QVERIFY(QuickItems::click(window(), "confirmDialogCancel"));
        QTRY_VERIFY_WITH_TIMEOUT(!opened("confirmDialog"), 20000);
        QVERIFY(document->contains("m1"));
    }

    void multiSelectToolbar()
    {
        // Declared before the toolbar, which is bound to it, so that it is destroyed after it.
        MultiSelectController controller;
        controller.enterMultiSelectMode();
        for (const QString id : { "a", "b", "c" })
            controller.selectMessage(id);
        // The controller is declared in the QML text and passed as an initial property, so the
        // selectedCount binding has it from its first evaluation.
        std::unique_ptr<QObject> toolbar = place(
            "MultiSelectToolbar { property var controller; selectedCount: controller.selectedCount; width: 400; "
            "onCancelRequested: controller.exitMultiSelectMode() }",
            { { "controller", QVariant::fromValue(&controller) } });
        QVERIFY(toolbar);
        QTRY_COMPARE_WITH_TIMEOUT(QuickItems::text(window(), "multiSelectCount"), QString("3 selected"), 20000);
        QVERIFY(QuickItems::click(window(), "multiSelectCancel"));
        // Leaving the mode is done by the handler in the QML text, so this covers the click, the
        // toolbar's signal and the controller call together.
        QVERIFY(!controller.isMultiSelectMode());
    }
};

// Creates the application object before the slots run. The .moc include after it is needed because
// the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestConversationSheets)
#include "tst_conversation_sheets.moc"
