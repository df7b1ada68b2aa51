/*
 * Drives the home window by clicks, keys and lifecycle signals, then checks what it shows, what
 * the group holder and preferences keep, and which requests the backend recorded. Before each test
 * `init()` resets the backend and builds a registered device, its storage, the share parts and an
 * app shell. A test puts its groups into the backend first, then calls `showHome()`, which joins
 * the shell to those parts and loads it, so the window's first load already finds the groups. The
 * throttle of the prefetch is tested on a clock moved by hand, while delays and batches are
 * measured in real time. The tests of the record, the count line and the file type call static
 * functions and open no window.
 */
#include "config/delay_scale.h"
#include "l10n/l10n.h"
#include "platform/app_links.h"
#include "platform/paths.h"
#include "platform/share_channel.h"
#include "screens/home_screen_state.h"
#include "screens/messages_tab_state.h"
#include "share/system_share_service.h"
#include "storage/local_storage_service.h"
#include "support/app_under_test.h"
#include "support/backend_devices.h"
#include "support/console_capture.h"
#include "support/group_fixture.h"
#include "support/quick_items.h"
#include "support/recording_listener.h"

#include <QtTest>

#include <functional>
#include <memory>

using namespace std::chrono_literals;

namespace {
// Upper bound in milliseconds for one wait, not a pause: a wait ends as soon as its condition
// holds, so the full time is spent only when a test is about to fail.
constexpr int kLongWait = 20000;
const QString kGroupsPath = QStringLiteral("/api/device-auth/groups");
const QString kCreatePath = QStringLiteral("/api/device-auth/create-group");

// Each notice as it comes to the front, with its colour.
struct NoticeLog
{
    // Records from its construction on and replays nothing, so a test makes it after the window is
    // up and before the step whose notices it checks.
    explicit NoticeLog(NoticeCenter &center)
    {
        // `context` is the receiver, so the connection ends with the log. The signal also comes
        // when the front becomes empty; the check on `showing()` keeps such a change from adding
        // an entry.
        QObject::connect(&center, &NoticeCenter::currentChanged, &context, [this, &center] {
            if (center.showing())
                shown.append({ center.text(), center.color() });
        });
    }
    // The texts without colours, in the order shown. Comparing the whole list also proves that no
    // further notice came in between.
    QStringList texts() const
    {
        QStringList list;
        for (const auto &[text, color] : shown)
            list.append(text);
        return list;
    }
    QObject context;
    QList<std::pair<QString, QColor>> shown;
};

// An empty `type` leaves the key out instead of storing an empty string, so a test can build a
// device record that has no type at all.
QJsonObject device(const QString &id, const QString &type = {}, bool online = false)
{
    QJsonObject record { { "id", id }, { "name", "Device " + id }, { "isOnline", online } };
    if (!type.isEmpty())
        record.insert("type", type);
    return record;
}
// The text items of the window that show `text`: how many read it as plain
// text, and the classes of those that would read it as markup.
std::pair<int, QStringList> textItemsShowing(QQuickWindow *window, const QString &text)
{
    // Hidden items are counted too, since the walk doesn't look at visibility. The counts are
    // therefore a lower bound to compare with, not an exact number of texts on screen.
    int plain = 0;
    QStringList rich;
    // A lambda can't name itself, so the recursion goes through a `std::function` captured by
    // reference.
    std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
        // The classes are matched by name because their headers are private to Qt. `contains` also
        // accepts a longer text that quotes the wanted one, such as the question in the remove
        // dialog.
        if ((item->inherits("QQuickText") || item->inherits("QQuickTextEdit"))
            && item->property("text").toString().contains(text)) {
            // A `Text` left at its default format, AutoText, lands in `rich`, because it switches
            // to markup by itself when the string looks like markup.
            if (item->property("textFormat").toInt() == 0) // PlainText, for both kinds
                ++plain;
            else
                rich.append(QString::fromLatin1(item->metaObject()->className()) + " " + item->objectName());
        }
        for (QQuickItem *child : item->childItems())
            walk(child);
    };
    walk(window->contentItem());
    return { plain, rich };
}
// The backend records a body as a string, so it is parsed here. A body that isn't a JSON object
// gives an empty object, and the comparison on its fields then fails instead of crashing.
QJsonObject bodyOf(const QJsonValue &request)
{
    return QJsonDocument::fromJson(request.toObject().value("body").toString().toUtf8()).object();
}
} // namespace

// The home window over the real group holder and channel against dev-backend:
// the terms check, the create-group dialog, the selection and the pane's key,
// the pane's conversation record and prefetch, and the sending of shared content.
class TestHomeScreen : public QObject
{
    Q_OBJECT

    DevBackend m_backend;
    // This device's side: its holder, channel, refresher and preferences are handed to the window
    // in `showHome()`. Its preferences hold the chosen group, while those of `m_shell` hold the
    // accepted terms.
    std::unique_ptr<GroupFixture> m_me;
    // Where the window records what it sent.
    std::unique_ptr<LocalStorageService> m_storage;
    DesktopAppLinks m_links;
    QTemporaryDir m_documents;
    // `m_share` is built on a reference to this channel, so the channel is made before it and
    // released after it.
    std::unique_ptr<DesktopShareChannel> m_channel;
    std::unique_ptr<SystemShareService> m_share;
    std::unique_ptr<AppUnderTest> m_shell;
    // The home window's clock, moved by hand.
    QDateTime m_now;
    // Not reset between tests, so each emitted message has an id that no earlier one in the run
    // had.
    int m_messages = 0;

    QWindow *window() const { return m_shell->window(); }
    // Looks the item up anew at each call and gives null while there is none. Polling with it is
    // therefore possible before a row exists, and no pointer is kept to a row that a rebuild may
    // replace.
    QQuickItem *find(const QString &name) const { return QuickItems::findItem(m_shell->window(), name); }
    // Popups are no items: found as objects, shown while visible.
    bool popupShown(const QString &name) const
    {
        // A popup that doesn't exist and one that is hidden both read as false, so a negative
        // check passes in either case.
        QObject *popup = QuickItems::find(m_shell->window(), name);
        return popup && popup->property("visible").toBool();
    }
    // Null until the home page is loaded. `showHome()` waits for it, so tests may use the result
    // directly afterwards.
    HomeScreenState *homeState() const
    {
        QObject *page = QuickItems::find(m_shell->window(), "homeScreen");
        return page ? page->property("state").value<HomeScreenState *>() : nullptr;
    }
    // Null while the pane has no conversation. A change of the returned pointer tells that the
    // pane built a new screen.
    QObject *chatScreen() const
    {
        QObject *tab = QuickItems::find(m_shell->window(), "messagesTab");
        return tab ? tab->property("chatScreen").value<QObject *>() : nullptr;
    }
    MessagesTabState *tabState() const
    {
        QObject *tab = QuickItems::find(m_shell->window(), "messagesTab");
        return tab ? tab->property("state").value<MessagesTabState *>() : nullptr;
    }
    // A group of this device and the given other devices at the backend.
    void putGroup(const QString &id, const QString &name, const QStringList &others = {})
    {
        // The state is read, changed and posted back whole, so devices and groups already there
        // are kept and calls add up. A group with the same id is replaced. This device must be
        // registered by then, since its server id becomes the owner and the first member.
        QJsonObject state = m_backend.get("/state").toObject();
        QJsonObject groups = state.value("groups").toObject();
        groups.insert(id,
            QJsonObject { { "id", id }, { "name", name }, { "ownerId", m_me->serverDeviceId() },
                { "deviceIds", QJsonArray::fromStringList(QStringList { m_me->serverDeviceId() } + others) } });
        state.insert("groups", groups);
        m_backend.post("/state", state);
    }
    // Returns false on a failed load or a timeout, so that the caller's `QVERIFY` stops the test
    // there. Preferences and session are set before the load because the window reads them as it
    // starts.
    bool showHome(bool termsAccepted = true, const QString &deviceName = QStringLiteral("ThinkPad"))
    {
        m_shell->preferences.setBool("terms_accepted", termsAccepted);
        // The shell's session is separate from the device in `m_me`: a test can log it out later
        // without touching the holder or its groups.
        m_shell->session.loggedIn = true;
        m_shell->session.device = { { "name", deviceName } };
        // The services are raw pointers into the fixtures, which must outlive the shell. The clock
        // is a lambda that reads `m_now` at each call, so changing that member moves the window's
        // time without telling the window.
        m_shell->prepare = [this](MyApp &app) {
            app.setGroups(&m_me->holder);
            app.setHomeServices({ &m_me->service, &m_me->manager, &m_me->refresher, m_share.get(), m_backend.apiBase(),
                &m_me->preferences, [this] { return m_now; }, m_storage.get(), m_backend.serverRoot() });
        };
        if (!m_shell->load())
            return false;
        // The page can be on top before its state object can be read, so both are awaited.
        return QTest::qWaitFor([this] { return m_shell->topPage() == "homeScreen" && homeState(); }, kLongWait);
    }
    bool waitForGroups(int count)
    {
        // `groups()` is null until a list has been loaded. Waiting for 0 thus means that an empty
        // list arrived, not that nothing has been loaded yet.
        return QTest::qWaitFor(
            [&] { return m_me->holder.groups() && m_me->holder.groups()->size() == count; }, kLongWait);
    }
    // Cast to `int` because `QCOMPARE` needs both sides to have the same type and the expected
    // counts are plain integers.
    int requestCount(const QString &path) const { return int(m_backend.requests(path).size()); }

private slots:
    // One backend serves the whole run. If it doesn't start, Qt Test skips the test functions,
    // since a failure in `initTestCase()` ends the run.
    void initTestCase() { QVERIFY(m_backend.start()); }

    void init()
    {
        // The reset comes first, because it would otherwise wipe the registration made two lines
        // below.
        m_backend.post("/reset", QJsonObject { { "state", true } });
        m_me = std::make_unique<GroupFixture>(m_backend);
        QVERIFY(m_me->registerDevice());
        // Storage lies in the data folder of `m_me` and uses its preferences, so it can't be built
        // before that fixture.
        m_storage = std::make_unique<LocalStorageService>(Paths::underRoot(m_me->dir.path()), m_me->preferences);
        m_channel = std::make_unique<DesktopShareChannel>();
        m_share = std::make_unique<SystemShareService>(m_links, *m_channel, m_documents.path());
        m_shell = std::make_unique<AppUnderTest>();
        // A fixed start makes the spans exact: a test adds seconds to this value instead of
        // waiting for them.
        m_now = QDateTime(QDate(2026, 5, 1), QTime(9, 0));
    }

    void cleanup()
    {
        // The reverse of the order in `init()`: the shell goes first because the app in it holds
        // pointers to the share service, the storage and the parts of `m_me`.
        m_shell.reset();
        m_share.reset();
        m_channel.reset();
        m_storage.reset();
        m_me.reset();
        // Runs after a failed test as well, so a shortened delay can't reach a later test that
        // measures real time, such as the 450 ms after the terms are accepted.
        DelayScale::setFactorForTesting(1.0);
    }

    // --- Terms ------------------------------------------------------------------

    void termsShownOnceThenRefresh()
    {
        ConsoleCapture console;
        // The lines are counted instead of merely looked for, because the refresh of the first
        // show writes the same line as the one the test is after.
        const auto refreshes = [&console] { return console.lines.count(QStringLiteral("🔄 强制刷新所有状态...")); };
        putGroup("g1", "Home");
        QVERIFY(showHome(false));
        QTRY_VERIFY_WITH_TIMEOUT(popupShown("termsAgreementDialog"), kLongWait);
        // The first load of the groups has to be over before `loadsBefore` is taken, or its
        // request could pass for one caused by the acceptance.
        QTRY_VERIFY_WITH_TIMEOUT(m_me->holder.currentGroup(), kLongWait);

        // A tap outside leaves it open.
        QTest::mouseClick(window(), Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(popupShown("termsAgreementDialog"));

        // The window's first show counts as a resume, which refreshes once after
        // a delay of its own: that refresh is let pass first, so it is not taken
        // for the one the acceptance asks for.
        QTRY_VERIFY_WITH_TIMEOUT(!homeState()->resumeRefreshPending(), kLongWait);
        // Both baselines are taken between the end of the first show's refresh and the click, so
        // anything above them was caused by the acceptance.
        const qsizetype refreshesBefore = refreshes();
        const int loadsBefore = requestCount(kGroupsPath);
        QVERIFY(QuickItems::click(m_shell->window(), "agreeCheckBox"));
        QElapsedTimer sinceAccept;
        QVERIFY(QuickItems::click(m_shell->window(), "agreeButton"));
        // Started after the click has been handled, so a delay that began inside the click reads
        // slightly short; the lower bound of 450 ms has to leave room for that.
        sinceAccept.start();
        // No resume is waiting to refresh at this moment, so the refresh seen next can't be its
        // doing.
        QVERIFY(!homeState()->resumeRefreshPending());
        QTRY_VERIFY_WITH_TIMEOUT(refreshes() > refreshesBefore, kLongWait);
        QVERIFY2(sinceAccept.elapsed() >= 450, qPrintable(QString::number(sinceAccept.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(requestCount(kGroupsPath) > loadsBefore, kLongWait);
        QTRY_VERIFY_WITH_TIMEOUT(!popupShown("termsAgreementDialog"), kLongWait);
        // The answer is stored under the key that `showHome()` presets, in the preferences of the
        // shell.
        QVERIFY(m_shell->preferences.getBool("terms_accepted").value_or(false));

        // Once per window: nothing asks again. The window's start has no later
        // step to wait for, so the window of time is the subject.
        QTest::qWait(300);
        QVERIFY(!popupShown("termsAgreementDialog"));
    }

    void noTermsDialogWhenAccepted()
    {
        QVERIFY(showHome(true));
        // The window's start registers the share receiver just before it would ask for the terms.
        QTRY_VERIFY_WITH_TIMEOUT(bool(m_share->onSharedContent), kLongWait);
        // Checked without a wait of its own: the receiver awaited above is set just before the
        // terms would be asked for.
        QVERIFY(!popupShown("termsAgreementDialog"));
    }

    // --- Create group -------------------------------------------------------------

    void createGroupBlankName()
    {
        QVERIFY(showHome());
        NoticeLog notices(*m_shell->app->notices());
        QVERIFY(QuickItems::click(m_shell->window(), "createGroupButton"));
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(find("groupNameField")), kLongWait);
        // Three spaces, not an empty string: the field has content, and the name is blank only
        // after trimming.
        find("groupNameField")->setProperty("text", "   ");
        // Key events go to the item with the active focus, so Return sent before the field has it
        // would not reach the field.
        QTRY_VERIFY_WITH_TIMEOUT(find("groupNameField")->hasActiveFocus(), kLongWait);
        QTest::keyClick(window(), Qt::Key_Return);

        QTRY_COMPARE_WITH_TIMEOUT(notices.texts(), QStringList { "Please enter group name" }, kLongWait);
        QCOMPARE(notices.shown.first().second, QColor(0xEF, 0x44, 0x44));
        // The blank name is refused on this side, before a request is made.
        QCOMPARE(requestCount(kCreatePath), 0);
        // The dialog stays open and usable, so the user can type a name and try again.
        QVERIFY(popupShown("createGroupDialog"));
        QVERIFY(find("groupNameField")->isEnabled());
        QVERIFY(find("createGroupConfirmButton")->isEnabled());
    }

    void createGroupTrimmedAndSelected()
    {
        putGroup("g1", "Home");
        QVERIFY(showHome());
        QVERIFY(waitForGroups(1));
        NoticeLog notices(*m_shell->app->notices());
        QVERIFY(QuickItems::click(m_shell->window(), "createGroupButton"));
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(find("groupNameField")), kLongWait);
        // The spaces show where trimming happens: the request body, the notice and the holder's
        // group must all read "Team" without them.
        find("groupNameField")->setProperty("text", " Team ");
        QVERIFY(QuickItems::click(m_shell->window(), "createGroupConfirmButton"));

        // The dialog's closing marks the end of the creation. Notice, request, holder and stored
        // choice are checked right after it without waiting, so they must be settled by then.
        QTRY_VERIFY_WITH_TIMEOUT(!popupShown("createGroupDialog"), kLongWait);
        QCOMPARE(notices.texts(), QStringList { "Group 'Team' created successfully" });
        QCOMPARE(notices.shown.first().second, QColor(0x10, 0xB9, 0x81));
        const QJsonArray requests = m_backend.requests(kCreatePath);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(bodyOf(requests.first())["groupName"].toString(), "Team");
        QCOMPARE(m_me->holder.currentGroup()->value("name").toString(), "Team");
        const QString id = m_me->holder.currentGroupId();
        QCOMPARE(m_me->preferences.getString("current_group_id").value_or(QString()), id);
        // The list builds its rows on its own time, so the new row is awaited although the holder
        // already has the group.
        QTRY_VERIFY_WITH_TIMEOUT(find("groupRow_" + id), kLongWait);
        QVERIFY(find("groupRow_" + id)->property("selected").toBool());
        // The pane's key is "chat_" plus the group's id; its change tells that the pane has moved
        // from the old group to the new one.
        QTRY_COMPARE_WITH_TIMEOUT(tabState()->chatKey(), "chat_" + id, kLongWait);
    }

    // A name typed after the empty-name notice makes the group: the stale
    // notice goes and the success notice shows at once, at the window's
    // bottom; pressing Create on an empty name again does not queue the
    // notice once more.
    void createGroupAfterAnEmptyName()
    {
        putGroup("g1", "Home");
        QVERIFY(showHome());
        QVERIFY(waitForGroups(1));
        NoticeCenter &center = *m_shell->app->notices();
        NoticeLog notices(center);
        QVERIFY(QuickItems::click(m_shell->window(), "createGroupButton"));
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(find("groupNameField")), kLongWait);
        // The field is still empty here, so the first press only raises the notice and leaves the
        // dialog open.
        QVERIFY(QuickItems::click(m_shell->window(), "createGroupConfirmButton"));
        QTRY_COMPARE_WITH_TIMEOUT(center.text(), QString("Please enter group name"), kLongWait);
        QVERIFY(QuickItems::click(m_shell->window(), "createGroupConfirmButton"));
        // The same notice is already in front, and a second press must not put a copy behind it;
        // the success notice would otherwise have to wait for that copy.
        QCOMPARE(center.pendingCount(), 0);

        QTRY_VERIFY_WITH_TIMEOUT(find("groupNameField")->hasActiveFocus(), kLongWait);
        find("groupNameField")->setProperty("text", "Team");
        QTest::keyClick(window(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!popupShown("createGroupDialog"), kLongWait);
        QCOMPARE(center.text(), QString("Group 'Team' created successfully"));
        // Exactly two entries: the repeated press did not bring the first notice to the front
        // again either.
        QCOMPARE(notices.texts(), QStringList({ "Please enter group name", "Group 'Team' created successfully" }));
        QTRY_COMPARE_WITH_TIMEOUT(tabState()->chatKey(), "chat_" + m_me->holder.currentGroupId(), kLongWait);
        QQuickItem *bar
            = QuickItems::find(m_shell->window(), "noticeBar")->property("background").value<QQuickItem *>();
        // The bar is a popup and has no scene position of its own, so the position is read from
        // its background item.
        QVERIFY(bar);
        // Awaited because the bar may still be moving into place. Its top edge must lie in the
        // lower half of the window.
        QTRY_VERIFY_WITH_TIMEOUT(bar->mapToScene(QPointF(0, 0)).y() > window()->height() / 2, kLongWait);
    }

    void createGroupRefusedWhileBusy()
    {
        QVERIFY(showHome());
        NoticeLog notices(*m_shell->app->notices());
        // The refusal waits in the backend until the busy dialog has been tried.
        m_backend.post("/holds", QJsonObject { { "method", "POST" }, { "path", kCreatePath }, { "times", 1 } });
        // The hold delays the request and this script decides its answer. Both apply once, and
        // both are set before the click that sends the request.
        m_backend.script({ { "method", "POST" }, { "path", kCreatePath }, { "status", 500 },
            { "body", QJsonObject { { "error", "boom" } } }, { "times", 1 } });
        QVERIFY(QuickItems::click(m_shell->window(), "createGroupButton"));
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(find("groupNameField")), kLongWait);
        find("groupNameField")->setProperty("text", "Team");
        QTRY_VERIFY_WITH_TIMEOUT(find("groupNameField")->hasActiveFocus(), kLongWait);
        QTest::keyClick(window(), Qt::Key_Return);

        // Busy: everything disabled, the label replaced, Enter and Create ignored.
        QObject *flow = QuickItems::find(m_shell->window(), "createGroupDialog")->property("flow").value<QObject *>();
        // The request is held in the backend from here on, so the busy state lasts until the test
        // releases it and can be examined without a race.
        QTRY_VERIFY_WITH_TIMEOUT(flow->property("creating").toBool(), kLongWait);
        QVERIFY(!find("groupNameField")->isEnabled());
        QVERIFY(!find("createGroupConfirmButton")->isEnabled());
        QVERIFY(!find("createGroupCancelButton")->isEnabled());
        QCOMPARE(find("createGroupConfirmButton")->property("text").toString(), "Creating...");
        QTest::keyClick(window(), Qt::Key_Return);
        // Calls the flow directly, past the disabled controls, to show that it refuses a second
        // submit by itself. The call is made in the same thread, so it has returned before the
        // next check.
        QMetaObject::invokeMethod(flow, "submit", Q_ARG(QString, "Team"));
        QVERIFY(flow->property("creating").toBool());
        // One request was waiting. Together with the count of 1 below, this shows that neither the
        // second Return nor the direct call sent another.
        QCOMPARE(m_backend.post("/holds/release")["released"].toInt(), 1);

        // A refusal by the server closes the dialog, unlike a blank name, which keeps it open.
        QTRY_VERIFY_WITH_TIMEOUT(!popupShown("createGroupDialog"), kLongWait);
        QCOMPARE(requestCount(kCreatePath), 1);
        QCOMPARE(notices.shown.size(), 1);
        // The holder keeps the text as the service built it; the notice reads it in English.
        QVERIFY2(m_me->holder.errorMessage().startsWith("创建群组失败: Exception: 创建群组失败: "),
            qPrintable(m_me->holder.errorMessage()));
        // The failure is wrapped twice on its way up, so the prefix appears twice. Both are put
        // into English, while the backend's body is quoted unchanged at the end.
        QCOMPARE(notices.shown.first().first,
            QString(R"(Create group failed: Exception: Create group failed: {"error":"boom"})"));
        QCOMPARE(notices.shown.first().second, QColor(0xEF, 0x44, 0x44));
    }

    // --- Selection -------------------------------------------------------------------

    void selectionAndGear()
    {
        putGroup("g1", "Home");
        putGroup("g2", "Work");
        // The stored choice is set before the window loads, so the start selects g1 and the clicks
        // below have a known starting point.
        m_me->preferences.setString("current_group_id", "g1");
        QVERIFY(showHome());
        QVERIFY(waitForGroups(2));
        QTRY_VERIFY_WITH_TIMEOUT(find("groupRow_g1") && find("groupRow_g2"), kLongWait);
        QTRY_VERIFY_WITH_TIMEOUT(chatScreen(), kLongWait);
        QCOMPARE(tabState()->chatKey(), "chat_g1");
        // A `QPointer` turns null when its object is deleted. It can therefore prove later that
        // the old screen is gone, which a plain pointer could not, since its address may be used
        // again.
        QPointer<QObject> firstScreen = chatScreen();
        QCOMPARE(firstScreen->property("conversation").toMap().value("title").toString(), "Home");

        // The selected row: nothing happens.
        QSignalSpy changes(&m_me->holder, &GroupProvider::changed);
        // The click is handled as it is sent, and a selection is told at once.
        QVERIFY(QuickItems::click(m_shell->window(), "groupRow_g1"));
        // Checked at once and without a wait, which is sound because a selection would have
        // signalled during the click.
        QCOMPARE(changes.count(), 0);
        QCOMPARE(chatScreen(), firstScreen.data());

        // A rebuild for the same group keeps the screen and hands it the new record.
        m_me->holder.refreshCurrentGroup();
        QTRY_VERIFY_WITH_TIMEOUT(changes.count() > 0, kLongWait);
        // Same group, same key, same screen: a rebuild that made a new screen here would lose what
        // the user had open in it.
        QCOMPARE(chatScreen(), firstScreen.data());

        // Another row: stored, and a new screen under the new key.
        QVERIFY(QuickItems::click(m_shell->window(), "groupRow_g2"));
        QTRY_COMPARE_WITH_TIMEOUT(m_me->preferences.getString("current_group_id").value_or(QString()), "g2", kLongWait);
        QTRY_COMPARE_WITH_TIMEOUT(tabState()->chatKey(), "chat_g2", kLongWait);
        // The old screen may be deleted a little after the key changes. Waiting for it makes sure
        // that `chatScreen()` below gives the new one.
        QTRY_VERIFY_WITH_TIMEOUT(firstScreen.isNull(), kLongWait);
        QCOMPARE(chatScreen()->property("conversation").toMap().value("title").toString(), "Work");
        QVERIFY(find("groupRow_g2")->property("selected").toBool());
        QVERIFY(!find("groupRow_g1")->property("selected").toBool());

        // The gear of the selected row opens the management page and selects nothing.
        QVERIFY(QuickItems::click(m_shell->window(), "groupSettingsButton_g2"));
        QTRY_COMPARE_WITH_TIMEOUT(m_shell->topPage(), "groupManagementScreen", kLongWait);
        // Opening the settings leaves both the holder's choice and the stored one as they were.
        QCOMPARE(m_me->holder.currentGroupId(), "g2");
        QCOMPARE(m_me->preferences.getString("current_group_id").value_or(QString()), "g2");
    }

    // Markup in the names that other devices and the server choose is shown
    // as written: the home window, the conversation's title and the group
    // management page read no name as rich text, and fetch nothing.
    void namesAreShownAsWritten()
    {
        // Counts connections to a local address that the markup names as an image source. A text
        // read as markup would ask for that image and so show up here, whatever it looks like on
        // screen.
        RecordingListener beacon;
        const QString markup = QStringLiteral("<img src=\"%1\">").arg(beacon.url("/beacon"));
        const BackendDevice peer = registerBackendDevice(m_backend, "local-peer");
        QVERIFY(!peer.serverId.isEmpty());
        putGroup("g1", markup, { peer.serverId });
        // Read again after `putGroup()`, so its group is kept. JSON objects are values: each
        // changed object has to be inserted back into its parent, level by level, before the state
        // is posted.
        QJsonObject state = m_backend.get("/state").toObject();
        QJsonObject groups = state.value("groups").toObject();
        QJsonObject group = groups.value("g1").toObject();
        group.insert("description", markup);
        groups.insert("g1", group);
        state.insert("groups", groups);
        QJsonObject devices = state.value("devices").toObject();
        // Both members get the markup as their name, this device included, so no member card can
        // pass by showing a harmless name.
        for (const QString &id : { m_me->serverDeviceId(), peer.serverId }) {
            QJsonObject device = devices.value(id).toObject();
            device.insert("name", markup);
            devices.insert(id, device);
        }
        state.insert("devices", devices);
        m_backend.post("/state", state);
        m_me->preferences.setString("current_group_id", "g1");
        // The name of this device in the window comes from the shell's session, not from the
        // backend, so it needs the markup separately.
        QVERIFY(showHome(true, markup));
        QVERIFY(waitForGroups(1));
        QTRY_VERIFY_WITH_TIMEOUT(find("groupRow_g1") && chatScreen(), kLongWait);
        QTRY_COMPARE_WITH_TIMEOUT(QuickItems::text(m_shell->window(), "chatTitle"), markup, kLongWait);
        // The items that read the markup as rich text once the window has
        // been drawn (by then such a text has asked for its images); empty
        // when at least `atLeast` items show it, all as plain text.
        const auto readAsRichText = [&](int atLeast) {
            // The spy is made before the update is requested, so the frame can't be missed. The
            // result is a text, so that a failed comparison prints which items are at fault.
            QSignalSpy frames(m_shell->window(), &QQuickWindow::frameSwapped);
            m_shell->window()->requestUpdate();
            if (!frames.wait(kLongWait))
                return QStringLiteral("no frame drawn");
            const auto [plain, rich] = textItemsShowing(m_shell->window(), markup);
            if (!rich.isEmpty())
                return rich.join(", ");
            // With 2 plain items where 3 are needed the result is "only 2 shown as written". This
            // guards against a pass when the markup isn't displayed at all.
            return plain < atLeast ? QStringLiteral("only %1 shown as written").arg(plain) : QString();
        };
        QCOMPARE(readAsRichText(3), QString()); // this device, the group's row, the conversation's title

        QVERIFY(QuickItems::click(m_shell->window(), "groupSettingsButton_g1"));
        QTRY_COMPARE_WITH_TIMEOUT(m_shell->topPage(), "groupManagementScreen", kLongWait);
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::canClick(m_shell->window(), "memberCard1"), kLongWait);
        QCOMPARE(readAsRichText(4), QString()); // title, name, description, members
        // The page takes no input while it slides in.
        QTRY_VERIFY_WITH_TIMEOUT(!m_shell->navigatorBusy(), kLongWait);
        QVERIFY(QuickItems::click(m_shell->window(), "memberCard1"));
        QTRY_VERIFY_WITH_TIMEOUT(popupShown("memberOptionsSheet"), kLongWait);
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::canClick(m_shell->window(), "option_remove"), kLongWait);
        QVERIFY(QuickItems::click(m_shell->window(), "option_remove"));
        QTRY_VERIFY_WITH_TIMEOUT(popupShown("removeDeviceDialog"), kLongWait);
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::text(m_shell->window(), "removeQuestion").contains(markup), kLongWait);
        QCOMPARE(readAsRichText(5), QString()); // and the question that quotes the member

        // Given the time to load what a rich text would have asked for.
        QTest::qWait(300);
        // Counts connections, not finished loads, so even an attempt would fail the test.
        QCOMPARE(beacon.connections, 0);
    }

    void placeholderWithoutGroup()
    {
        QVERIFY(showHome());
        // An answered but empty list: the placeholders must be the final state and not the moment
        // before the groups arrive.
        QVERIFY(waitForGroups(0));
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(find("noGroups")), kLongWait);
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::isShown(find("noGroupSelected")), kLongWait);
        QVERIFY(!chatScreen());
        // No conversation may be fetched; nothing follows a fetch never asked
        // for, so the window is the subject.
        QTest::qWait(200);
        // The path is that of this device's own history, the first thing a prefetch would have if
        // a group were selected.
        QCOMPARE(requestCount("/api/messages/" + m_me->serverDeviceId()), 0);
    }

    // --- The pane's record -------------------------------------------------------------

    void conversationRecord_data()
    {
        // Each row is a group record and the conversation fields it must give; the shared fields,
        // such as the id and the time, are checked in the test itself.
        QTest::addColumn<QJsonObject>("group");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("avatar");
        QTest::addColumn<QString>("lastMessage");
        QTest::addColumn<bool>("online");

        QTest::newRow("no devices") << QJsonObject { { "id", "g1" }, { "name", "Home" }, { "devices", QJsonArray {} } }
                                    << "Home"
                                    << "0 devices"
                                    << "👥"
                                    << "Click to start group chat" << false;
        // A missing device list counts as an empty one, and a missing name gives the title
        // "Groups".
        QTest::newRow("devices missing, no name") << QJsonObject { { "id", "g1" } } << "Groups"
                                                  << "0 devices"
                                                  << "👥"
                                                  << "Click to start group chat" << false;
        // A single device changes the subtitle, the avatar and the last message; the other rows
        // share the generic last message.
        QTest::newRow("one device") << QJsonObject { { "id", "g1" }, { "name", "Solo" },
            { "devices", QJsonArray { device("a", "Linux电脑", true) } } }
                                    << "Solo"
                                    << "Only myself"
                                    << "💻"
                                    << "Palimo" << true;
        // The iPhone stands second in the list and still decides the avatar: the kind takes
        // precedence over the position. "iPhone 15" matches although the type holds more than the
        // bare word.
        QTest::newRow("iPhone before computer") << QJsonObject { { "id", "g1" }, { "name", "Mixed" },
            { "devices", QJsonArray { device("a", "Windows电脑"), device("b", "iPhone 15") } } }
                                                << "Mixed"
                                                << "2 devices"
                                                << "📱"
                                                << "Click to start group chat" << false;
        // Two cases in one row: the numeric id 7 must become "group_7", and one online device out
        // of three, here the middle one, makes the group online.
        QTest::newRow("several without types") << QJsonObject { { "id", 7 }, { "name", "Many" },
            { "devices", QJsonArray { device("a"), device("b", {}, true), device("c") } } }
                                               << "Many"
                                               << "3 devices"
                                               << "👥"
                                               << "Click to start group chat" << true;
        // Lower-case types match no known kind, so the group gets the generic avatar.
        QTest::newRow("case-sensitive types") << QJsonObject { { "id", "g1" }, { "name", "Lower" },
            { "devices", QJsonArray { device("a", "iphone"), device("b", "android") } } }
                                              << "Lower"
                                              << "2 devices"
                                              << "👥"
                                              << "Click to start group chat" << false;
    }

    void conversationRecord()
    {
        QFETCH(QJsonObject, group);
        // 89 milliseconds are chosen for the padding: the text must end in ".089", not ".89".
        const QDateTime now(QDate(2026, 3, 4), QTime(5, 6, 7, 89));
        const QJsonObject record = MessagesTabState::buildConversationRecord(group, now);
        const QString id = group.value("id").isDouble() ? "7" : group.value("id").toString();
        QCOMPARE(record["id"].toString(), "group_" + id);
        QCOMPARE(record["type"].toString(), "group");
        QTEST(record["title"].toString(), "title");
        QTEST(record["subtitle"].toString(), "subtitle");
        QTEST(record["avatar"].toString(), "avatar");
        QTEST(record["lastMessage"].toString(), "lastMessage");
        QCOMPARE(record["lastTime"].toString(), "2026-03-04T05:06:07.089");
        // The default of -1 keeps a missing field from passing as 0.
        QCOMPARE(record["unreadCount"].toInt(-1), 0);
        QTEST(record["isOnline"].toBool(), "online");
        // The group is carried along whole and unchanged, so the chat screen can read from it what
        // the record itself leaves out.
        QCOMPARE(record["groupData"].toObject(), group);
    }

    void deviceCountLine_data()
    {
        // A variant, because an id may be a text, a number or absent.
        QTest::addColumn<QVariant>("groupId");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("icon");
        QTest::newRow("listed") << QVariant("g1") << "2 devices" << true;
        QTest::newRow("listed without devices") << QVariant("g2") << "0 devices" << true;
        // A number must find the group whose id is a number. The line has no singular form, so one
        // device reads "1 devices".
        QTest::newRow("numeric id") << QVariant(5) << "1 devices" << true;
        // The text equals that of a listed group without devices; the icon alone tells the two
        // apart.
        QTest::newRow("not listed") << QVariant("gone") << "0 devices" << false;
        QTest::newRow("no id") << QVariant() << "0 devices" << false;
    }

    void deviceCountLine()
    {
        QFETCH(QVariant, groupId);
        const QVariantList groups {
            QVariantMap { { "id", "g1" }, { "devices", QVariantList { QVariantMap {}, QVariantMap {} } } },
            QVariantMap { { "id", "g2" } },
            QVariantMap { { "id", 5 }, { "devices", QVariantList { QVariantMap {} } } },
        };
        const QVariantMap line = HomeScreenState::deviceCountLine(groups, groupId);
        QTEST(line.value("text").toString(), "text");
        QTEST(line.value("showIcon").toBool(), "icon");
    }

    void fileType_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("type");
        // The extension is compared without regard to case.
        QTest::newRow("upper-case JPG") << "/tmp/IMG_1.JPG"
                                        << "image";
        QTest::newRow("webm") << "clip.webm"
                              << "video";
        QTest::newRow("m4a") << "a/b/voice.m4a"
                             << "audio";
        QTest::newRow("docx") << "report.docx"
                              << "document";
        // The last extension counts, and "gz" belongs to none of the named kinds.
        QTest::newRow("tar.gz") << "backup.tar.gz"
                                << "file";
        QTest::newRow("no dot") << "README"
                                << "file";
        // The only dot belongs to a folder, so it must not yield an extension that names a kind.
        QTest::newRow("dot in folder only") << "/home/me.d/notes"
                                            << "file";
    }

    void fileType()
    {
        QFETCH(QString, path);
        QTEST(HomeScreenState::fileTypeFromPath(path), "type");
    }

    // --- Prefetch ----------------------------------------------------------------------

    void prefetchThrottleAndBatches()
    {
        // Seven devices: this one and six others, one of them listed twice.
        QStringList others;
        for (int i = 0; i < 6; ++i) {
            const BackendDevice peer = registerBackendDevice(m_backend, QStringLiteral("peer-%1").arg(i));
            QVERIFY(!peer.serverId.isEmpty());
            others.append(peer.serverId);
        }
        // The list has 1 + 6 + 1 = 8 entries for 7 different devices, as `putGroup()` keeps the
        // duplicate. The prefetch must ask for the repeated device once.
        putGroup("g1", "Seven", others + QStringList { others.first() });
        QStringList deviceIds = QStringList { m_me->serverDeviceId() } + others;
        // Each device's history answers after 1 s, so the batches show at the backend.
        for (const QString &id : deviceIds) {
            m_backend.script({ { "method", "GET" }, { "path", "/api/messages/" + id }, { "status", 200 },
                { "body", QJsonObject { { "success", true }, { "messages", QJsonArray {} } } }, { "delayMs", 1000 } });
        }
        // Connected before the window opens, because the chat events further down arrive over this
        // channel.
        QVERIFY(m_me->connect());
        m_me->holder.ensureInitialized();
        // The group is already current when the window starts, so the first prefetch belongs to
        // the start and sees the whole device list.
        QTRY_VERIFY_WITH_TIMEOUT(m_me->holder.currentGroup(), kLongWait);
        QCOMPARE(m_me->holder.currentGroup()->value("devices").toArray().size(), 8);

        QVERIFY(showHome());
        // Collects the arrival times at the backend over all the devices. They are sorted because
        // they are gathered device by device, and the checks below use the index as the order of
        // arrival.
        auto deviceRequests = [&] {
            QList<qint64> times;
            for (const QString &id : deviceIds) {
                for (const QJsonValue &request : m_backend.requests("/api/messages/" + id))
                    times.append(qint64(request["time"].toDouble()));
            }
            std::sort(times.begin(), times.end());
            return times;
        };
        QTRY_COMPARE_WITH_TIMEOUT(deviceRequests().size(), 7, kLongWait);
        QCOMPARE(requestCount("/api/messages/group/g1"), 1);
        const QList<qint64> times = deviceRequests();
        // 3, 3 and 1: a batch starts together, the next after the slowest answer and 200 ms.
        QVERIFY2(times[2] - times[0] < 1000, qPrintable(QString::number(times[2] - times[0])));
        // Expected is 1000 ms for the answer plus the 200 ms pause, 1200 ms in all; 1150 leaves 50
        // ms for timing noise. Within a batch the spread stays below 1000 ms, so no request there
        // waited for another's answer.
        QVERIFY2(times[3] - times[2] >= 1150, qPrintable(QString::number(times[3] - times[2])));
        QVERIFY2(times[5] - times[3] < 1000, qPrintable(QString::number(times[5] - times[3])));
        QVERIFY2(times[6] - times[5] >= 1150, qPrintable(QString::number(times[6] - times[5])));
        // One entry for each device, although all the scripted histories are empty.
        QTRY_COMPARE_WITH_TIMEOUT(tabState()->latestMessages().size(), 7, kLongWait);

        // Chat events within 10 s start nothing.
        auto chatEvent = [&] {
            // Sent to this device alone and with a new id each time, so no event can be dropped as
            // a repetition of an earlier one.
            m_backend.post("/socket/emit",
                QJsonObject { { "event", "new_group_message" },
                    { "args",
                        QJsonArray { QJsonObject { { "message",
                            QJsonObject { { "id", "m" + QString::number(++m_messages) }, { "groupId", "g1" } } } } } },
                    { "deviceId", m_me->serverDeviceId() } });
        };
        ConsoleCapture console;
        // 9 s after the first fetch by the window's clock, 1 s short of the limit. No real time
        // has to pass.
        m_now = m_now.addSecs(9);
        chatEvent();
        QTRY_VERIFY_WITH_TIMEOUT(console.lines.contains("收到聊天消息更新: new_group_message"), kLongWait);
        // A fetch the event started would reach the backend within the window,
        // which is the subject: a fetch let go leaves nothing to wait for.
        QTest::qWait(300);
        // The event's line in the console proves that it arrived, so an unchanged count means it
        // was throttled and not lost.
        QCOMPARE(requestCount("/api/messages/group/g1"), 1);

        // Exactly 10 s later: the group again, the devices fetched then not again.
        m_now = m_now.addSecs(1);
        chatEvent();
        QTRY_COMPARE_WITH_TIMEOUT(requestCount("/api/messages/group/g1"), 2, kLongWait);
        // Devices asked for again would follow the group's fetch within the
        // window, which is the subject.
        QTest::qWait(500);
        QCOMPARE(deviceRequests().size(), 7);

        // 300 s after their fetch started, the devices are asked again.
        m_now = m_now.addSecs(300);
        chatEvent();
        QTRY_COMPARE_WITH_TIMEOUT(requestCount("/api/messages/group/g1"), 3, kLongWait);
        QTRY_COMPARE_WITH_TIMEOUT(deviceRequests().size(), 14, kLongWait);
    }

    // --- Shared content --------------------------------------------------------------------

    void sharedContent_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("notices");
        QTest::addColumn<int>("textSends");
        QTest::addColumn<QStringList>("fileNames"); // of the file sends that reached the backend

        // An empty text ends after the first notice, with neither a success nor a failure, and
        // sends nothing.
        QTest::newRow("empty text") << "emptyText" << QStringList { "Sending..." } << 0 << QStringList {};
        QTest::newRow("text") << "text" << QStringList { "Sending...", "Text sent" } << 1 << QStringList {};
        // The shared file is called photo.JPG on disk, but the share carries no name for it, so it
        // goes out as "shared_file".
        QTest::newRow("unnamed image") << "image" << QStringList { "Sending...", "File sent" } << 0
                                       << QStringList { "shared_file" };
        // The files go one after the other and the first failure ends the sending: one.txt has
        // arrived, and three.txt is never tried although it could be read.
        QTest::newRow("second of three fails")
            << "files" << QStringList { "Sending...", "Sending failed: " } << 0 << QStringList { "one.txt" };
        // Each send that reached the backend is this device's own message in the
        // group's conversation, under the server's id.
    }

    void sharedContent()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, notices);
        QFETCH(int, textSends);
        QFETCH(QStringList, fileNames);
        // Shortens the app's scaled delays to a fifth. It is set before the window loads so that
        // the delays of the start are shortened too.
        DelayScale::setFactorForTesting(0.2);
        putGroup("g1", "Home");
        QVERIFY(showHome());
        QVERIFY(waitForGroups(1));
        QTRY_VERIFY_WITH_TIMEOUT(m_me->holder.currentGroup(), kLongWait);

        // Declared in the test's own scope, so the files exist until the sending and the checks
        // are over.
        QTemporaryDir files;
        auto write = [&](const QString &name) {
            QFile file(files.filePath(name));
            file.open(QIODevice::WriteOnly);
            file.write("content of " + name.toUtf8());
            return file.fileName();
        };
        SharedContent content;
        if (kind == "emptyText") {
            content.type = SharedContentType::text;
        } else if (kind == "text") {
            content.type = SharedContentType::text;
            content.text = "hello from the share";
        } else if (kind == "image") {
            content.type = SharedContentType::image;
            content.filePath = write("photo.JPG");
        } else {
            content.type = SharedContentType::files;
            // missing.txt is never written, so the second file fails on reading. Its display name
            // differs from its path, so the two can't be mixed up unnoticed.
            content.files = { { write("one.txt"), "one.txt", {} }, { files.filePath("missing.txt"), "two.txt", {} },
                { write("three.txt"), "three.txt", {} } };
        }

        NoticeLog log(*m_shell->app->notices());
        // The receiver the window registered after its first frame.
        QTRY_VERIFY_WITH_TIMEOUT(bool(m_share->onSharedContent), kLongWait);
        bool done = false;
        // The content goes straight to the window's handler, without the platform channel. `done`
        // tells that the handler has ended, whether it sent the content or failed.
        homeState()->handleSharedContent(content).then([&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, kLongWait);
        // Notices take turns at the front, so the last one can appear well after the handler is
        // done.
        QTRY_COMPARE_WITH_TIMEOUT(log.shown.size(), notices.size(), kLongWait);
        // Every notice asked for has come to the front once none waits.
        QTRY_COMPARE_WITH_TIMEOUT(m_shell->app->notices()->pendingCount(), 0, kLongWait);
        // Compared a second time now that the queue is empty: a surplus notice that was still
        // waiting at the first comparison would show here.
        QCOMPARE(log.shown.size(), notices.size());
        for (qsizetype i = 0; i < notices.size(); ++i)
            QVERIFY2(log.shown[i].first.startsWith(notices[i]), qPrintable(log.shown[i].first));
        if (kind == "files")
            QVERIFY2(log.shown[1].first.startsWith("Sending failed: Exception: "), qPrintable(log.shown[1].first));

        const QJsonArray texts = m_backend.requests("/api/messages/group/g1/text");
        QCOMPARE(texts.size(), textSends);
        if (textSends > 0)
            QCOMPARE(bodyOf(texts.first())["content"].toString(), "hello from the share");
        QStringList sentNames;
        for (const QJsonValue &message : backendMessages(m_backend))
            sentNames.append(message["fileName"].toString());
        // Text messages have no file name and would leave empty entries; removing them leaves the
        // names of the files that arrived, in the backend's order.
        sentNames.removeAll(QString());
        QCOMPARE(sentNames, fileNames);
        if (kind == "image") {
            const QJsonObject message = backendMessages(m_backend).begin()->toObject();
            // The kind follows the real path with its upper-case extension, since the name that
            // was sent has none.
            QCOMPARE(message["fileType"].toString(), "image");
        }
        // As many requests as files that arrived, so the missing file failed before a request was
        // made and the third was not begun.
        QCOMPARE(requestCount("/api/messages/group/g1/file"), int(fileNames.size()));

        // The key is the id that `buildConversationRecord()` gives the group, so the chat screen
        // finds what was sent from here.
        const QList<QJsonObject> recorded = QCoro::waitFor(m_storage->loadChatMessages("group_g1"));
        QCOMPARE(recorded.size(), textSends + fileNames.size());
        QStringList serverIds;
        for (const QJsonValue &message : backendMessages(m_backend))
            serverIds.append(message["id"].toString());
        for (const QJsonObject &record : recorded) {
            QVERIFY(record["isMe"].toBool());
            QCOMPARE(record["status"].toString(), "sent");
            // The record must carry the id given by the server; under a local id the same message
            // could appear twice once the history is loaded.
            QVERIFY2(serverIds.contains(record["id"].toString()), qPrintable(record["id"].toString()));
            // A file record is told from a text record by a `fileUrl` that is present and not
            // null.
            if (record.contains("fileUrl") && !record["fileUrl"].isNull()) {
                QVERIFY(fileNames.contains(record["fileName"].toString()));
                // The stored path must name a file that exists on this device, so the sender can
                // open it again.
                QVERIFY(QFileInfo(record["filePath"].toString()).isFile());
            } else {
                QCOMPARE(record["text"].toString(), "hello from the share");
            }
        }
    }

    void sharedContentWithoutSession()
    {
        QVERIFY(showHome());
        QVERIFY(waitForGroups(0));
        // Logged out after the window is up, so the refusal has to come from a check made when the
        // content arrives, not at the start.
        m_shell->session.loggedIn = false;
        NoticeLog log(*m_shell->app->notices());
        const int loads = requestCount(kGroupsPath);
        bool done = false;
        SharedContent content;
        content.text = "hello";
        homeState()->handleSharedContent(content).then([&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, kLongWait);
        QTRY_COMPARE_WITH_TIMEOUT(log.texts(), QStringList { "Please log in to the app first" }, kLongWait);
        // The session is checked before the groups are loaded, so the refusal costs no request.
        QCOMPARE(requestCount(kGroupsPath), loads);
    }

    void sharedContentWithoutGroups()
    {
        QVERIFY(showHome());
        QVERIFY(waitForGroups(0)); // the window's own load of the groups has been answered
        NoticeLog log(*m_shell->app->notices());
        const int loads = requestCount(kGroupsPath);
        bool done = false;
        SharedContent content;
        content.text = "hello";
        homeState()->handleSharedContent(content).then([&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, kLongWait);
        const QJsonArray requests = m_backend.requests(kGroupsPath);
        // Two loads follow the share: one at once and one more try after a pause, before the user
        // is told to create or join a group.
        QCOMPARE(int(requests.size()), loads + 2);
        // The requests before the share fill the indexes 0 to `loads` - 1. With `loads` = 1, the
        // two new ones are at 1 and 2.
        const qint64 gap = qint64(requests[loads + 1]["time"].toDouble() - requests[loads]["time"].toDouble());
        QVERIFY2(gap >= 1900, qPrintable(QString::number(gap)));
        QTRY_COMPARE_WITH_TIMEOUT(log.texts(), QStringList { "Please create or join a group first" }, kLongWait);
        QCOMPARE(requestCount("/api/messages/group/g1/text"), 0);
    }

    // --- Return to the foreground ------------------------------------------------------------

    void resumeReportsFailedReconnect()
    {
        DelayScale::setFactorForTesting(0.2);
        QVERIFY(showHome());
        // Never connected: there are no credentials to reconnect with.
        ConsoleCapture console;
        // The signal is emitted by hand, so the resume runs although the window never left the
        // foreground.
        emit m_shell->app->lifecycle().stateChanged(AppLifecycleState::resumed);
        // Either sign will do: with shortened delays the pending state may have come and gone
        // between two polls, and then the finished refresh shows that the reconnect step is over.
        QTRY_VERIFY_WITH_TIMEOUT(
            homeState()->resumeRefreshPending() || console.lines.contains("✅ 状态刷新完成"), kLongWait);
        QVERIFY(console.lines.contains("🔄 WebSocket未连接，尝试重连..."));
        QVERIFY(console.lines.contains("❌ WebSocket重连失败: 连接未建立"));
        QVERIFY(console.lines.contains("❌ WebSocket管理器重连失败: 连接未建立"));
        QVERIFY(!console.lines.contains("✅ WebSocket重连成功"));
        QVERIFY(!console.lines.contains("✅ WebSocket管理器重连成功"));
        // The failed reconnects don't stop the resume: its refresh still runs to the end.
        QTRY_VERIFY_WITH_TIMEOUT(console.lines.contains("✅ 状态刷新完成"), kLongWait);
    }

    // A launch that is a share belongs to the share page's sender: a return
    // to the foreground neither sends it nor takes it from the page.
    void resumeLeavesALaunchShareToTheSharePage()
    {
        DelayScale::setFactorForTesting(0.2);
        putGroup("g1", "Home");
        QVERIFY(showHome());
        QVERIFY(waitForGroups(1));
        QTRY_VERIFY_WITH_TIMEOUT(m_me->holder.currentGroup(), kLongWait);
        // The start of the window must be over before the launch share is set, so that what
        // follows is the work of the resume alone.
        QTRY_VERIFY_WITH_TIMEOUT(bool(m_share->onSharedContent), kLongWait);
        QTemporaryDir files;
        QFile file(files.filePath("notes.pdf"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("%PDF-1.4 shared while in the background");
        // Closed before the share is announced, so the content is on disk for whoever reads it.
        file.close();
        m_channel->setLaunchShare(
            { { "type", "application/pdf" }, { "path", file.fileName() }, { "name", "notes.pdf" } });

        // The reconnect step comes after the share check, so its line marks the check as done.
        ConsoleCapture console;
        emit m_shell->app->lifecycle().stateChanged(AppLifecycleState::resumed);
        QTRY_VERIFY_WITH_TIMEOUT(console.lines.contains("🔄 WebSocket未连接，尝试重连..."), kLongWait);
        QVERIFY(console.lines.contains("📥 启动分享由分享界面处理，跳过"));
        QCOMPARE(requestCount("/api/messages/group/g1/file"), 0);
        // Asks the channel as the share page would. The data must still be there, which shows that
        // the resume did not take it.
        const ShareChannel::Reply data = QCoro::waitFor(m_channel->invokeMethod("getSharedData"));
        QCOMPARE(data.value.toMap().value("name"), QVariant("notes.pdf"));
    }

    void resumeWhileConnectedDoesNotReconnect()
    {
        QVERIFY(m_me->connect());
        QVERIFY(showHome());
        QTRY_VERIFY_WITH_TIMEOUT(m_me->manager.isConnected(), kLongWait);
        // The baseline for the end of the test: an equal count there proves that the existing
        // connection was kept.
        const int handshakes = m_backend.handshakeCount();
        // The first show's own resume refresh is let pass first.
        QTRY_VERIFY_WITH_TIMEOUT(!homeState()->resumeRefreshPending(), kLongWait);
        // Made after the first show's refresh has passed, because the wait below looks for the
        // same line and would otherwise end too early.
        ConsoleCapture console;
        emit m_shell->app->lifecycle().stateChanged(AppLifecycleState::resumed);
        // The refresh that ends the resume came, so the reconnect step is behind it.
        QTRY_VERIFY_WITH_TIMEOUT(console.lines.contains("🔄 强制刷新所有状态..."), kLongWait);
        QVERIFY(!console.lines.contains("🔄 WebSocket未连接，尝试重连..."));
        QVERIFY(!console.lines.contains("🔄 WebSocket管理器未连接，尝试重连..."));
        // The resume still reports activity over the open connection; skipping the reconnect
        // doesn't mean skipping the report.
        QTRY_VERIFY_WITH_TIMEOUT(
            m_backend.socketEventNames({ "device_activity_update" }).contains("device_activity_update"), kLongWait);
        QCOMPARE(m_backend.handshakeCount(), handshakes);
    }
};

// This test opens real windows and sends them mouse and key events, so it needs the main function
// with a GUI application, not the guiless one.
QTEST_MAIN(TestHomeScreen)
#include "tst_home_screen.moc"
