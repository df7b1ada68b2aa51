#include "api/chat_service.h"
#include "config/delay_scale.h"
#include "conversation/conversation_engine.h"
#include "conversation/download_service.h"
#include "conversation/download_settler.h"
#include "conversation/message_actions.h"
#include "conversation/multi_select_controller.h"
#include "conversation/sends_in_flight.h"
#include "l10n/l10n.h"
#include "platform/file_launcher.h"
#include "platform/paths.h"
#include "screens/chat_screen_state.h"
#include "screens/file_preview_state.h"
#include "screens/storage_info_state.h"
#include "share/sent_share_records.h"
#include "storage/conversation_document.h"
#include "storage/conversation_store.h"
#include "storage/local_storage_service.h"
#include "storage/message_list_codec.h"
#include "storage/stored_credentials.h"
#include "support/app_under_test.h"
#include "support/await_task.h"
#include "support/backend_devices.h"
#include "support/channel_fixture.h"
#include "support/event_order.h"
#include "support/fake_file_launcher.h"
#include "support/fake_share_sheet.h"
#include "support/held_conversation_reads.h"
#include "support/page_harness.h"
#include "support/quick_items.h"
#include "support/scaled_backend.h"
#include "support/small_file_system.h"
#include "support/stand_in_opener.h"
#include "widgets/notice_center.h"

#include <QClipboard>
#include <QCursor>
#include <QFont>
#include <QMimeData>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtQuickTest/quicktest.h>
#include <QtTest>

#include <cmath>
#include <vector>

namespace {
constexpr int kLong = 20000; // generous: the machine is busy

QString isoAt(int minute)
{
    return QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).addSecs(minute * 60).toString(Qt::ISODateWithMs);
}
} // namespace

// The conversation screen in the real window against the local backend: the
// input area's keys and button, the empty state and the list's rules.
class TestChatScreen : public QObject
{
    Q_OBJECT

    ScaledBackend m_backend { 0.05 };
    std::unique_ptr<ChannelFixture> m_channel;
    std::unique_ptr<LocalStorageService> m_storage;
    std::unique_ptr<DownloadService> m_downloads;
    std::unique_ptr<DownloadSettler> m_settler;
    std::unique_ptr<AppUnderTest> m_shell;
    std::unique_ptr<QQuickItem> m_screen;
    FakeFileLauncher m_launcher;
    // The screens' file launcher: the fake, unless a test asks for the desktop's.
    FileLauncher *m_files = &m_launcher;
    FakeShareSheet m_shareSheet;
    QString m_group = "g1";

    QQuickWindow *window() const { return m_shell->window(); }
    ChatScreenState *state() const { return m_screen->property("screenState").value<ChatScreenState *>(); }
    QQuickItem *field() const { return QuickItems::findItem(window(), "messageInput"); }
    QQuickItem *list() const { return QuickItems::findItem(window(), "messageList"); }

    void store(int count)
    {
        QList<QJsonObject> records;
        for (int i = 0; i < count; ++i)
            records.append(QJsonObject { { "id", QString("m%1").arg(i, 5, 10, QChar('0')) },
                { "text", QString("message %1").arg(i) }, { "timestamp", isoAt(i) }, { "isMe", i % 2 == 0 },
                { "status", "sent" } });
        QCoro::waitFor(m_storage->saveChatMessages("group_" + m_group, records));
        QCoro::waitFor(m_storage->flush());
    }
    // The screen over the conversation, which it starts reading.
    void openScreen()
    {
        m_screen.reset(PageHarness::createItem(*m_shell->app, "screens/ChatScreen.qml",
            { { "width", 800 }, { "height", 600 }, { "notices", QVariant::fromValue(m_shell->app->notices()) },
                { "conversation",
                    QVariantMap { { "id", "group_" + m_group }, { "type", "group" },
                        { "groupData", QVariantMap { { "id", m_group } } } } } }));
    }
    void open()
    {
        openScreen();
        QVERIFY(m_screen);
        QTRY_VERIFY_WITH_TIMEOUT(state() && state()->engine() && state()->engine()->document(), kLong);
    }
    // The storage of the screens opened next is a new one over the same root
    // (which reads every conversation from its file), whose document reads wait for release().
    HeldConversationReads &holdReads()
    {
        QCoro::waitFor(m_storage->flush());
        m_settler.reset();
        m_downloads.reset();
        auto held = std::make_unique<HeldConversationReads>(
            Paths::underRoot(m_channel->dir.path()), m_channel->preferences, [this] { return m_channel->now(); });
        HeldConversationReads &reads = *held;
        m_storage = std::move(held);
        m_downloads = std::make_unique<DownloadService>([root = m_backend.serverRoot()] { return root; },
            [this] { return StoredCredentials(m_channel->preferences).authToken(); }, m_storage->fileCache());
        m_settler = std::make_unique<DownloadSettler>(*m_downloads, *m_storage);
        return reads;
    }
    // A message of another device arrives on the live channel.
    void receive(const QString &id, int minute)
    {
        const QJsonObject message { { "id", id }, { "sourceDeviceId", "dev_peer" }, { "groupId", m_group },
            { "content", "live " + id }, { "createdAt", isoAt(minute) }, { "status", "sent" } };
        m_backend.post("/socket/emit",
            QJsonObject { { "event", "new_group_message" },
                { "args", QJsonArray { QJsonObject { { "message", message } } } },
                { "deviceId", m_channel->serverDeviceId() } });
    }
    void keys(const QString &text)
    {
        for (const QChar character : text)
            QTest::keyClick(window(), character.toLatin1());
    }
    void typeText(const QString &text)
    {
        field()->forceActiveFocus();
        QTRY_VERIFY_WITH_TIMEOUT(field()->hasActiveFocus(), kLong);
        keys(text);
    }

    // Another device of the group, with its own store, downloads and screen.
    struct Peer
    {
        explicit Peer(const DevBackend &backend)
            : channel(backend)
        { }
        ChannelFixture channel;
        std::unique_ptr<LocalStorageService> storage;
        std::unique_ptr<DownloadService> downloads;
        std::unique_ptr<DownloadSettler> settler;
    };
    ChatScreenServices servicesOf(
        ChannelFixture &channel, LocalStorageService &storage, DownloadService &downloads, DownloadSettler &settler)
    {
        return ChatScreenServices { ConversationEngine::Services { storage, channel.service,
                                        channel.manager.onConnectionStateChanged(), channel.preferences,
                                        ChatService(m_backend.apiBase(), channel.preferences), m_backend.serverRoot(),
                                        [&channel] { return channel.now(); } },
            downloads, settler };
    }
    QQuickItem *screenFor(const QString &group)
    {
        return PageHarness::createItem(*m_shell->app, "screens/ChatScreen.qml",
            { { "width", 640 }, { "height", 600 },
                { "conversation",
                    QVariantMap { { "id", "group_" + group }, { "type", "group" },
                        { "groupData", QVariantMap { { "id", group } } } } } });
    }
    static ChatScreenState *stateOf(QQuickItem *screen)
    {
        return screen->property("screenState").value<ChatScreenState *>();
    }
    // The bubble that shows the record with this id.
    QQuickItem *bubbleOf(const QString &id) const
    {
        QList<QQuickItem *> pending { list() };
        while (!pending.isEmpty()) {
            QQuickItem *item = pending.takeFirst();
            if (item->objectName() == "messageBubble" && item->property("record").toMap().value("id").toString() == id)
                return item;
            pending.append(item->childItems());
        }
        return nullptr;
    }
    // An item the bubble draws, found in its visual tree (the parts it builds
    // for some messages only are no children of it as objects).
    static QQuickItem *part(QQuickItem *bubble, const char *name)
    {
        QList<QQuickItem *> pending;
        if (bubble)
            pending.append(bubble);
        while (!pending.isEmpty()) {
            QQuickItem *item = pending.takeFirst();
            if (item->objectName() == QLatin1String(name))
                return item;
            pending.append(item->childItems());
        }
        return nullptr;
    }
    // A press on a list that still moves only stops it.
    void waitUntilStill() { QTRY_VERIFY_WITH_TIMEOUT(!list()->property("moving").toBool(), kLong); }
    // A click with this button inside the bubble's padding, beside its content.
    void clickBeside(const QString &id, Qt::MouseButton button)
    {
        waitUntilStill();
        // The click goes where the bubble is laid out, not where it was before
        // a change (multi-select's checkbox column, say) that is still to be laid out.
        QVERIFY(QQuickTest::qWaitForPolish(window()));
        QQuickItem *body = part(bubbleOf(id), "bubbleBody");
        QVERIFY(body);
        QTest::mouseClick(window(), button, Qt::NoModifier, body->mapToScene(QPointF(4, body->height() / 2)).toPoint());
    }
    bool opened(const char *name) const
    {
        QObject *popup = QuickItems::find(window(), name);
        return popup && popup->property("opened").toBool();
    }
    // Where a popup's frame or an item lies in the window.
    QRectF sceneRect(const char *name) const
    {
        QObject *found = QuickItems::find(window(), name);
        QQuickItem *item = qobject_cast<QQuickItem *>(found);
        if (!item && found)
            item = found->property("background").value<QQuickItem *>();
        return item ? item->mapRectToScene(QRectF(0, 0, item->width(), item->height())) : QRectF();
    }
    void storeRecords(const QList<QJsonObject> &records)
    {
        QCoro::waitFor(m_storage->saveChatMessages("group_" + m_group, records));
        QCoro::waitFor(m_storage->flush());
    }

    static QJsonObject fileRecord(const QString &id, int minute, QJsonObject keys)
    {
        keys.insert("id", id);
        keys.insert("timestamp", isoAt(minute));
        keys.insert("isMe", false);
        keys.insert("status", "sent");
        return keys;
    }
    static std::optional<QVariantMap> shownWith(ChatScreenState *state, const QString &key, const QVariant &value)
    {
        ConversationModel *model = state->model();
        for (int row = 0; model && row < model->rowCount(); ++row) {
            const QVariantMap record = model->get(row);
            if (record.value(key) == value)
                return record;
        }
        return std::nullopt;
    }

    // The button of the file dialog's button box with this text.
    QQuickItem *dialogButton(const QString &text) const
    {
        QList<QQuickItem *> pending { window()->contentItem() };
        while (!pending.isEmpty()) {
            QQuickItem *item = pending.takeFirst();
            if (item->inherits("QQuickAbstractButton") && item->property("text").toString().remove('&') == text
                && QuickItems::isShown(item))
                return item;
            pending.append(item->childItems());
        }
        return nullptr;
    }
    void clickItem(QQuickItem *item)
    {
        QVERIFY(item);
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier,
            item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    }
    // The notice's action button, once it shows this label, pressed.
    void pressNoticeAction(const QString &label)
    {
        QTRY_COMPARE_WITH_TIMEOUT(m_shell->app->notices()->actionLabel(), label, kLong);
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::canClick(window(), "noticeAction"), kLong);
        QCOMPARE(QuickItems::text(window(), "noticeAction"), label);
        QVERIFY(QuickItems::click(window(), "noticeAction"));
    }

public slots:
    // How far the list stands from its end, at its farthest since it was last reset.
    void noteDistanceToEnd()
    {
        m_farthestFromEnd = qMax(m_farthestFromEnd, list()->property("distanceToEnd").toReal());
    }

private:
    qreal m_farthestFromEnd = 0;

private slots:
    void initTestCase() { QVERIFY(m_backend.start()); }
    void cleanupTestCase() { ChatScreenState::setWindowServices({}); }

    void init()
    {
        m_channel = std::make_unique<ChannelFixture>(m_backend);
        QVERIFY(m_channel->registerDevice());
        m_storage = std::make_unique<LocalStorageService>(
            Paths::underRoot(m_channel->dir.path()), m_channel->preferences, [this] { return m_channel->now(); });
        m_downloads = std::make_unique<DownloadService>([root = m_backend.serverRoot()] { return root; },
            [this] { return StoredCredentials(m_channel->preferences).authToken(); }, m_storage->fileCache());
        m_settler = std::make_unique<DownloadSettler>(*m_downloads, *m_storage);
        ChatScreenState::setWindowServices([this] {
            return ChatScreenServices { ConversationEngine::Services { *m_storage, m_channel->service,
                                            m_channel->manager.onConnectionStateChanged(), m_channel->preferences,
                                            ChatService(m_backend.apiBase(), m_channel->preferences),
                                            m_backend.serverRoot(), [this] { return m_channel->now(); } },
                *m_downloads, *m_settler, m_files, &m_shareSheet };
        });
        m_shell = std::make_unique<AppUnderTest>();
        QVERIFY(m_shell->load());
    }
    void cleanup()
    {
        m_group = "g1";
        m_launcher = FakeFileLauncher();
        m_files = &m_launcher;
        m_screen.reset();
        m_shell.reset();
        m_settler.reset();
        m_downloads.reset();
        m_storage.reset();
        m_channel.reset();
    }

    // Enter with nothing but blanks sends nothing and leaves the field as it is;
    // so does the grey send button.
    void blanksSendNothing()
    {
        open();
        QSignalSpy sends(state(), &ChatScreenState::sendRequested);
        typeText("   ");
        QVERIFY(!state()->canSend());
        QTest::keyClick(window(), Qt::Key_Return);
        QVERIFY(QuickItems::click(window(), "sendButton"));
        QCOMPARE(sends.size(), 0);
        QCOMPARE(field()->property("text").toString(), QString("   "));
    }

    void enterSendsAndClears()
    {
        open();
        QSignalSpy sends(state(), &ChatScreenState::sendRequested);
        typeText("  hello ");
        QVERIFY(state()->canSend());
        QTest::keyClick(window(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(sends.size(), 1, kLong);
        QCOMPARE(sends.at(0).at(0).toString(), QString("hello"));
        QCOMPARE(field()->property("text").toString(), QString());
        QVERIFY(!state()->canSend());
    }

    // The field's keys: Enter without Shift (other modifiers do not matter) is
    // taken and sends what there is; its repeats, Shift+Enter, the keypad's
    // Enter and other keys pass on to the field.
    void enterSendsAndShiftEnterBreaksTheLine()
    {
        open();
        QSignalSpy sends(state(), &ChatScreenState::sendRequested);
        state()->setInputText("   ");
        QVERIFY(!state()->handleInputKey(Qt::Key_Return, Qt::ShiftModifier, false));
        QVERIFY(!state()->handleInputKey(Qt::Key_Enter, Qt::KeypadModifier, false));
        QVERIFY(!state()->handleInputKey(Qt::Key_A, Qt::NoModifier, false));
        // Blank text and no files: Enter is handled and sends nothing.
        QVERIFY(state()->handleInputKey(Qt::Key_Return, Qt::ControlModifier, false));
        QCOMPARE(sends.size(), 0);
        state()->setInputText("x");
        QVERIFY(!state()->handleInputKey(Qt::Key_Return, Qt::NoModifier, true));
        QCOMPARE(sends.size(), 0);
        QCOMPARE(state()->inputText(), QString("x"));
        QVERIFY(state()->handleInputKey(Qt::Key_Return, Qt::ControlModifier, false));
        QCOMPARE(sends.size(), 1);
    }

    void lineBreaks_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Shift+Enter") << int(Qt::Key_Return) << int(Qt::ShiftModifier);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    }

    void lineBreaks()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        open();
        QSignalSpy sends(state(), &ChatScreenState::sendRequested);
        typeText("a");
        QTest::keyClick(window(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        keys("b");
        QCOMPARE(field()->property("text").toString(), QString("a\nb"));
        QCOMPARE(sends.size(), 0);
    }

    // The paste keys in the field: a copied file joins the pending strip (the
    // field's own paste would put its address into the text); text goes into the field.
    void pasteInTheField_data()
    {
        QTest::addColumn<bool>("copiedFile");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("key");
        QTest::newRow("file, Ctrl+V") << true << int(Qt::ControlModifier) << int(Qt::Key_V);
        QTest::newRow("file, Shift+Insert") << true << int(Qt::ShiftModifier) << int(Qt::Key_Insert);
        QTest::newRow("text, Ctrl+V") << false << int(Qt::ControlModifier) << int(Qt::Key_V);
    }

    void pasteInTheField()
    {
        QFETCH(bool, copiedFile);
        QFETCH(int, modifiers);
        QFETCH(int, key);
        const QString path = m_channel->dir.filePath("copied.txt");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("copied") == 6);
        file.close();
        auto *clipboard = new QMimeData;
        if (copiedFile)
            clipboard->setUrls({ QUrl::fromLocalFile(path) });
        else
            clipboard->setText("pasted words");
        QGuiApplication::clipboard()->setMimeData(clipboard);

        open();
        typeText("a");
        QTest::keyClick(window(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QTRY_COMPARE_WITH_TIMEOUT(state()->pendingCount(), copiedFile ? 1 : 0, kLong);
        QCOMPARE(field()->property("text").toString(), copiedFile ? QString("a") : QString("apasted words"));
        QTRY_COMPARE_WITH_TIMEOUT(
            QuickItems::isShown(QuickItems::findItem(window(), "pendingTile")), copiedFile, kLong);
    }

    void emptyState()
    {
        open();
        QVERIFY(QuickItems::isShown(QuickItems::findItem(window(), "chatEmptyState")));
        QVERIFY(!QuickItems::isShown(list()));
    }

    // The filter the home window hands in narrows the list and follows it; the
    // panel shows only while the window asks for it and hands back the edited
    // filter on Confirm.
    void handedFilterNarrowsTheList()
    {
        storeRecords(
            { fileRecord("t1", 1, { { "text", "monthly REPORT" } }), fileRecord("t2", 2, { { "text", "hello" } }),
                fileRecord("f1", 3, { { "text", "" }, { "fileType", "document" }, { "fileName", "report.pdf" } }),
                fileRecord("i1", 4, { { "text", "" }, { "fileType", "image" }, { "fileName", "shot.png" } }) });
        open();
        QTRY_COMPARE_WITH_TIMEOUT(list()->property("count").toInt(), 4, kLong);
        const auto shownIds = [this] {
            QStringList ids;
            for (const char *id : { "t1", "t2", "f1", "i1" })
                if (bubbleOf(id))
                    ids.append(id);
            return ids;
        };
        const auto hand = [this](const QVariant &params) { m_screen->setProperty("filterParams", params); };

        hand(QVariantMap { { "searchKeyword", "Report" } });
        QTRY_COMPARE_WITH_TIMEOUT(list()->property("count").toInt(), 2, kLong);
        QTRY_COMPARE_WITH_TIMEOUT(shownIds(), QStringList({ "t1", "f1" }), kLong);
        hand(QVariantMap { { "type", 2 } });
        QTRY_COMPARE_WITH_TIMEOUT(shownIds(), QStringList({ "i1" }), kLong);
        hand(QVariantMap { { "type", 3 } });
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(QuickItems::findItem(window(), "chatEmptyState")), kLong);
        hand(QVariant());
        QTRY_COMPARE_WITH_TIMEOUT(list()->property("count").toInt(), 4, kLong);

        QQuickItem *panel = QuickItems::findItem(window(), "messageFilterPanel");
        QVERIFY(panel);
        QVERIFY(!QuickItems::isShown(panel));
        QSignalSpy updated(m_screen.get(), SIGNAL(filterParamsUpdated(QVariant)));
        m_screen->setProperty("showFilterPanel", true);
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::canClick(window(), "messageFilterType_1"), kLong);
        QVERIFY(QuickItems::click(window(), "messageFilterType_1"));
        QVERIFY(QuickItems::click(window(), "messageFilterConfirm"));
        QTRY_COMPARE_WITH_TIMEOUT(updated.size(), 1, kLong);
        const QVariantMap confirmed = updated.first().first().toMap();
        QCOMPARE(confirmed.value("type").toInt(), 1);
        QCOMPARE(confirmed.value("searchKeyword").toString(), QString());
    }

    // A pull asks for older history with its notice while there is more and
    // no page is on its way; otherwise it ends at once and shows nothing more.
    void pullForHistory()
    {
        store(3);
        open();
        NoticeCenter *notices = m_shell->app->notices();
        QVERIFY(state()->engine()->hasMoreHistory());
        QVERIFY(state()->refreshRequested());
        QCOMPARE(notices->text(), L10n::instance().texts()->loadingMoreMessages());
        QVERIFY(state()->engine()->isLoadingMore());
        const int waiting = notices->pendingCount();
        QVERIFY(!state()->refreshRequested());
        QCOMPARE(notices->pendingCount(), waiting);
        QTRY_VERIFY_WITH_TIMEOUT(!state()->engine()->isLoadingMore(), kLong);
    }

    // Each file message shows the file on disk or where its download stands;
    // nothing is loaded from the network for a preview.
    void filePreviews()
    {
        const QString picture = m_channel->dir.filePath("photo one.png");
        QImage image(300, 200, QImage::Format_RGB32);
        image.fill(Qt::green);
        QVERIFY(image.save(picture));
        const QString document = m_channel->dir.filePath("report.pdf");
        QFile file(document);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("pdf") == 3);
        file.close();
        const auto record = [](const QString &id, int minute, QJsonObject keys) {
            keys.insert("id", id);
            keys.insert("timestamp", isoAt(minute));
            keys.insert("isMe", false);
            keys.insert("status", "sent");
            return keys;
        };
        QCoro::waitFor(m_storage->saveChatMessages("group_" + m_group,
            { record("img", 1,
                  { { "fileType", "image" }, { "fileName", "photo one.png" }, { "filePath", picture },
                      { "fileUrl", "/api/files/img" } }),
                record(
                    "doc", 2, { { "fileType", "document" }, { "fileName", "report.pdf" }, { "filePath", document } }),
                record("remote", 3,
                    { { "fileType", "image" }, { "fileName", "far.png" }, { "fileUrl", "/api/files/far" } }),
                record("nourl", 4, { { "fileType", "other" }, { "fileName", "lost.bin" } }) }));
        QCoro::waitFor(m_storage->flush());
        // The backend holds the remote image's download until it is let go.
        const auto dropHolds = qScopeGuard([this] { m_backend.reset(); });
        m_backend.post("/holds", QJsonObject { { "path", "/api/files/far" } });
        open();
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(QuickItems::findItem(window(), "imageTile")), kLong);
        QQuickItem *tile = QuickItems::findItem(window(), "imageTile");
        QCOMPARE(QSizeF(tile->width(), tile->height()), QSizeF(200, 150));
        QTRY_COMPARE_WITH_TIMEOUT(
            QuickItems::findItem(window(), "imageTilePicture")->property("status").toInt(), 1, kLong); // Image.Ready
        QCOMPARE(QuickItems::text(window(), "fileChipName"), QString("report.pdf"));
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(QuickItems::findItem(window(), "downloadingPreview")), kLong);
        QVERIFY(QuickItems::isShown(QuickItems::findItem(window(), "notFoundPreview")));
        // The record of the file on disk is marked as downloaded there.
        QTRY_VERIFY_WITH_TIMEOUT(state()->model()->get(0).value("downloadCompleted").toBool(), kLong);
        QCOMPARE(state()->model()->get(0).value("localFilePath").toString(), picture);
        // The remote image is only ever downloaded (with the token), never loaded by an image element.
        // The preview shows the download running before its request has reached the backend.
        QTRY_COMPARE_WITH_TIMEOUT(m_backend.requests("/api/files/far").size(), 1, kLong);
        QVERIFY(
            m_backend.requests("/api/files/far").first()["headers"]["authorization"].toString().startsWith("Bearer "));
        // Let go, the download meets the backend's 404 and the preview tells it failed.
        QCOMPARE(m_backend.post("/holds/release")["released"].toInt(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(QuickItems::findItem(window(), "failedPreview")), kLong);
        QVERIFY(!QuickItems::isShown(QuickItems::findItem(window(), "downloadingPreview")));
    }

    // A file message that came without a name shows that its download waits
    // for a tap; the download controls then fetch it under a made-up name, as
    // one whose name is a path lands by that name's last part, in the cache.
    void namelessFilesDownloadByHand_data()
    {
        QTest::addColumn<QJsonObject>("keys");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("storedAs");
        QTest::newRow("download") << QJsonObject() << "prepareDownloadPreview"
                                  << "unknown_file_";
        QTest::newRow("retry after a failure")
            << QJsonObject { { "downloadFailed", true }, { "failureReason", "earlier" } } << "failedRetryButton"
            << "unknown_file_";
        QTest::newRow("sent from here, copy gone")
            << QJsonObject { { "isMe", true }, { "isLocalSent", true } } << "notFoundPreview"
            << "unknown_file_";
        QTest::newRow("a path for a name") << QJsonObject { { "fileName", "../../up/../outside.bin" } } << ""
                                           << "outside_";
    }
    void namelessFilesDownloadByHand()
    {
        QFETCH(QJsonObject, keys);
        QFETCH(QString, control);
        QFETCH(QString, storedAs);
        m_group = "nameless";
        const BackendDevice peer = registerBackendDevice(m_backend, "local-nameless-peer");
        putBackendGroup(m_backend, m_group, { m_channel->serverDeviceId(), peer.serverId });
        const QJsonObject message = m_backend
                                        .post("/files",
                                            QJsonObject { { "senderId", peer.serverId }, { "groupId", m_group },
                                                { "fileName", "on the server.bin" }, { "size", 3000 } })
                                        .toObject();
        const QString url = message.value("fileUrl").toString();
        // The history the screen reads tells nothing more of the message.
        m_backend.script({ { "method", "GET" }, { "path", "/api/messages/group/" + m_group },
            { "body",
                QJsonObject { { "success", true }, { "groupId", m_group }, { "messages", QJsonArray() },
                    { "pagination", QJsonObject { { "total", 0 }, { "hasMore", false } } } } } });
        const auto dropScripts = qScopeGuard([this] { m_backend.reset(); });
        QJsonObject record = fileRecord("nameless", 1, { { "fileType", "other" }, { "fileUrl", url } });
        for (auto key = keys.begin(); key != keys.end(); ++key)
            record.insert(key.key(), key.value());
        storeRecords({ record });
        open();
        if (!control.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(QuickItems::canClick(window(), control), kLong);
            // Nothing is fetched before the tap.
            QCOMPARE(m_backend.requests(url).size(), 0);
            clickItem(QuickItems::findItem(window(), control));
        }
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(QuickItems::findItem(window(), "fileChip")), kLong);
        QCOMPARE(m_backend.requests(url).size(), 1);
        const QFileInfo stored(state()->model()->get(0).value("localFilePath").toString());
        QVERIFY2(stored.fileName().startsWith(storedAs), qPrintable(stored.filePath()));
        QCOMPARE(stored.absolutePath(), QDir(m_storage->getPermanentStoragePath()).filePath("files_cache"));
        QCOMPARE(stored.size(), 3000);
    }

    // A tap on an image on disk opens the media viewer on that message among
    // the conversation's media; a tap on a document hands its path to the
    // desktop's default application; one on a file without an address tells
    // that it cannot be downloaded.
    void tapsOpenFiles()
    {
        const QString picture = m_channel->dir.filePath("seen.png");
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(Qt::blue);
        QVERIFY(image.save(picture));
        const QString document = m_channel->dir.filePath("notes $1; 'a'.txt");
        QFile file(document);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("text") == 4);
        file.close();
        QCoro::waitFor(m_storage->saveChatMessages("group_" + m_group,
            { fileRecord("lost", 1, { { "fileType", "image" }, { "fileName", "lost.png" } }),
                fileRecord("seen", 2, { { "fileType", "image" }, { "fileName", "seen.png" }, { "filePath", picture } }),
                fileRecord("doc", 3,
                    { { "fileType", "document" }, { "fileName", "notes.txt" }, { "filePath", document } }) }));
        QCoro::waitFor(m_storage->flush());
        open();

        // A file without an address cannot be downloaded again, and the tap says so.
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(QuickItems::findItem(window(), "notFoundPreview")), kLong);
        QVERIFY(QuickItems::click(window(), "notFoundPreview"));
        QTRY_COMPARE_WITH_TIMEOUT(m_shell->app->notices()->text(),
            QString("File information is missing; the file cannot be downloaded again"), kLong);

        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(QuickItems::findItem(window(), "imageTile")), kLong);
        QVERIFY(QuickItems::click(window(), "imageTile"));
        QObject *viewer = QuickItems::find(window(), "mediaViewer");
        QVERIFY(viewer);
        QTRY_VERIFY_WITH_TIMEOUT(viewer->property("opened").toBool(), kLong);
        QCOMPARE(QuickItems::text(window(), "mediaCounter"), QString("2 / 2"));
        QCOMPARE(QuickItems::text(window(), "mediaTitle"), QString("seen.png"));
        QVERIFY(QuickItems::click(window(), "mediaBack"));
        QTRY_VERIFY_WITH_TIMEOUT(!viewer->property("visible").toBool(), kLong);

        QVERIFY(QuickItems::click(window(), "fileChip"));
        QCOMPARE(m_launcher.opened, QStringList { document });
    }

    void launchersTellTheOpenersAnswer_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QString>("handed");
        using Answer = StandInOpener::Answer;
        const QString opened = "File location opened";
        const QString notOpened = "Cannot open the file location";
        QTest::newRow("file menu, refused") << "fileMenu" << int(Answer::Refuses) << notOpened << "folder";
        QTest::newRow("file menu, taken") << "fileMenu" << int(Answer::Takes) << opened << "folder";
        QTest::newRow("file menu, runs on") << "fileMenu" << int(Answer::RunsOn) << opened << "folder";
        QTest::newRow("action sheet, refused") << "actionSheet" << int(Answer::Refuses) << notOpened << "folder";
        QTest::newRow("action sheet, taken") << "actionSheet" << int(Answer::Takes) << opened << "folder";
        QTest::newRow("text menu, refused") << "textMenu" << int(Answer::Refuses) << notOpened << "folder";
        QTest::newRow("file, refused") << "chip" << int(Answer::Refuses) << "Cannot open file: "
                                       << "file";
        QTest::newRow("link, refused") << "link" << int(Answer::Refuses) << "Cannot open the link"
                                       << "https://palimo.app/trip";
    }

    // Each way the window hands a file or a link to the desktop goes through
    // the desktop's own opener and tells what it answered, through the real
    // menus and taps: an opener that found nothing to open it with is a red
    // failure notice (the file's with the opener's complaint), never the
    // success one; one that took it, or runs on beside the application it
    // started, is the success notice. Without a file manager on the session
    // bus, the location is the file's folder.
    void launchersTellTheOpenersAnswer()
    {
        QFETCH(QString, way);
        QFETCH(int, answer);
        QFETCH(QString, notice);
        QFETCH(QString, handed);
        StandInOpener opener;
        QVERIFY(opener.isValid());
        opener.answer(StandInOpener::Answer(answer));
        m_files = &FileLauncher::instance();
        const QString document = m_channel->dir.filePath("opened doc.pdf");
        QFile file(document);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("pdf") == 3);
        file.close();
        storeRecords({ fileRecord("doc", 1,
            { { "fileType", "document" }, { "fileName", "opened doc.pdf" }, { "filePath", document },
                { "text", "the plan: palimo.app/trip" } }) });
        open();
        QTRY_VERIFY_WITH_TIMEOUT(state()->actions() && QuickItems::isShown(part(bubbleOf("doc"), "fileChip")), kLong);
        waitUntilStill();
        QQuickItem *chip = part(bubbleOf("doc"), "fileChip");
        QQuickItem *text = part(bubbleOf("doc"), "messageText");
        QVERIFY(chip && text);
        const auto rightClick = [this](QQuickItem *item, const char *menu) {
            const QPoint at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
            QCursor::setPos(window()->mapToGlobal(at));
            QTest::mouseClick(window(), Qt::RightButton, Qt::NoModifier, at);
            QTRY_VERIFY_WITH_TIMEOUT(opened(menu), kLong);
        };
        if (way == "fileMenu") {
            rightClick(chip, "fileContextMenu");
            QVERIFY(QuickItems::click(window(), "fileMenuOpenLocation"));
        } else if (way == "textMenu") {
            rightClick(text, "clickableTextMenu");
            QVERIFY(QuickItems::click(window(), "textMenuOpenLocation"));
        } else if (way == "actionSheet") {
            clickBeside("doc", Qt::RightButton);
            QTRY_VERIFY_WITH_TIMEOUT(opened("messageActionSheet"), kLong);
            QVERIFY(QQuickTest::qWaitForPolish(window()));
            QVERIFY(QuickItems::click(window(), QString("messageAction_%1").arg(MessageAction::OpenFileLocation)));
            // The action runs once the sheet has closed.
            QTRY_VERIFY_WITH_TIMEOUT(!opened("messageActionSheet"), kLong);
        } else if (way == "chip") {
            QVERIFY(QuickItems::click(window(), "fileChip"));
        } else {
            QRectF box;
            QMetaObject::invokeMethod(text, "positionToRectangle", Q_RETURN_ARG(QRectF, box), Q_ARG(int, 12));
            QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, text->mapToScene(box.center()).toPoint());
        }

        const QString address = handed == "folder" ? QFileInfo(document).absolutePath()
            : handed == "file"                     ? QFileInfo(document).absoluteFilePath()
                                                   : handed;
        QTRY_COMPARE_WITH_TIMEOUT(opener.handed(), QStringList { address }, kLong);
        const QString expected = way == "chip" ? notice + StandInOpener::complaint(address) : notice;
        NoticeCenter *notices = m_shell->app->notices();
        QTRY_COMPARE_WITH_TIMEOUT(notices->text(), expected, kLong);
        if (answer == int(StandInOpener::Answer::Refuses))
            QCOMPARE(notices->color(), QColor(0xF4, 0x43, 0x36));
    }

    // A right click on a document on disk opens its own menu, whole inside the
    // window also at the file's right end: the path goes to the clipboard (the
    // notice floats above the input field), the file manager shows the file,
    // and Delete asks first, its two answers on one line as the tables write
    // them, and removes the message from this device only.
    void filePreviewMenu()
    {
        const QString document = m_channel->dir.filePath("menu doc.pdf");
        QFile file(document);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("pdf") == 3);
        file.close();
        // An own message: its file lies at the window's right edge.
        QJsonObject own = fileRecord(
            "doc", 1, { { "fileType", "document" }, { "fileName", "menu doc.pdf" }, { "filePath", document } });
        own.insert("isMe", true);
        storeRecords({ own });
        open();
        QTRY_VERIFY_WITH_TIMEOUT(state()->actions() && QuickItems::isShown(part(bubbleOf("doc"), "fileChip")), kLong);
        const auto openMenu = [this] {
            waitUntilStill();
            QQuickItem *chip = part(bubbleOf("doc"), "fileChip");
            QVERIFY(chip);
            // The menu opens at the pointer, as for a user's click.
            const QPoint at = chip->mapToScene(QPointF(chip->width() / 2, chip->height() / 2)).toPoint();
            QCursor::setPos(window()->mapToGlobal(at));
            QTest::mouseClick(window(), Qt::RightButton, Qt::NoModifier, at);
            QTRY_VERIFY_WITH_TIMEOUT(opened("fileContextMenu"), kLong);
            QVERIFY(!opened("messageActionSheet"));
            const QRectF menu = sceneRect("fileContextMenu");
            QVERIFY2(QRectF(0, 0, window()->width(), window()->height()).adjusted(8, 8, -8, -8).contains(menu),
                qPrintable(QString("menu at %1,%2 %3x%4 in a window %5 wide")
                               .arg(menu.x())
                               .arg(menu.y())
                               .arg(menu.width())
                               .arg(menu.height())
                               .arg(window()->width())));
        };
        const auto choose = [this](const char *item) {
            QVERIFY(QuickItems::click(window(), item));
            QTRY_VERIFY_WITH_TIMEOUT(
                !QuickItems::find(window(), "fileContextMenu")->property("visible").toBool(), kLong);
        };

        openMenu();
        QCOMPARE(QuickItems::text(window(), "fileMenuCopy"), QString("Copy File"));
        QCOMPARE(QuickItems::text(window(), "fileMenuOpenLocation"), QString("Open File Location"));
        QCOMPARE(QuickItems::text(window(), "fileMenuDelete"), QString("Delete"));
        choose("fileMenuCopy");
        const QMimeData *copied = QGuiApplication::clipboard()->mimeData();
        QVERIFY(copied);
        QCOMPARE(copied->text(), document);
        QCOMPARE(copied->urls(), QList<QUrl> { QUrl::fromLocalFile(document) });
        QTRY_COMPARE_WITH_TIMEOUT(m_shell->app->notices()->text(), QString("File path copied"), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(sceneRect("noticeBar").isValid(), kLong);
        QVERIFY2(sceneRect("noticeBar").bottom() <= sceneRect("inputArea").top(),
            qPrintable(QString("notice ends at %1, the input starts at %2")
                           .arg(sceneRect("noticeBar").bottom())
                           .arg(sceneRect("inputArea").top())));

        openMenu();
        choose("fileMenuOpenLocation");
        QCOMPARE(m_launcher.revealed, QStringList { document });
        QTRY_COMPARE_WITH_TIMEOUT(m_shell->app->notices()->text(), QString("File location opened"), kLong);

        // A file gone from the disk leaves only Delete.
        QVERIFY(QFile::remove(document));
        openMenu();
        QVERIFY(!QuickItems::isShown(QuickItems::findItem(window(), "fileMenuCopy")));
        QVERIFY(!QuickItems::isShown(QuickItems::findItem(window(), "fileMenuOpenLocation")));
        choose("fileMenuDelete");
        QTRY_VERIFY_WITH_TIMEOUT(opened("confirmDialog"), kLong);
        QCOMPARE(QuickItems::text(window(), "confirmDialogTitle"), QString("Delete Message"));
        QQuickItem *cancel = QuickItems::findItem(window(), "confirmDialogCancel");
        QQuickItem *confirm = QuickItems::findItem(window(), "confirmDialogConfirm");
        QVERIFY(cancel && confirm);
        const QFont cancelFont = cancel->property("font").value<QFont>();
        QCOMPARE(cancelFont.capitalization(), QFont::MixedCase);
        QQuickItem *confirmLabel = confirm->property("contentItem").value<QQuickItem *>();
        QVERIFY(confirmLabel);
        QCOMPARE(confirmLabel->property("font").value<QFont>(), cancelFont);
        QCOMPARE(confirmLabel->property("verticalAlignment").toInt(), int(Qt::AlignVCenter));
        QCOMPARE(sceneRect("confirmDialogConfirm").center().y(), sceneRect("confirmDialogCancel").center().y());
        QVERIFY(QuickItems::click(window(), "confirmDialogConfirm"));
        QTRY_VERIFY_WITH_TIMEOUT(!shownWith(state(), "id", "doc"), kLong);
        QTRY_COMPARE_WITH_TIMEOUT(m_shell->app->notices()->text(), QString("Message deleted"), kLong);
        QVERIFY(m_backend.requests("/api/messages/doc").isEmpty());
        // Stored without it.
        QVERIFY(QCoro::waitFor(m_storage->loadChatMessages("group_" + m_group)).isEmpty());
    }

    // A record without an id cannot be found to be deleted: the menu's Delete
    // says so, in the reader's language, and keeps it, on screen and stored.
    void fileMenuDeleteOfARecordWithoutAnId_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("notice");
        QTest::newRow("en") << "en"
                            << "Delete failed with error: The message ID is empty";
        QTest::newRow("de") << "de"
                            << "Löschen fehlgeschlagen, Fehler: Die Nachrichten-ID ist leer";
    }
    void fileMenuDeleteOfARecordWithoutAnId()
    {
        QFETCH(QString, language);
        QFETCH(QString, notice);
        QVERIFY(L10n::instance().setLocale(AppLocale(language)));
        const auto english = qScopeGuard([] { L10n::instance().setLocale(AppLocale("en")); });
        const QString document = m_channel->dir.filePath("no id.pdf");
        QFile file(document);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("pdf") == 3);
        file.close();
        QJsonObject record = fileRecord(
            QString(), 1, { { "fileType", "document" }, { "fileName", "no id.pdf" }, { "filePath", document } });
        record.remove("id");
        storeRecords({ record });
        open();
        QTRY_VERIFY_WITH_TIMEOUT(
            state()->actions() && QuickItems::isShown(part(bubbleOf(QString()), "fileChip")), kLong);
        waitUntilStill();
        QQuickItem *chip = part(bubbleOf(QString()), "fileChip");
        QTest::mouseClick(window(), Qt::RightButton, Qt::NoModifier,
            chip->mapToScene(QPointF(chip->width() / 2, chip->height() / 2)).toPoint());
        QTRY_VERIFY_WITH_TIMEOUT(opened("fileContextMenu"), kLong);
        QVERIFY(QuickItems::click(window(), "fileMenuDelete"));
        QTRY_VERIFY_WITH_TIMEOUT(opened("confirmDialog"), kLong);
        QVERIFY(QuickItems::click(window(), "confirmDialogConfirm"));
        QTRY_COMPARE_WITH_TIMEOUT(m_shell->app->notices()->text(), notice, kLong);
        QVERIFY(shownWith(state(), "fileName", "no id.pdf"));
        QCOMPARE(QCoro::waitFor(m_storage->loadChatMessages("group_" + m_group)).size(), 1);
    }

    // Beyond the three downloads that run, each received file waits with its
    // own place in the queue, and the places move up as downloads end.
    void queuedPreviewsShowTheirPlaces()
    {
        m_group = "queue";
        const BackendDevice peer = registerBackendDevice(m_backend, "local-queue-peer");
        putBackendGroup(m_backend, m_group, { m_channel->serverDeviceId(), peer.serverId });
        // Every download is held in the backend until the test lets it go;
        // the holds go with the test.
        const auto dropHolds = qScopeGuard([this] { m_backend.reset(); });
        QList<QJsonObject> records;
        QStringList urls;
        for (int i = 0; i < 5; ++i) {
            const QString name = QString("queued%1.bin").arg(i);
            const QJsonObject message = m_backend
                                            .post("/files",
                                                QJsonObject { { "senderId", peer.serverId }, { "groupId", m_group },
                                                    { "fileName", name }, { "size", 256 * 1024 } })
                                            .toObject();
            records.append(fileRecord(message.value("id").toString(), i + 1,
                { { "fileType", "other" }, { "fileName", name }, { "fileUrl", message.value("fileUrl") },
                    { "fileSize", 256 * 1024 } }));
            urls.append(message.value("fileUrl").toString());
            m_backend.post("/holds", QJsonObject { { "path", urls.last() } });
        }
        storeRecords(records);
        open();
        const auto queuedTexts = [this] {
            QStringList texts;
            QList<QQuickItem *> pending { list() };
            while (!pending.isEmpty()) {
                QQuickItem *item = pending.takeFirst();
                if (item->objectName() == "queuedText" && QuickItems::isShown(item))
                    texts.append(item->property("text").toString());
                pending.append(item->childItems());
            }
            texts.sort();
            return texts;
        };
        const QString queuing = L10n::instance().texts()->queuing();
        const auto running = [this, &urls] {
            QStringList asked;
            for (const QString &url : std::as_const(urls)) {
                if (!m_backend.requests(url).isEmpty())
                    asked.append(url);
            }
            return asked;
        };
        QTRY_COMPARE_WITH_TIMEOUT(queuedTexts(), QStringList({ queuing + " (1)", queuing + " (2)" }), kLong);
        QTRY_COMPARE_WITH_TIMEOUT(running().size(), 3, kLong);
        QCOMPARE(queuedTexts(), QStringList({ queuing + " (1)", queuing + " (2)" }));
        // One download ends: the first waiting file takes its place.
        QCOMPARE(
            m_backend.post("/holds/release", QJsonObject { { "path", running().first() } })["released"].toInt(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(running().size(), 4, kLong);
        QTRY_COMPARE_WITH_TIMEOUT(queuedTexts(), QStringList({ queuing + " (1)" }), kLong);
    }

    // The disk fills during the session, then a picture is sent: its copy for
    // the cache cannot be written, and the own bubble shows the picture from
    // where it was sent, not a file to download.
    void anOwnPictureStaysShownWhenTheDiskIsFull()
    {
        SmallFileSystem disk;
        QVERIFY2(disk.isMounted(), qPrintable(disk.error()));
        m_group = "full";
        putBackendGroup(m_backend, m_group, { m_channel->serverDeviceId() });
        m_settler.reset();
        m_downloads.reset();
        m_storage = std::make_unique<LocalStorageService>(
            Paths::underRoot(disk.path()), m_channel->preferences, [this] { return m_channel->now(); });
        m_downloads = std::make_unique<DownloadService>([root = m_backend.serverRoot()] { return root; },
            [this] { return StoredCredentials(m_channel->preferences).authToken(); }, m_storage->fileCache());
        m_settler = std::make_unique<DownloadSettler>(*m_downloads, *m_storage);
        const QString picture = m_channel->dir.filePath("sent.png");
        QImage image(60, 40, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        QVERIFY(image.save(picture));
        open();
        QVERIFY2(disk.fill(), "the small file system did not fill");

        state()->sender()->sendFileMessage(picture, "sent.png", "image");
        std::optional<QVariantMap> sent;
        QTRY_VERIFY_WITH_TIMEOUT((sent = shownWith(state(), "fileName", "sent.png"))
                && sent->value("status").toString() == "sent" && !sent->value("fileUrl").toString().isEmpty(),
            kLong);
        QCOMPARE(sent->value("filePath").toString(), picture);
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(QuickItems::findItem(window(), "imageTile")), kLong);
        QTRY_COMPARE_WITH_TIMEOUT(
            QuickItems::findItem(window(), "imageTilePicture")->property("status").toInt(), 1, kLong); // Image.Ready
        QVERIFY(!QuickItems::isShown(QuickItems::findItem(window(), "notFoundPreview")));
        m_screen.reset();
        disk.makeRoom();
        QCoro::waitFor(m_storage->flush());
        m_settler.reset();
        m_downloads.reset();
        m_storage.reset();
    }

    // In the longest languages, each card that tells where a file stands
    // keeps its drawn texts inside its box in the message pane at the
    // window's smallest width: not found, failed, downloading and queued.
    void fileCardsKeepTheirTextsInside_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::newRow("German") << "de";
        QTest::newRow("Japanese") << "ja";
    }
    void fileCardsKeepTheirTextsInside()
    {
        QFETCH(QString, locale);
        m_shell = std::make_unique<AppUnderTest>(AppLocale(locale));
        QVERIFY(m_shell->load());
        QList<QJsonObject> records {
            fileRecord("lost", 1, { { "fileType", "other" }, { "fileName", "verloren.bin" } }),
            fileRecord("failed", 2,
                { { "fileType", "document" }, { "fileName", "Quartalsbericht mit allen Anhängen 2026.pdf" },
                    { "fileUrl", "/api/files/failed-card" }, { "downloadFailed", true } }),
        };
        QJsonArray holds;
        for (int i = 1; i <= 4; ++i) {
            const QString path = QString("/api/files/held-%1").arg(i);
            records.append(fileRecord(QString("held%1").arg(i), 2 + i,
                { { "fileType", "document" }, { "fileName", QString("held %1.pdf").arg(i) }, { "fileUrl", path } }));
            holds.append(QJsonObject { { "path", path } });
        }
        storeRecords(records);
        const auto dropHolds = qScopeGuard([this] { m_backend.reset(); });
        m_backend.post("/holds", holds);
        openScreen();
        // The message pane beside the group list (280 px) at the window's
        // smallest width, tall enough to hold every card.
        m_screen->setWidth(window()->minimumWidth() - 280);
        m_screen->setHeight(1600);
        QTRY_VERIFY_WITH_TIMEOUT(state() && state()->engine() && state()->engine()->document(), kLong);

        const QStringList cards { "notFoundPreview", "failedPreview", "downloadingPreview", "queuedPreview" };
        for (const QString &card : cards)
            QTRY_VERIFY2_WITH_TIMEOUT(
                QuickItems::isShown(QuickItems::findItem(window(), card)), qPrintable(card), kLong);
        QVERIFY(QQuickTest::qWaitForPolish(window()));
        for (const QString &card : cards) {
            QQuickItem *box = QuickItems::findItem(window(), card);
            const QRectF inside = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
            QList<QQuickItem *> pending { box };
            int texts = 0;
            while (!pending.isEmpty()) {
                QQuickItem *item = pending.takeFirst();
                pending.append(item->childItems());
                if (!item->inherits("QQuickText") || !QuickItems::isShown(item)
                    || item->property("text").toString().isEmpty())
                    continue;
                ++texts;
                // Where the text is drawn: its lines, placed by its alignment in the item.
                const qreal contentWidth = item->property("contentWidth").toReal();
                const qreal contentHeight = item->property("contentHeight").toReal();
                const int alignment = item->property("effectiveHorizontalAlignment").toInt();
                const qreal x = alignment == Qt::AlignHCenter ? (item->width() - contentWidth) / 2
                    : alignment == Qt::AlignRight             ? item->width() - contentWidth
                                                              : 0;
                const QRectF drawn = item->mapRectToScene(QRectF(x, 0, contentWidth, contentHeight));
                QVERIFY2(inside.adjusted(-0.5, -0.5, 0.5, 0.5).contains(drawn),
                    qPrintable(QString("%1: \"%2\" drawn over %3..%4 x %5..%6, the box %7..%8 x %9..%10")
                                   .arg(card, item->property("text").toString())
                                   .arg(drawn.left())
                                   .arg(drawn.right())
                                   .arg(drawn.top())
                                   .arg(drawn.bottom())
                                   .arg(inside.left())
                                   .arg(inside.right())
                                   .arg(inside.top())
                                   .arg(inside.bottom())));
            }
            QVERIFY2(texts >= 1, qPrintable(card));
        }
    }

    // The failed preview's Retry asks for the file again; Details shows why
    // the last attempt failed.
    void failedPreviewRetriesAndTells()
    {
        QCoro::waitFor(m_storage->saveChatMessages("group_" + m_group,
            { fileRecord("failed", 1,
                { { "fileType", "document" }, { "fileName", "gone.pdf" }, { "fileUrl", "/api/files/gone" },
                    { "downloadFailed", true }, { "failureReason", "earlier failure" } }) }));
        QCoro::waitFor(m_storage->flush());
        open();
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(QuickItems::findItem(window(), "failedPreview")), kLong);
        QCOMPARE(m_backend.requests("/api/files/gone").size(), 0);

        QVERIFY(QuickItems::click(window(), "failedRetryButton"));
        QTRY_COMPARE_WITH_TIMEOUT(m_backend.requests("/api/files/gone").size(), 1, kLong);
        // The backend has no such file: the preview fails again, with the new reason.
        const auto failedAgain = [this] {
            const QVariantMap record = state()->model()->get(0);
            const QString reason = record.value("failureReason").toString();
            return record.value("downloadFailed").toBool() && !reason.isEmpty() && reason != "earlier failure";
        };
        QTRY_VERIFY_WITH_TIMEOUT(failedAgain(), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(QuickItems::findItem(window(), "failedPreview")), kLong);

        QVERIFY(QuickItems::click(window(), "failedDetailsButton"));
        QObject *dialog = QuickItems::find(window(), "downloadErrorDialog");
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->property("opened").toBool(), kLong);
        const QVariantList rows = dialog->property("rows").toList();
        QStringList shown;
        for (const QVariant &row : rows)
            shown.append(row.toMap().value("label").toString() + "=" + row.toMap().value("value").toString());
        QCOMPARE(shown.size(), 3);
        QCOMPARE(shown.at(0), QString("File name=gone.pdf"));
        QCOMPARE(shown.at(1), QString("Retries=0/3"));
        // The reason kept with the record, read in the reader's language.
        QCOMPARE(state()->model()->get(0).value("failureReason").toString(), "Exception: 下载失败: HTTP 404");
        QCOMPARE(shown.at(2), QString("Error reason=Exception: Download failed: HTTP 404"));
    }

    // Two devices of one group, each with its screen: a text typed into one
    // arrives in the other's list, and a 5 MB file sent from one is downloaded
    // by the other with equal bytes.
    // Each row of the "+" sheet opens the file dialog with its kind's filter;
    // a file picked with the keyboard is sent at once, and Cancel sends
    // nothing. The strip keeps the file that waited in it either way.
    void pickerRowsOpenTheDialog_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("filters");
        QTest::addColumn<QString>("picked"); // empty: the dialog is cancelled
        QTest::newRow("image") << "image" << QStringList { "Image (*.bmp *.gif *.jpeg *.jpg *.png)" } << "";
        QTest::newRow("video") << "video" << QStringList { "Video (*.avi *.flv *.mkv *.mov *.mp4 *.mpeg *.webm *.wmv)" }
                               << "";
        QTest::newRow("document") << "document"
                                  << QStringList { "Document (*.pdf *.doc *.docx *.xls *.xlsx *.ppt *.pptx *.txt *.rtf "
                                                   "*.csv *.zip *.rar *.7z)",
                                         "All files (*)" }
                                  << "big5mb.bin";
        QTest::newRow("audio") << "audio" << QStringList { "Audio (*.mp3 *.wav *.aac *.m4a *.flac *.ogg *.wma)" }
                               << "song.wma";
    }
    void pickerRowsOpenTheDialog()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, filters);
        QFETCH(QString, picked);
        open();
        const QString waiting = m_channel->dir.filePath("waiting.txt");
        QFile file(waiting);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("waits in the strip") > 0);
        file.close();
        state()->sender()->dropFiles({ QUrl::fromLocalFile(waiting) });
        QTRY_COMPARE_WITH_TIMEOUT(state()->pendingCount(), 1, kLong);

        QVERIFY(QuickItems::click(window(), "attachButton"));
        QTRY_VERIFY_WITH_TIMEOUT(opened("fileOptionsSheet"), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::canClick(window(), "fileOption_" + kind), kLong);
        QVERIFY(QuickItems::click(window(), "fileOption_" + kind));
        QObject *picker = QuickItems::find(window(), "filePicker");
        QVERIFY(picker);
        QTRY_VERIFY_WITH_TIMEOUT(picker->property("visible").toBool(), kLong);
        QCOMPARE(picker->property("nameFilters").toStringList(), filters);
        // The toolkit's own dialog, with its list of files.
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(QuickItems::findItem(window(), "fileDialogListView")), kLong);

        if (picked.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(dialogButton("Cancel"), kLong);
            clickItem(dialogButton("Cancel"));
            QTRY_VERIFY_WITH_TIMEOUT(!picker->property("visible").toBool(), kLong);
            // A cancelled pick may send nothing; a send would show its row only
            // after opening the conversation, and nothing follows a cancel to
            // wait for, so the window is the subject.
            QTest::qWait(200);
            QCOMPARE(state()->model()->rowCount(), 0);
        } else {
            const QString path = m_channel->dir.filePath(picked);
            QFile chosen(path);
            QVERIFY(chosen.open(QIODevice::WriteOnly) && chosen.write(QByteArray(5000, 'x')) == 5000);
            chosen.close();
            // The dialog's path field: Ctrl+L, the file's path, Enter. The
            // shortcut acts in the window that has the keyboard's focus.
            window()->requestActivate();
            QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::focusWindow() == window(), kLong);
            QTest::keyClick(window(), Qt::Key_L, Qt::ControlModifier);
            QTRY_VERIFY_WITH_TIMEOUT(
                window()->activeFocusItem() && window()->activeFocusItem()->inherits("QQuickTextInput"), kLong);
            keys(path);
            QTest::keyClick(window(), Qt::Key_Return);
            QTRY_VERIFY_WITH_TIMEOUT(!picker->property("visible").toBool(), kLong);
            QTRY_VERIFY_WITH_TIMEOUT(shownWith(state(), "fileName", picked), kLong);
            QCOMPARE(shownWith(state(), "fileName", picked)->value("isMe").toBool(), true);
            QCOMPARE(state()->model()->rowCount(), 1);
        }
        QCOMPARE(state()->pendingCount(), 1);
    }

    // The notices that carry an action, pressed in the window: a failed
    // upload's Retry sends the file again as a new record; a download's final
    // failure retries it; a failed history page asks for the page again; the
    // not-found preview's refresh chooses the preview again.
    void noticeActionsDoTheirWork_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("upload") << "upload";
        QTest::newRow("download") << "download";
        QTest::newRow("history") << "history";
        QTest::newRow("preview") << "preview";
    }
    void noticeActionsDoTheirWork()
    {
        QFETCH(QString, kind);
        // The notices stay their own time, long enough to be pressed on a busy machine.
        DelayScale::setFactorForTesting(1.0);
        const auto restoreScale = qScopeGuard([] { DelayScale::setFactorForTesting(0.05); });
        const AppLocalizations &texts = *L10n::instance().texts();
        // The group is not at the backend: uploads and history pages are refused.
        const QString gone = "/api/messages/files/gone-" + QString::number(QDateTime::currentMSecsSinceEpoch());
        const QString lost = m_channel->dir.filePath("lost.bin");
        if (kind == "download")
            storeRecords({ fileRecord(
                "remote", 1, { { "fileType", "other" }, { "fileName", "gone.bin" }, { "fileUrl", gone } }) });
        else if (kind == "history")
            store(3);
        else if (kind == "preview")
            storeRecords({ fileRecord(
                "lost", 1, { { "fileType", "other" }, { "fileName", "lost.bin" }, { "filePath", lost } }) });
        open();

        if (kind == "upload") {
            const QString path = m_channel->dir.filePath("refused.bin");
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("refused") > 0);
            file.close();
            const qsizetype uploads = m_backend.requests("/api/messages/group/g1/file").size();
            state()->sender()->sendFileMessage(path, "refused.bin", "other");
            pressNoticeAction(texts.retry());
            QTRY_COMPARE_WITH_TIMEOUT(state()->model()->rowCount(), 2, kLong);
            QCOMPARE(state()->model()->get(1).value("fileName").toString(), QString("refused.bin"));
            QTRY_COMPARE_WITH_TIMEOUT(m_backend.requests("/api/messages/group/g1/file").size(), uploads + 2, kLong);
        } else if (kind == "download") {
            // A 404 is final at once.
            QTRY_COMPARE_WITH_TIMEOUT(m_shell->app->notices()->text(), texts.fileNotExistsOrExpired(), kLong);
            QCOMPARE(m_backend.requests(gone).size(), 1);
            pressNoticeAction(texts.manualRetry());
            QTRY_COMPARE_WITH_TIMEOUT(m_backend.requests(gone).size(), 2, kLong);
        } else if (kind == "history") {
            const auto pages = [this] {
                int count = 0;
                for (const QJsonValue &request : m_backend.requests("/api/messages/group/g1"))
                    count += request["rawQuery"].toString().contains("before=");
                return count;
            };
            const int earlier = pages();
            QVERIFY(state()->refreshRequested());
            QTRY_COMPARE_WITH_TIMEOUT(m_shell->app->notices()->text(), texts.loadHistoryMessagesFailed(), kLong);
            QCOMPARE(m_shell->app->notices()->color(), QColor(0xE5, 0x39, 0x35));
            QCOMPARE(m_shell->app->notices()->icon(), QString("error"));
            QCOMPARE(pages(), earlier + 1);
            pressNoticeAction(texts.retry());
            QTRY_COMPARE_WITH_TIMEOUT(pages(), earlier + 2, kLong);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(QuickItems::findItem(window(), "notFoundPreview")), kLong);
            QVERIFY(QuickItems::click(window(), "notFoundPreview"));
            // The file comes back before the press.
            QFile file(lost);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("found") > 0);
            file.close();
            pressNoticeAction(texts.refresh());
            QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(QuickItems::findItem(window(), "fileChip")), kLong);
            QCOMPARE(QuickItems::text(window(), "fileChipName"), QString("lost.bin"));
        }
    }

    void twoDevicesExchangeTextAndAFile()
    {
        Peer peer(m_backend);
        peer.channel.platform.deviceFacts().machineId = "machine-b";
        QVERIFY(peer.channel.registerDevice());
        peer.storage = std::make_unique<LocalStorageService>(
            Paths::underRoot(peer.channel.dir.filePath("root")), peer.channel.preferences);
        peer.downloads = std::make_unique<DownloadService>([root = m_backend.serverRoot()] { return root; },
            [&peer] { return StoredCredentials(peer.channel.preferences).authToken(); }, peer.storage->fileCache());
        peer.settler = std::make_unique<DownloadSettler>(*peer.downloads, *peer.storage);

        const QString group = "pair";
        QJsonObject backendState = m_backend.get("/state").toObject();
        QJsonObject groups = backendState.value("groups").toObject();
        groups.insert(group,
            QJsonObject { { "id", group }, { "name", "Pair" }, { "ownerId", m_channel->serverDeviceId() },
                { "deviceIds", QJsonArray { m_channel->serverDeviceId(), peer.channel.serverDeviceId() } } });
        backendState.insert("groups", groups);
        m_backend.post("/state", backendState);
        for (ChannelFixture *channel : { m_channel.get(), &peer.channel }) {
            QVERIFY(channel->connectWithRealLimits(kLong));
        }

        std::unique_ptr<QQuickItem> mine(screenFor(group));
        QVERIFY(mine);
        ChatScreenState::setWindowServices(
            [&] { return servicesOf(peer.channel, *peer.storage, *peer.downloads, *peer.settler); });
        std::unique_ptr<QQuickItem> theirs(screenFor(group));
        QVERIFY(theirs);
        theirs->setX(640);
        QTRY_VERIFY_WITH_TIMEOUT(stateOf(mine.get())->engine()->document(), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(stateOf(theirs.get())->engine()->document(), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(peer.channel.service.onChatMessage().hasListeners(), kLong);

        QQuickItem *field = mine->findChild<QQuickItem *>("messageInput");
        QVERIFY(field);
        field->forceActiveFocus();
        QTRY_VERIFY_WITH_TIMEOUT(field->hasActiveFocus(), kLong);
        keys("hello from A");
        QTest::keyClick(window(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(shownWith(stateOf(theirs.get()), "text", "hello from A"), kLong);

        QByteArray bytes(5 * 1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 131 + i / 4096) & 0xff);
        const QString path = m_channel->dir.filePath("big5mb.bin");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        file.close();
        stateOf(mine.get())->sender()->sendPickedFile(QUrl::fromLocalFile(path));
        std::optional<QVariantMap> received;
        QTRY_VERIFY_WITH_TIMEOUT((received = shownWith(stateOf(theirs.get()), "fileName", "big5mb.bin"))
                && !received->value("localFilePath").toString().isEmpty(),
            60000);
        QFile copy(received->value("localFilePath").toString());
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QVERIFY(copy.readAll() == bytes);
        // Both bubbles name the file as the message does, whatever their copies on disk are called.
        const std::optional<QVariantMap> sent = shownWith(stateOf(mine.get()), "fileName", "big5mb.bin");
        QVERIFY(sent);
        QVERIFY(!sent->value("filePath").toString().endsWith("/big5mb.bin"));
        QVERIFY(!received->value("localFilePath").toString().endsWith("/big5mb.bin"));
        const auto chipNameIn = [](QQuickItem *screen) {
            QList<QQuickItem *> pending { screen };
            while (!pending.isEmpty()) {
                QQuickItem *item = pending.takeFirst();
                if (item->objectName() == "fileChipName" && QuickItems::isShown(item))
                    return item->property("text").toString();
                pending.append(item->childItems());
            }
            return QString();
        };
        for (QQuickItem *screen : { mine.get(), theirs.get() })
            QTRY_COMPARE_WITH_TIMEOUT(chipNameIn(screen), QString("big5mb.bin"), kLong);
        theirs.reset();
        mine.reset();
    }

    // The list opens at its newest message, in the first frame that draws its
    // rows; scrolled up by more than 150 px it stays where it is when a
    // message arrives, near the end it follows.
    void followsTheEndOnlyNearIt_data()
    {
        QTest::addColumn<bool>("documentAlreadyOpen");
        QTest::newRow("read from its file") << false;
        // Its rows are there before the list has been laid out.
        QTest::newRow("already open in memory") << true;
    }
    void followsTheEndOnlyNearIt()
    {
        QFETCH(bool, documentAlreadyOpen);
        store(200);
        std::shared_ptr<ConversationDocument> heldOpen;
        if (documentAlreadyOpen)
            heldOpen = QCoro::waitFor(m_storage->openConversation("group_" + m_group));
        std::optional<bool> firstFrameAtEnd;
        const QMetaObject::Connection frames = connect(
            window(), &QQuickWindow::beforeSynchronizing, this,
            [&] {
                QQuickItem *shown = list();
                if (!firstFrameAtEnd && shown && shown->property("count").toInt() > 0)
                    firstFrameAtEnd = shown->property("atYEnd").toBool();
            },
            Qt::DirectConnection);
        open();
        QTRY_VERIFY_WITH_TIMEOUT(firstFrameAtEnd.has_value(), kLong);
        disconnect(frames);
        QVERIFY(*firstFrameAtEnd);
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(list()), kLong);
        // The engine's first scroll comes after that; scrolling up before it would be undone.
        QTRY_VERIFY_WITH_TIMEOUT(state()->engine()->initialScrollDone(), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(list()->property("atYEnd").toBool(), kLong);
        QVERIFY(!QuickItems::isShown(QuickItems::findItem(window(), "chatEmptyState")));
        QVERIFY(m_channel->connectWithRealLimits(kLong));
        QTRY_VERIFY_WITH_TIMEOUT(m_channel->service.onChatMessage().hasListeners(), kLong);

        const qreal endY = list()->property("contentY").toReal();
        list()->setProperty("contentY", endY - 400);
        QTRY_VERIFY_WITH_TIMEOUT(list()->property("distanceToEnd").toReal() > 150, kLong);
        const qreal scrolledY = list()->property("contentY").toReal();
        receive("live1", 500);
        QTRY_COMPARE_WITH_TIMEOUT(list()->property("count").toInt(), 201, kLong);
        QVERIFY(EventOrder::waitForFrame(window())); // a jump would be drawn with the batch
        QCOMPARE(list()->property("contentY").toReal(), scrolledY);

        QMetaObject::invokeMethod(list(), "positionViewAtEnd");
        list()->setProperty("contentY", list()->property("contentY").toReal() - 100);
        QTRY_VERIFY_WITH_TIMEOUT(list()->property("distanceToEnd").toReal() > 0, kLong);
        QVERIFY(list()->property("distanceToEnd").toReal() <= 150);
        receive("live2", 501);
        QTRY_COMPARE_WITH_TIMEOUT(list()->property("count").toInt(), 202, kLong);
        QTRY_VERIFY_WITH_TIMEOUT(list()->property("atYEnd").toBool(), kLong);
    }

    // A window made smaller keeps the newest message in view, as the list
    // stood at its end; the one drawn last lies within the list.
    void newestStaysInViewWhenTheWindowShrinks_data()
    {
        QTest::addColumn<int>("height");
        QTest::newRow("a little smaller") << 450;
        QTest::newRow("much smaller") << 220;
    }
    void newestStaysInViewWhenTheWindowShrinks()
    {
        QFETCH(int, height);
        store(200);
        open();
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(list()), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(state()->engine()->initialScrollDone(), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(list()->property("atYEnd").toBool(), kLong);
        const qreal listHeight = list()->height();
        m_screen->setHeight(height);
        QTRY_VERIFY_WITH_TIMEOUT(list()->height() < listHeight, kLong);
        const auto newestInView = [this] {
            QQuickItem *newest = nullptr;
            QMetaObject::invokeMethod(list(), "itemAtIndex", Q_RETURN_ARG(QQuickItem *, newest),
                Q_ARG(int, list()->property("count").toInt() - 1));
            if (!newest || !newest->isVisible())
                return false;
            const QRectF inList = newest->mapRectToItem(list(), newest->boundingRect());
            return inList.top() >= -0.5 && inList.bottom() <= list()->height() + 0.5;
        };
        QTRY_VERIFY_WITH_TIMEOUT(newestInView(), kLong);
        QVERIFY(EventOrder::waitForFrame(window()));
        QVERIFY(newestInView());
        QVERIFY(list()->property("atYEnd").toBool());
    }

    // A conversation opened again, whose rows the store still holds and hands
    // over at once, is drawn at its newest message, and the oldest message far
    // above it gets no bubble.
    void aConversationOpenedAgainBuildsNoBubbleFarAbove()
    {
        store(200);
        open();
        QTRY_VERIFY_WITH_TIMEOUT(state()->engine()->initialScrollDone(), kLong);
        m_screen.reset();
        open();
        QCOMPARE(list()->property("count").toInt(), 200);
        QTRY_VERIFY_WITH_TIMEOUT(bubbleOf("m00199") && QuickItems::isShown(bubbleOf("m00199")), kLong);
        QVERIFY(EventOrder::waitForFrame(window()));
        QVERIFY(list()->property("atYEnd").toBool());
        QVERIFY(!bubbleOf("m00000"));
    }

    // A long conversation read from its file draws its newest messages, at
    // the list's end, before the whole is read; the older ones then come in
    // above them and the list stays where it is, at the newest message. The
    // first frame builds only the bubbles it shows, and the whole is read
    // only after it.
    void newestMessagesFirstThenTheOlderOnes()
    {
        store(2000);
        HeldConversationReads &reads = holdReads();
        struct FirstFrame
        {
            bool atEnd = false;
            bool documentRead = false;
            bool readStarted = false;
            int shownBubbles = 0;
            // Ids of the bubbles built for it that it does not show ("gone" once destroyed).
            QStringList unshownBubbles;
        };
        std::optional<FirstFrame> first;
        // Every bubble the list builds until that frame.
        QList<QPointer<QQuickItem>> built;
        const QMetaObject::Connection frames = connect(
            window(), &QQuickWindow::beforeSynchronizing, this,
            [&] {
                QQuickItem *shown = list();
                if (first || !shown || shown->property("count").toInt() == 0)
                    return;
                FirstFrame frame;
                frame.atEnd = shown->property("atYEnd").toBool();
                frame.documentRead = state()->engine()->document() != nullptr;
                frame.readStarted = reads.held() > 0;
                const qreal top = shown->property("contentY").toReal();
                const qreal bottom = top + shown->height();
                for (const QPointer<QQuickItem> &bubble : std::as_const(built)) {
                    if (bubble && bubble->isVisible() && bubble->y() < bottom && bubble->y() + bubble->height() > top)
                        ++frame.shownBubbles;
                    else
                        frame.unshownBubbles.append(
                            bubble ? bubble->property("record").toMap().value("id").toString() : QString("gone"));
                }
                first = frame;
            },
            Qt::DirectConnection);
        openScreen();
        QVERIFY(m_screen);
        QQuickItem *rows = list()->property("contentItem").value<QQuickItem *>();
        QVERIFY(rows);
        // The tail may be read while the screen is made, and its bubbles
        // built before the list can be watched.
        const auto noteBuilt = [&] {
            for (QQuickItem *child : rows->childItems()) {
                if (!first && child->objectName() == "messageBubble" && !built.contains(child))
                    built.append(child);
            }
        };
        noteBuilt();
        const QMetaObject::Connection building = connect(rows, &QQuickItem::childrenChanged, this, noteBuilt);
        QTRY_VERIFY_WITH_TIMEOUT(first.has_value(), kLong);
        disconnect(frames);
        disconnect(building);
        QVERIFY(first->atEnd);
        QVERIFY(!first->documentRead);
        QVERIFY(!first->readStarted);
        QVERIFY(first->shownBubbles > 0);
        QVERIFY2(first->unshownBubbles.isEmpty(), qPrintable(first->unshownBubbles.join(' ')));
        QTRY_VERIFY_WITH_TIMEOUT(reads.held() > 0, kLong);
        const int shownCount = list()->property("count").toInt();
        QVERIFY(shownCount < 2000);
        // The media viewer pages through what is shown.
        QCOMPARE(state()->records().size(), shownCount);
        QCOMPARE(state()->records().constLast().toMap().value("id").toString(), QString("m01999"));
        QTRY_VERIFY_WITH_TIMEOUT(bubbleOf("m01999") && QuickItems::isShown(bubbleOf("m01999")), kLong);
        QQuickItem *newest = bubbleOf("m01999");
        const qreal newestY = newest->mapToScene(QPointF(0, 0)).y();

        // Every place the list takes from here on is recorded: a jump would show.
        m_farthestFromEnd = 0;
        const int moved = list()->metaObject()->indexOfSignal("distanceToEndChanged()");
        QVERIFY(moved >= 0);
        const QMetaObject::Connection watching
            = QMetaObject::connect(list(), moved, this, metaObject()->indexOfSlot("noteDistanceToEnd()"));
        QVERIFY(watching);

        reads.release();
        QTRY_VERIFY_WITH_TIMEOUT(state()->engine()->document(), kLong);
        QCOMPARE(list()->property("count").toInt(), 2000);
        QTRY_VERIFY_WITH_TIMEOUT(state()->engine()->initialScrollDone(), kLong);
        QVERIFY(EventOrder::waitForFrame(window())); // the list lays itself out again
        QVERIFY2(m_farthestFromEnd < 1, qPrintable(QString::number(m_farthestFromEnd)));
        QVERIFY(list()->property("atYEnd").toBool());
        QCOMPARE(bubbleOf("m01999"), newest);
        QCOMPARE(newest->mapToScene(QPointF(0, 0)).y(), newestY);
        disconnect(watching);

        // The older rows are there for the pull and the scroll.
        QMetaObject::invokeMethod(list(), "positionViewAtBeginning");
        QTRY_VERIFY_WITH_TIMEOUT(bubbleOf("m00000") && QuickItems::isShown(bubbleOf("m00000")), kLong);
    }

    // A record that an earlier version stored as the backend sent it, which no
    // conversation can read, is drawn as no row: neither from the file's end
    // while the conversation is read nor after. Its line stays in the file,
    // and the readable record that the server sends for that id is drawn.
    void storedUnreadableRecordsAreNotDrawn_data()
    {
        QTest::addColumn<QJsonObject>("unreadable");
        QTest::newRow("numeric createdAt") << QJsonObject { { "id", "m-late" }, { "sourceDeviceId", "dev_peer" },
            { "content", "stored raw" }, { "createdAt", qint64(1767225660000) } };
        QTest::newRow("no id") << QJsonObject { { "sourceDeviceId", "dev_peer" }, { "content", "stored raw" },
            { "createdAt", isoAt(1) } };
    }
    void storedUnreadableRecordsAreNotDrawn()
    {
        QFETCH(QJsonObject, unreadable);
        const auto readable = [](const QString &id, int minute) {
            return QJsonObject { { "id", id }, { "text", "text " + id }, { "timestamp", isoAt(minute) },
                { "isMe", false }, { "status", "sent" } };
        };
        storeRecords({ readable("m0", 0), unreadable, readable("m2", 2) });
        const QString file
            = m_storage->getPermanentStoragePath() + "/chat_data/" + ConversationStore::fileNameFor("group_" + m_group);
        const QByteArray rawLine = MessageListCodec::encodeMessage(unreadable);
        const auto fileHoldsRawLine = [&] {
            QFile stored(file);
            return stored.open(QIODevice::ReadOnly) && stored.readAll().contains(rawLine);
        };
        QVERIFY(fileHoldsRawLine());
        // Top to bottom, the id of each bubble drawn, or "blank" for one without text or time.
        const auto drawn = [this] {
            QList<QQuickItem *> bubbles;
            QList<QQuickItem *> pending { list() };
            while (!pending.isEmpty()) {
                QQuickItem *item = pending.takeFirst();
                if (item->objectName() == "messageBubble" && QuickItems::isShown(item))
                    bubbles.append(item);
                pending.append(item->childItems());
            }
            std::sort(bubbles.begin(), bubbles.end(),
                [](QQuickItem *a, QQuickItem *b) { return a->mapToScene({}).y() < b->mapToScene({}).y(); });
            QStringList ids;
            for (QQuickItem *bubble : std::as_const(bubbles)) {
                QQuickItem *time = part(bubble, "bubbleTime");
                const bool blank = bubble->property("text").toString().isEmpty() || !time
                    || time->property("text").toString().isEmpty();
                ids.append(blank ? QString("blank") : bubble->property("record").toMap().value("id").toString());
            }
            return ids;
        };

        HeldConversationReads &reads = holdReads();
        openScreen();
        QVERIFY(m_screen);
        QTRY_VERIFY_WITH_TIMEOUT(state() && state()->model()->showsNewest(), kLong);
        QTRY_COMPARE_WITH_TIMEOUT(drawn(), QStringList({ "m0", "m2" }), kLong);
        QVERIFY(!state()->engine()->document());
        reads.release();
        QTRY_VERIFY_WITH_TIMEOUT(state()->engine()->document(), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(state()->engine()->initialScrollDone(), kLong);
        QCOMPARE(state()->model()->rowCount(), 2);
        QCOMPARE(drawn(), QStringList({ "m0", "m2" }));

        QVERIFY(m_channel->connectWithRealLimits(kLong));
        QTRY_VERIFY_WITH_TIMEOUT(m_channel->service.onChatMessage().hasListeners(), kLong);
        receive("m-late", 1);
        QTRY_COMPARE_WITH_TIMEOUT(drawn(), QStringList({ "m0", "m-late", "m2" }), kLong);
        QCOMPARE(bubbleOf("m-late")->property("text").toString(), QString("live m-late"));
        QCoro::waitFor(m_storage->flush());
        QVERIFY(fileHoldsRawLine());
    }

    // A right click beside a text message's text opens its actions (Copy,
    // Share, Delete); a confirmed Delete asks the backend and removes the
    // message. A right click on the text opens the text's own menu instead.
    void textBubbleActionsDeleteOnTheServer()
    {
        QJsonObject backendState = m_backend.get("/state").toObject();
        QJsonObject groups = backendState.value("groups").toObject();
        groups.insert(m_group,
            QJsonObject { { "id", m_group }, { "name", "G" }, { "ownerId", m_channel->serverDeviceId() },
                { "deviceIds", QJsonArray { m_channel->serverDeviceId() } } });
        backendState.insert("groups", groups);
        m_backend.post("/state", backendState);
        open();
        state()->setInputText("hello");
        QVERIFY(state()->submit());
        std::optional<QVariantMap> sent;
        QTRY_VERIFY_WITH_TIMEOUT((sent = shownWith(state(), "text", "hello"))
                && !sent->value("id").toString().startsWith("local_") && sent->value("status") == "sent",
            kLong);
        const QString id = sent->value("id").toString();
        QTRY_VERIFY_WITH_TIMEOUT(state()->actions() && bubbleOf(id), kLong);

        waitUntilStill();
        QQuickItem *text = part(bubbleOf(id), "messageText");
        QVERIFY(text);
        QTest::mouseClick(window(), Qt::RightButton, Qt::NoModifier,
            text->mapToScene(QPointF(text->width() / 2, text->height() / 2)).toPoint());
        QTRY_VERIFY_WITH_TIMEOUT(opened("clickableTextMenu"), kLong);
        QVERIFY(!opened("messageActionSheet"));
        QVERIFY(QuickItems::isShown(QuickItems::findItem(window(), "textMenuDelete")));
        QVERIFY(!QuickItems::isShown(QuickItems::findItem(window(), "textMenuOpenLocation")));
        QTest::keyClick(window(), Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!opened("clickableTextMenu"), kLong);

        clickBeside(id, Qt::RightButton);
        QTRY_VERIFY_WITH_TIMEOUT(opened("messageActionSheet"), kLong);
        for (const MessageAction::Value shown :
            { MessageAction::Copy, MessageAction::ShareToSystem, MessageAction::Delete })
            QVERIFY(QuickItems::isShown(QuickItems::findItem(window(), QString("messageAction_%1").arg(shown))));
        QVERIFY(!QuickItems::findItem(window(), QString("messageAction_%1").arg(MessageAction::OpenFileLocation)));
        QVERIFY(QuickItems::click(window(), QString("messageAction_%1").arg(MessageAction::Delete)));
        QTRY_VERIFY_WITH_TIMEOUT(opened("confirmDialog"), kLong);
        QCOMPARE(QuickItems::text(window(), "confirmDialogTitle"), QString("Delete Message"));
        QVERIFY(QuickItems::click(window(), "confirmDialogConfirm"));
        QTRY_VERIFY_WITH_TIMEOUT(!shownWith(state(), "id", id), kLong);
        QCOMPARE(m_shell->app->notices()->text(), QString("Message deleted"));
        int deletes = 0;
        for (const QJsonValue request : m_backend.requests("/api/messages/" + id))
            deletes += request["method"].toString() == "DELETE";
        QCOMPARE(deletes, 1);
    }

    // In multi-select mode every bubble has its checkbox and the toolbar
    // replaces the input area; a tap toggles a message, the toolbar counts,
    // toggling the last one away or the close area ends the mode.
    void multiSelectByTaps()
    {
        store(3);
        open();
        QTRY_VERIFY_WITH_TIMEOUT(state()->actions() && bubbleOf("m00002"), kLong);
        const QString first = "m00000";
        state()->actions()->trigger(MessageAction::MultiSelect, state()->model()->get(0));
        MultiSelectController *selection = state()->multiSelect();
        QVERIFY(selection->isMultiSelectMode());
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(QuickItems::findItem(window(), "multiSelectToolbar")), kLong);
        QVERIFY(!QuickItems::isShown(QuickItems::findItem(window(), "inputArea")));
        QVERIFY(QuickItems::isShown(part(bubbleOf("m00001"), "bubbleCheckBox")));
        QVERIFY(part(bubbleOf(first), "bubbleCheckBox")->property("checked").toBool());

        clickBeside("m00001", Qt::LeftButton);
        clickBeside("m00002", Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(QuickItems::text(window(), "multiSelectCount"), QString("3 selected"), kLong);
        QCOMPARE(selection->selectedMessages(), QStringList({ first, "m00001", "m00002" }));
        QVERIFY(part(bubbleOf("m00002"), "bubbleCheckBox")->property("checked").toBool());
        clickBeside("m00002", Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(QuickItems::text(window(), "multiSelectCount"), QString("2 selected"), kLong);
        QVERIFY(!part(bubbleOf("m00002"), "bubbleCheckBox")->property("checked").toBool());

        QVERIFY(QuickItems::click(window(), "multiSelectCancel"));
        QVERIFY(!selection->isMultiSelectMode());
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(QuickItems::findItem(window(), "inputArea")), kLong);
        QVERIFY(!QuickItems::isShown(part(bubbleOf("m00001"), "bubbleCheckBox")));

        state()->actions()->trigger(MessageAction::MultiSelect, state()->model()->get(1));
        clickBeside("m00001", Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!selection->isMultiSelectMode(), kLong);
        QVERIFY(QuickItems::isShown(QuickItems::findItem(window(), "inputArea")));
    }

    // The upload card's cancel asks first: Continue Transfer keeps the upload,
    // Confirm Cancel ends it.
    void cancelUploadAsks()
    {
        // An upload of this run, whose screen was closed and opened again.
        const SendsInFlight::Hold upload = SendsInFlight::hold("group_" + m_group, "temp_file_1");
        storeRecords({ QJsonObject { { "id", "temp_file_1" }, { "fileType", "document" }, { "fileName", "big.zip" },
            { "fileSize", 1000 }, { "timestamp", isoAt(1) }, { "isMe", true }, { "isTemporary", true },
            { "status", "uploading" }, { "uploadProgress", 0.4 } } });
        open();
        QTRY_VERIFY_WITH_TIMEOUT(part(bubbleOf("temp_file_1"), "uploadCard"), kLong);
        QQuickItem *card = part(bubbleOf("temp_file_1"), "uploadCard");
        QVERIFY(QuickItems::isShown(card));
        // The card's cancel button.
        QMetaObject::invokeMethod(card, "cancelRequested");
        QTRY_VERIFY_WITH_TIMEOUT(opened("cancelTransferDialog"), kLong);
        QCOMPARE(QuickItems::text(window(), "cancelTransferDialogTitle"), QString("Cancel Upload"));
        QCOMPARE(QuickItems::text(window(), "cancelTransferDialogCancel"), QString("Continue Transfer"));
        QVERIFY(QuickItems::click(window(), "cancelTransferDialogCancel"));
        QTRY_VERIFY_WITH_TIMEOUT(!opened("cancelTransferDialog"), kLong);
        QCOMPARE(state()->model()->get(0).value("status").toString(), QString("uploading"));

        QMetaObject::invokeMethod(card, "cancelRequested");
        QTRY_VERIFY_WITH_TIMEOUT(opened("cancelTransferDialog"), kLong);
        QCOMPARE(QuickItems::text(window(), "cancelTransferDialogConfirm"), QString("Confirm Cancel"));
        QVERIFY(QuickItems::click(window(), "cancelTransferDialogConfirm"));
        QTRY_COMPARE_WITH_TIMEOUT(state()->model()->get(0).value("status").toString(), QString("cancelled"), kLong);
        QVERIFY(!QuickItems::isShown(QuickItems::findItem(window(), "uploadCard")));
    }

    // Every own message shows its delivery state under the bubble, as drawn:
    // a spinner while it is on its way, a red error icon when it failed, a
    // green tick when it was sent (grey while its file is still uploading), a
    // green double tick when it was read, nothing for a text still being sent,
    // the words "Upload cancelled" for a cancelled upload, and nothing for the
    // other devices' messages.
    void ownMessagesShowTheirDeliveryState()
    {
        struct Expected
        {
            QString id;
            QJsonObject keys;
            bool mine;
            QString icon; // "spinner", an icon's name, or empty for nothing
            QColor color;
        };
        const QColor green = QColor::fromRgbF(0.063f, 0.725f, 0.506f, 0.8f);
        const QColor grey = QColor::fromRgbF(0.6f, 0.6f, 0.6f, 0.8f);
        const QJsonObject file { { "fileType", "document" }, { "fileName", "a.pdf" } };
        const auto with = [](QJsonObject keys, const QJsonObject &more) {
            for (auto it = more.begin(); it != more.end(); ++it)
                keys.insert(it.key(), it.value());
            return keys;
        };
        const QList<Expected> expected {
            { "local_1", { { "text", "on its way" }, { "status", "sending" } }, true, {}, {} },
            { "temp_file_1", with(file, { { "status", "sending" }, { "isTemporary", true } }), true, "spinner", {} },
            { "temp_file_2",
                with(file, { { "status", "uploading" }, { "isTemporary", true }, { "uploadProgress", 0.3 } }), true,
                "spinner", {} },
            { "m_sent", { { "text", "sent" }, { "status", "sent" } }, true, "check", green },
            { "m_uploaded", with(file, { { "status", "sent" } }), true, "check", green },
            { "m_half", with(file, { { "status", "sent" }, { "uploadProgress", 0.4 } }), true, "check", grey },
            { "m_read", { { "text", "read" }, { "status", "read" } }, true, "doneAll", green },
            { "m_failed", { { "text", "failed" }, { "status", "failed" } }, true, "errorOutline",
                QColor(0xF4, 0x43, 0x36) },
            { "m_cancelled", with(file, { { "status", "cancelled" } }), true, {}, {} },
            { "m_theirs", { { "text", "theirs" }, { "status", "failed" } }, false, {}, {} },
        };
        QList<QJsonObject> records;
        // The sends on their way are of this run.
        std::vector<SendsInFlight::Hold> sends;
        for (int i = 0; i < expected.size(); ++i) {
            QJsonObject record = with(expected[i].keys,
                { { "id", expected[i].id }, { "timestamp", isoAt(i) }, { "isMe", expected[i].mine } });
            records.append(record);
            if (SendsInFlight::isOnItsWay(record))
                sends.push_back(SendsInFlight::hold("group_" + m_group, expected[i].id));
        }
        storeRecords(records);
        open();
        QTRY_COMPARE_WITH_TIMEOUT(list()->property("count").toInt(), int(expected.size()), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(state()->engine()->initialScrollDone(), kLong);

        for (int row = 0; row < expected.size(); ++row) {
            const Expected &message = expected[row];
            QMetaObject::invokeMethod(list(), "positionViewAtIndex", Q_ARG(int, row), Q_ARG(int, 1)); // centred
            waitUntilStill();
            QVERIFY(QQuickTest::qWaitForPolish(window()));
            QTRY_VERIFY2_WITH_TIMEOUT(
                bubbleOf(message.id) && QuickItems::isShown(bubbleOf(message.id)), qPrintable(message.id), kLong);
            QQuickItem *bubble = bubbleOf(message.id);
            QVERIFY2(bubble, qPrintable(message.id));
            QQuickItem *icon = part(bubble, "bubbleStatusIcon");
            QQuickItem *spinner = part(bubble, "bubbleSpinner");
            const bool iconShown = QuickItems::isShown(icon);
            const bool spinnerShown = QuickItems::isShown(spinner);
            QVERIFY2(spinnerShown == (message.icon == "spinner"), qPrintable(message.id));
            QVERIFY2(iconShown == (!message.icon.isEmpty() && message.icon != "spinner"), qPrintable(message.id));
            QQuickItem *cancelled = part(bubble, "bubbleCancelled");
            QVERIFY2(QuickItems::isShown(cancelled) == (message.id == "m_cancelled"), qPrintable(message.id));
            if (QuickItems::isShown(cancelled))
                QCOMPARE(cancelled->property("text").toString(), QString("Upload cancelled"));
            if (iconShown) {
                QCOMPARE(icon->property("name").toString(), message.icon);
                QCOMPARE(icon->property("color").value<QColor>().rgba(), message.color.rgba());
            }
            if (spinnerShown) {
                // The spinner stands beside the time on the list, not on the
                // bubble: it is drawn in a colour the list's white sets off.
                // The canvas paints after it is shown.
                const auto marked = [&] {
                    const QImage shot = window()->grabWindow();
                    const QRect area = spinner->mapRectToScene(QRectF(0, 0, spinner->width(), spinner->height()))
                                           .toAlignedRect()
                                           .intersected(shot.rect());
                    int dark = 0;
                    for (int y = area.top(); y <= area.bottom(); ++y)
                        for (int x = area.left(); x <= area.right(); ++x)
                            dark += qGray(shot.pixel(x, y)) < 200;
                    return dark;
                };
                QTRY_VERIFY2_WITH_TIMEOUT(marked() >= 4, qPrintable(message.id), kLong);
            }
        }
    }

    void joinedGroupOpensAtItsNewestMessage_data()
    {
        QTest::addColumn<bool>("underAPage");
        QTest::newRow("shown") << false;
        // Joined from the join page, which covers the home window until it closes.
        QTest::newRow("under the join page") << true;
    }

    // A device that has just joined a group has none of its conversation: the
    // screen opens empty, the catch-up brings the group's history, and the
    // list stands at the newest message once it shows.
    void joinedGroupOpensAtItsNewestMessage()
    {
        QFETCH(bool, underAPage);
        QJsonArray history;
        for (int i = 0; i < 40; ++i)
            history.append(QJsonObject { { "id", QString("h%1").arg(i, 3, 10, QChar('0')) },
                { "sourceDeviceId", "dev_peer" }, { "groupId", m_group }, { "content", QString("history %1").arg(i) },
                { "createdAt", isoAt(i) }, { "status", "sent" } });
        m_backend.script({ { "method", "GET" }, { "path", "/api/messages/group/" + m_group },
            { "body",
                QJsonObject { { "success", true }, { "groupId", m_group }, { "messages", history },
                    { "pagination", QJsonObject { { "total", 40 }, { "hasMore", false } } } } } });
        const auto dropScripts = qScopeGuard([this] { m_backend.reset(); });
        open();
        if (underAPage)
            m_screen->setVisible(false);
        QTRY_COMPARE_WITH_TIMEOUT(list()->property("count").toInt(), 40, kLong);
        if (underAPage) {
            QVERIFY(QQuickTest::qWaitForPolish(window()));
            m_screen->setVisible(true);
        }
        QTRY_VERIFY_WITH_TIMEOUT(bubbleOf("h039") && QuickItems::isShown(bubbleOf("h039")), kLong);
        waitUntilStill();
        QTRY_VERIFY_WITH_TIMEOUT(list()->property("atYEnd").toBool(), kLong);
        const QRectF newest
            = bubbleOf("h039")->mapRectToScene(QRectF(0, 0, bubbleOf("h039")->width(), bubbleOf("h039")->height()));
        QVERIFY(newest.bottom() <= sceneRect("inputArea").top());
        QVERIFY(newest.top() >= list()->mapToScene(QPointF(0, 0)).y());
    }

    // A download that failed, as the conversation's last message: the list
    // opens at its end and stays there while the card takes its place, and
    // scrolled to the end again, the card shows whole, inside its bubble and
    // above the input bar.
    void failedDownloadAtTheEndShowsWhole()
    {
        QList<QJsonObject> records;
        for (int i = 0; i < 30; ++i)
            records.append(QJsonObject { { "id", QString("m%1").arg(i, 5, 10, QChar('0')) },
                { "text", QString("message %1").arg(i) }, { "timestamp", isoAt(i) }, { "isMe", i % 2 == 0 },
                { "status", "sent" } });
        records.append(fileRecord("failed", 30,
            { { "fileType", "image" }, { "fileName", "scan.jpg" }, { "fileUrl", "/api/files/scan" },
                { "downloadFailed", true } }));
        storeRecords(records);
        open();
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(part(bubbleOf("failed"), "failedPreview")), kLong);
        const auto cardFault = [this](bool scrolled) -> QString {
            if (scrolled)
                QMetaObject::invokeMethod(list(), "positionViewAtEnd");
            QQuickTest::qWaitForPolish(window());
            if (!list()->property("atYEnd").toBool())
                return QString("the list %1 px before its end").arg(list()->property("distanceToEnd").toReal());
            QQuickItem *card = part(bubbleOf("failed"), "failedPreview");
            QQuickItem *body = part(bubbleOf("failed"), "bubbleBody");
            if (!card || !body)
                return "no card";
            const QRectF drawn = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
            const QRectF bubble = body->mapRectToScene(QRectF(0, 0, body->width(), body->height()));
            if (drawn.bottom() > bubble.bottom())
                return QString("the card ends at %1, its bubble at %2").arg(drawn.bottom()).arg(bubble.bottom());
            if (bubble.bottom() > sceneRect("inputArea").top())
                return QString("the bubble ends at %1, under the input bar at %2")
                    .arg(bubble.bottom())
                    .arg(sceneRect("inputArea").top());
            return QString();
        };
        // As the conversation opens at its end, while the card takes its place.
        waitUntilStill();
        QTRY_COMPARE_WITH_TIMEOUT(cardFault(false), QString(), kLong);
        QTRY_COMPARE_WITH_TIMEOUT(cardFault(true), QString(), kLong);
        // Scrolled back from the start a little at a time, as a wheel does: the
        // bubble is built again ahead of the visible band, in pieces between frames.
        QMetaObject::invokeMethod(list(), "positionViewAtBeginning");
        QTRY_VERIFY_WITH_TIMEOUT(!bubbleOf("failed"), kLong);
        while (!list()->property("atYEnd").toBool()) {
            const qreal y = list()->property("contentY").toReal();
            list()->setProperty("contentY", y + 40);
            QVERIFY(EventOrder::waitForFrame(window()));
            if (list()->property("contentY").toReal() == y)
                break;
        }
        QMetaObject::invokeMethod(list(), "returnToBounds");
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(part(bubbleOf("failed"), "failedPreview")), kLong);
        waitUntilStill();
        QVERIFY(EventOrder::waitForFrame(window()));
        QCOMPARE(cardFault(false), QString());
    }

    // What the window draws of the send button and of the bubbles' corners.
    // The button is one whole 32 px circle in both of its states, with its
    // glyph whole inside, clear of the rim. A bubble's corner at its sender's
    // side is the small one: the bubble's outline runs along its edges, and
    // nothing is drawn across the inside of the corner.
    void sendButtonAndBubbleCornersAsDrawn()
    {
        QJsonObject mine { { "id", "mine" }, { "text", "mine, on the brand colour" }, { "timestamp", isoAt(1) },
            { "isMe", true }, { "status", "sent" } };
        QJsonObject theirs { { "id", "theirs" }, { "text", "theirs, on white" }, { "timestamp", isoAt(2) },
            { "isMe", false }, { "status", "sent" } };
        storeRecords({ mine, theirs });
        open();
        QTRY_VERIFY_WITH_TIMEOUT(bubbleOf("mine") && bubbleOf("theirs"), kLong);
        waitUntilStill();
        const QColor brand(0xEC, 0x44, 0x5A);
        const auto distance = [](QColor a, QColor b) {
            return qMax(qMax(qAbs(a.red() - b.red()), qAbs(a.green() - b.green())), qAbs(a.blue() - b.blue()));
        };
        const auto drawn = [this] {
            QQuickTest::qWaitForPolish(window());
            return window()->grabWindow();
        };

        // Why the send button, as drawn now, is not whole; empty when it is.
        QQuickItem *button = QuickItems::findItem(window(), "sendButton");
        QVERIFY(button);
        const auto sendButtonFault = [&](QColor fill, QColor glyph) -> QString {
            const QImage shot = drawn();
            const QRectF box = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
            if (box.size() != QSizeF(32, 32))
                return QString("a button of %1x%2").arg(box.width()).arg(box.height());
            const QPointF centre = box.center();
            // The circle: how far its fill reaches along the middle row (the
            // glyph lies between, also where it has the bar's white).
            int first = -1;
            int last = -1;
            for (int x = int(box.left()) - 2; x <= int(box.right()) + 2; ++x) {
                if (distance(shot.pixelColor(x, int(centre.y())), Qt::white) > 4) {
                    first = first < 0 ? x : first;
                    last = x;
                }
            }
            const int across = first < 0 ? 0 : last - first + 1;
            if (across < 31 || across > 33)
                return QString("a circle %1 px across").arg(across);
            // The glyph: the pixels of its colour inside the circle.
            QRect glyphBox;
            for (int y = int(box.top()); y <= int(box.bottom()); ++y) {
                for (int x = int(box.left()); x <= int(box.right()); ++x) {
                    const QPointF at(x + 0.5, y + 0.5);
                    const qreal fromCentre = std::hypot(at.x() - centre.x(), at.y() - centre.y());
                    const QColor colour = shot.pixelColor(x, y);
                    if (fromCentre > 15 || distance(colour, glyph) > distance(colour, fill))
                        continue;
                    if (fromCentre > 12.5)
                        return QString("glyph at the rim, %1 px from the centre").arg(fromCentre);
                    glyphBox |= QRect(x, y, 1, 1);
                }
            }
            if (glyphBox.width() < 14 || glyphBox.width() > 18 || glyphBox.height() < 12 || glyphBox.height() > 16)
                return QString("a glyph of %1x%2").arg(glyphBox.width()).arg(glyphBox.height());
            return QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(
            sendButtonFault(QColor(0xF3, 0xF4, 0xF6), QColor(0x6B, 0x72, 0x80)), QString(), kLong);
        typeText("hello");
        QTRY_VERIFY_WITH_TIMEOUT(state()->canSend(), kLong);
        QTRY_COMPARE_WITH_TIMEOUT(sendButtonFault(brand, Qt::white), QString(), kLong);

        // Why the corner at the sender's side of the bubble is not as drawn; empty when it is.
        const auto cornerFault = [&](const QString &id, QColor fill) -> QString {
            const QImage shot = drawn();
            QQuickItem *body = part(bubbleOf(id), "bubbleBody");
            const QRectF box = body->mapRectToScene(QRectF(0, 0, body->width(), body->height()));
            const bool right = id == "mine";
            // x and y in the corner's square, counted from the bubble's side and bottom.
            const auto at = [&](qreal fromSide, qreal fromBottom) {
                const qreal x = right ? box.right() - fromSide : box.left() + fromSide;
                return shot.pixelColor(int(std::floor(x)), int(std::floor(box.bottom() - fromBottom)));
            };
            const int tolerance = fill == brand ? 10 : 4;
            for (int fromBottom = 2; fromBottom < 16; ++fromBottom) {
                for (int fromSide = 2; fromSide < 16; ++fromSide) {
                    // Neither the small round corner itself nor, past the padding, the text.
                    if ((fromBottom < 6 && fromSide < 6) || (fromBottom >= 9 && fromSide >= 9))
                        continue;
                    if (distance(at(fromSide + 0.5, fromBottom - 0.5), fill) > tolerance)
                        return QString("a stroke %1 px from the side, %2 px from the bottom")
                            .arg(fromSide)
                            .arg(fromBottom);
                }
            }
            // Both edges of the corner drawn as the rest of the bubble's edges
            // (its outline as thin as the renderer draws it there).
            if (distance(at(0.25, 10), at(0.25, 18)) > tolerance)
                return QString("the side's edge unlike the bubble's above the corner");
            if (distance(at(10, 0.25), at(30, 0.25)) > tolerance)
                return QString("the bottom edge unlike the bubble's beside the corner");
            return QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(cornerFault("mine", brand), QString(), kLong);
        QTRY_COMPARE_WITH_TIMEOUT(cornerFault("theirs", Qt::white), QString(), kLong);
    }

    // A right click beside a bubble while a long conversation is still being
    // read opens the message's actions once it is read.
    void actionsAskedForWhileTheConversationIsReadOpenOnceItIs()
    {
        store(50);
        HeldConversationReads &reads = holdReads();
        QTest::failOnWarning(QRegularExpression("TypeError"));
        openScreen();
        QVERIFY(m_screen);
        QTRY_VERIFY_WITH_TIMEOUT(bubbleOf("m00049") && QuickItems::isShown(bubbleOf("m00049")), kLong);
        QVERIFY(!state()->actions());
        clickBeside("m00049", Qt::RightButton);
        // A sheet would open with the click and be opened once its entrance
        // has played; nothing follows a click that opens none, so the window is the subject.
        QTest::qWait(100);
        QVERIFY(!opened("messageActionSheet"));
        reads.release();
        QTRY_VERIFY_WITH_TIMEOUT(opened("messageActionSheet"), kLong);
        QVERIFY(
            QuickItems::isShown(QuickItems::findItem(window(), QString("messageAction_%1").arg(MessageAction::Copy))));
    }

    // Text typed while the first send waits for the conversation to be read
    // stays in the field.
    void textTypedWhileASendWaitsStays()
    {
        store(3);
        HeldConversationReads &reads = holdReads();
        openScreen();
        QVERIFY(m_screen);
        QTRY_VERIFY_WITH_TIMEOUT(bubbleOf("m00002"), kLong);
        typeText("first");
        QTest::keyClick(window(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(field()->property("text").toString(), QString(), kLong);
        keys("next");
        QCOMPARE(field()->property("text").toString(), QString("next"));
        reads.release();
        QTRY_VERIFY_WITH_TIMEOUT(shownWith(state(), "text", "first"), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(state()->engine()->document(), kLong);
        QCOMPARE(field()->property("text").toString(), QString("next"));
        QVERIFY(state()->canSend());
    }

    // Copy in a text's menu with nothing selected copies the whole message.
    void copyWithNothingSelectedCopiesTheMessage()
    {
        store(1);
        open();
        QTRY_VERIFY_WITH_TIMEOUT(bubbleOf("m00000"), kLong);
        QGuiApplication::clipboard()->setText("before");
        waitUntilStill();
        QQuickItem *text = part(bubbleOf("m00000"), "messageText");
        QVERIFY(text);
        QCOMPARE(text->property("selectedText").toString(), QString());
        QTest::mouseClick(window(), Qt::RightButton, Qt::NoModifier,
            text->mapToScene(QPointF(text->width() / 2, text->height() / 2)).toPoint());
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::canClick(window(), "clickableTextCopy"), kLong);
        QVERIFY(QuickItems::click(window(), "clickableTextCopy"));
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), QString("message 0"), kLong);
    }

    // A message this device sent from outside the screen (a share handed to
    // the window) is followed by a list that stands at its end.
    void aSharedMessageIsFollowedAtTheEnd()
    {
        store(200);
        open();
        QTRY_VERIFY_WITH_TIMEOUT(state()->engine()->initialScrollDone(), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(list()->property("atYEnd").toBool(), kLong);
        waitUntilStill();
        const SentShareRecords records(
            { *m_storage, m_channel->preferences, m_backend.serverRoot(), [this] { return m_channel->now(); } });
        QVERIFY(QCoro::waitFor(records.recordText(m_group, "handed over", QJsonObject { { "messageId", "shared1" } })));
        QTRY_VERIFY_WITH_TIMEOUT(bubbleOf("shared1"), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(list()->property("atYEnd").toBool(), kLong);
        QQuickItem *bubble = bubbleOf("shared1");
        const QRectF shown = list()->mapRectToScene(QRectF(0, 0, list()->width(), list()->height()));
        const QRectF at = bubble->mapRectToScene(QRectF(0, 0, bubble->width(), bubble->height()));
        QVERIFY2(shown.contains(at), qPrintable(QString("%1 in %2").arg(at.bottom()).arg(shown.bottom())));
    }

    // Cancelled from its card, an upload stops: the backend, which holds the
    // request, sees it go away and never takes the file; the record stays
    // cancelled, also in the store.
    void cancelledUploadStops()
    {
        m_group = "uploads";
        putBackendGroup(m_backend, m_group, { m_channel->serverDeviceId() });
        const QString upload = "/api/messages/group/" + m_group + "/file";
        const auto dropHolds = qScopeGuard([this] { m_backend.reset(); });
        m_backend.post("/holds", QJsonObject { { "method", "POST" }, { "path", upload } });
        open();
        // Far more than the connection holds while the backend does not read,
        // so the upload is still under way when it is cancelled.
        const QString path = m_channel->dir.filePath("held.bin");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(24 * 1024 * 1024));
        file.close();
        state()->sender()->sendPickedFile(QUrl::fromLocalFile(path));
        QTRY_COMPARE_WITH_TIMEOUT(m_backend.requests(upload).size(), 1, kLong);
        std::optional<QVariantMap> sending;
        QTRY_VERIFY_WITH_TIMEOUT((sending = shownWith(state(), "fileName", "held.bin"))
                && QuickItems::isShown(part(bubbleOf(sending->value("id").toString()), "cancelTransferButton")),
            kLong);
        const QString id = sending->value("id").toString();
        clickItem(part(bubbleOf(id), "cancelTransferButton"));
        QTRY_VERIFY_WITH_TIMEOUT(opened("cancelTransferDialog"), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::canClick(window(), "cancelTransferDialogConfirm"), kLong);
        QVERIFY(QuickItems::click(window(), "cancelTransferDialogConfirm"));
        // The upload has ended when the record is no longer temporary.
        const auto cancelled = [](const QVariantMap &record) {
            return record.value("status").toString() == "cancelled" && !record.value("isTemporary").toBool();
        };
        QTRY_VERIFY_WITH_TIMEOUT(cancelled(*shownWith(state(), "id", id)), kLong);
        QVERIFY(!QuickItems::isShown(part(bubbleOf(id), "uploadCard")));
        // Let go, the backend finds the client gone and takes nothing.
        QCOMPARE(m_backend.post("/holds/release")["released"].toInt(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(m_backend.requests(upload).first()["abandoned"].toBool(), kLong);
        QCOMPARE(m_backend.requests(upload).size(), 1);
        for (const QJsonValue &each : backendMessages(m_backend))
            QVERIFY2(each["groupId"].toString() != m_group, "the cancelled file reached the group");
        QVERIFY(cancelled(*shownWith(state(), "id", id)));
        QCoro::waitFor(m_storage->flush());
        const QList<QJsonObject> saved = QCoro::waitFor(m_storage->loadChatMessages("group_" + m_group));
        QCOMPARE(saved.size(), 1);
        QVERIFY(cancelled(saved.first().toVariantMap()));
    }

    // A long press on the input field opens the maintenance sheet; its
    // information row opens the storage dialog with this screen's figures.
    void maintenanceSheetShowsStorageInfo()
    {
        store(2);
        open();
        QTRY_COMPARE_WITH_TIMEOUT(state()->model()->rowCount(), 2, kLong);
        const QPoint centre = field()->mapToScene(QPointF(field()->width() / 2, field()->height() / 2)).toPoint();
        QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, centre);
        QTRY_VERIFY_WITH_TIMEOUT(opened("maintenanceSheet"), kLong);
        QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, centre);
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::click(window(), "maintenance_storageInfo"), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(opened("storageInfoDialog"), kLong);
        QCOMPARE(QuickItems::text(window(), "storageInfoPath"), m_storage->getPermanentStoragePath());
        QVERIFY(state()->storageInfo()->lines().contains("Interface messages: 2"));
    }
};

QTEST_MAIN(TestChatScreen)
#include "tst_chat_screen.moc"
