#include "config/delay_scale.h"
#include "l10n/l10n.h"
#include "platform/share_channel.h"
#include "screens/share_status_screen_state.h"
#include "storage/session_token_store.h"
#include "support/app_under_test.h"
#include "support/fake_secret_store.h"
#include "support/quick_items.h"
#include "utils/task_timeout.h"
#include "widgets/spinner_rest.h"

#include <QScopeGuard>
#include <QtTest>

#include <memory>

namespace {
class QuietShareChannel final : public ShareChannel
{
public:
    QCoro::Task<Reply> invokeMethod(QString) override { co_return Reply {}; }
};

// The share sender's first steps: it waits for the session's token.
QCoro::Task<ShareOutcome> waitForToken(SessionTokenStore *tokens, ShareProgress progress, std::stop_token stop)
{
    progress("Verifying user identity...", "Checking login status");
    co_await awaitUnlessStopped(tokens->untilRead(), std::move(stop));
    co_return ShareOutcome::Failed;
}
} // namespace

// The pages that wait for the keyring (the splash, the share page) on the real
// window: their spinner turns when the wait begins and when a question with
// the keyring's prompt opens, and stands still after its first seconds, with
// the still mark in its place, while the question stays open too.
class TestKeyringWaitingMarks : public QObject
{
    Q_OBJECT

    QuietShareChannel m_channel;

    // What the page draws: the spinner turning or not, the still mark, the retry's own spinner.
    static QString drawn(QQuickWindow *window, bool share)
    {
        QObject *spinner = QuickItems::find(window, share ? "shareStatusTurning" : "splashSpinner");
        const bool mark = share
            ? QuickItems::find(window, "shareStatusIcon")->property("name").toString() == u"schedule"
            : QuickItems::isShown(QuickItems::findItem(window, "keyringStillMark"));
        const bool retryBusy = QuickItems::find(window, share ? "shareKeyringRetryButton" : "keyringRetryButton")
                                   ->property("busy")
                                   .toBool();
        return QString(spinner->property("running").toBool() ? "turning" : "still") + (mark ? " mark" : "")
            + (retryBusy ? " busy" : "");
    }

private slots:
    void initTestCase()
    {
        DelayScale::setFactorForTesting(0.01);
        MyApp::prepareApplication();
        L10n::instance().setLocale(AppLocale(QStringLiteral("en")));
    }

    void theSpinnerRestsAfterItsFirstSeconds_data()
    {
        QTest::addColumn<bool>("share");
        QTest::newRow("splash") << false;
        QTest::newRow("share page") << true;
    }

    void theSpinnerRestsAfterItsFirstSeconds()
    {
        QFETCH(bool, share);
        auto shell = std::make_unique<AppUnderTest>();
        shell->preferences.setBool("terms_accepted", true);
        shell->preferences.setString("auth_token_location", "secret_store");
        shell->session.loading = true;
        FakeSecretStore keyring;
        keyring.secrets.insert("this-installation", "kept-token");
        keyring.mode = FakeSecretStore::Mode::Locked;
        SessionTokenStore tokens(shell->preferences, &keyring, "this-installation");
        // The window goes before the store it reads.
        const auto closeWindow = qScopeGuard([&shell] { shell.reset(); });
        if (!share)
            shell->prepare = [&tokens](MyApp &app) { app.setSessionTokens(&tokens); };
        QVERIFY(shell->load());
        QQuickWindow *window = shell->window();

        // The share page's run reads the token once it starts; the splash's
        // is read below, once its spinner is watched.
        if (share) {
            auto *state = new ShareStatusScreenState(
                [&tokens](ShareProgress progress, std::stop_token stop) {
                    return waitForToken(&tokens, std::move(progress), std::move(stop));
                },
                m_channel, &tokens);
            QObject *page = shell->app->navigator()->openPopup(
                "screens/ShareStatusScreenSimple.qml", { { "screenState", QVariant::fromValue(state) } });
            QVERIFY(page);
            state->setParent(page);
        }
        // What is drawn at each start of the wait and each change of the
        // spinner's rest, once the page's bindings have followed it.
        auto *rest
            = qobject_cast<SpinnerRest *>(QuickItems::find(window, share ? "shareSpinnerRest" : "splashSpinnerRest"));
        QVERIFY(rest);
        QStringList changes;
        const auto record = [&] { changes.append(drawn(window, share)); };
        connect(rest, &SpinnerRest::waitingChanged, this, record);
        connect(rest, &SpinnerRest::restingChanged, this, record);
        if (!share)
            tokens.load();

        QTRY_COMPARE_WITH_TIMEOUT(changes, QStringList({ "turning", "still mark" }), 10000);
        QVERIFY(tokens.isWaitingForSecretStore());

        // A retry whose prompt stays open: the spinners turn again, then rest
        // while the question is still open, and the retry stays disabled.
        keyring.mode = FakeSecretStore::Mode::Silent;
        const char *retry = share ? "shareKeyringRetryButton" : "keyringRetryButton";
        QTRY_VERIFY_WITH_TIMEOUT(QuickItems::canClick(window, retry), 10000);
        QVERIFY(QuickItems::click(window, retry));
        QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 4, 10000);
        QCOMPARE(changes.mid(2), QStringList({ "turning busy", "still mark" }));
        QVERIFY(tokens.isAskingSecretStore());
        QVERIFY(!QuickItems::canClick(window, retry));
    }
};

QTEST_MAIN(TestKeyringWaitingMarks)
#include "tst_keyring_waiting_marks.moc"
