/*
 * Runs a share sender once and turns its reports and outcome into the title, detail and flags that
 * a page shows. start() schedules processShare(), which gives the runner a progress callback and a
 * stop token. Reports come in through onProgress() and the returned outcome through onResult();
 * once m_isCompleted is set, both ignore whatever comes later. Completion starts the close timer,
 * whose timeout calls finishShare(), while giving up goes there directly.
 */
#include "screens/share_status_screen_state.h"

#include "config/delay_scale.h"
#include "l10n/l10n.h"
#include "platform/share_channel.h"
#include "storage/session_token_store.h"
#include "utils/console.h"
#include "utils/lifetime_guard.h"

using namespace std::chrono_literals;

ShareStatusScreenState::ShareStatusScreenState(QObject *parent)
    : ShareStatusScreenState(
        &BackgroundShareService::handleShareIntent, ShareChannel::instance(), &SessionTokenStore::desktop(), parent)
{ }

ShareStatusScreenState::ShareStatusScreenState(
    Runner runner, ShareChannel &channel, SessionTokenStore *tokens, QObject *parent)
    : QObject(parent)
    , m_runner(std::move(runner))
    , m_channel(channel)
    , m_tokens(tokens)
    , m_statusTitle(L10n::instance().texts()->processingShare())
    , m_statusDetail(L10n::instance().texts()->shareProcessingStarted())
{
    m_closeTimer.setSingleShot(true);
    m_closeTimer.setInterval(DelayScale::scaled(5s));
    connect(&m_closeTimer, &QTimer::timeout, this, [this] { finishShare(); });
    // The two keyring properties are computed from the store at each read, so the store's own
    // changes must be passed on as changed() for bindings to read them again.
    if (m_tokens)
        connect(m_tokens, &SessionTokenStore::secretStoreStateChanged, this, &ShareStatusScreenState::changed);
}

bool ShareStatusScreenState::isWaitingForKeyring() const
{
    // Completion comes first: once an outcome is shown, giveUp() and endKeyringSession() do
    // nothing and cannot replace it. A destroyed store leaves the guarded pointer null, which
    // counts as not waiting.
    return !m_isCompleted && m_tokens && m_tokens->isWaitingForSecretStore();
}

bool ShareStatusScreenState::isAskingKeyring() const
{
    return m_tokens && m_tokens->isAskingSecretStore();
}

void ShareStatusScreenState::retryKeyring()
{
    if (m_tokens)
        m_tokens->retry();
}

void ShareStatusScreenState::giveUp()
{
    if (!isWaitingForKeyring())
        return;
    Console::line(QStringLiteral("🚫 用户放弃分享，不再等待密钥环"));
    // The stopped run may still report or return an outcome later. m_isCompleted, set below, makes
    // onProgress() and onResult() drop it, so the texts set here stay.
    m_stop.request_stop();
    AppLocalizations *texts = L10n::instance().texts();
    m_statusTitle = texts->shareFailed(QString());
    m_statusDetail = texts->pleaseTryAgainLater();
    m_isSuccess = false;
    m_isCompleted = true;
    emit changed();
    // Nothing is left to show: the share ends now, not after the usual 5 s.
    finishShare();
}

void ShareStatusScreenState::endKeyringSession()
{
    if (!isWaitingForKeyring())
        return;
    // The run stops first: a session ended under it would register the device.
    const QPointer<SessionTokenStore> tokens = m_tokens;
    // Slots connected to changed() run inside this call and might destroy the store, hence the
    // second test of the pointer after it.
    giveUp();
    if (tokens)
        tokens->endStoredSession();
}

void ShareStatusScreenState::start()
{
    if (m_started)
        return;
    // Set before the delay, so a second call within the 100 ms schedules nothing. It is not reset:
    // one object serves one share.
    m_started = true;
    QTimer::singleShot(DelayScale::scaled(100ms), this, [this] { processShare(); });
}

void ShareStatusScreenState::processShare()
{
    AppLocalizations *texts = L10n::instance().texts();
    m_statusTitle = texts->preparingToSendFiles();
    m_statusDetail = texts->processingSharedContent();
    emit changed();

    // The page may be gone before the sender's reports or its result come:
    // neither reaches a page that has gone.
    const LifetimeGuard self(this);
    const ShareProgress progress([self](const QString &title, const QString &detail, std::optional<ShareOutcome> end) {
        if (self)
            self->onProgress(title, detail, end);
    });
    QCoro::connect(m_runner(progress, m_stop.get_token()), this, [this](ShareOutcome outcome) { onResult(outcome); });
}

void ShareStatusScreenState::onProgress(const QString &title, const QString &detail, std::optional<ShareOutcome> end)
{
    if (m_isCompleted)
        return;
    // The sender's reports are its fixed words, shown as they come.
    m_statusTitle = title;
    m_statusDetail = detail;
    // complete() emits changed() itself, so the last words and the final flags reach the page in
    // one notification.
    if (end)
        complete(*end);
    else
        emit changed();
}

void ShareStatusScreenState::onResult(ShareOutcome outcome)
{
    // A sender that reports its end with Sent and then returns Sent arrives here already
    // completed, and its own words stay on the page.
    if (m_isCompleted)
        return;
    AppLocalizations *texts = L10n::instance().texts();
    const bool sent = outcome == ShareOutcome::Sent;
    m_statusTitle = sent ? texts->shareSuccess() : texts->shareFailed(QString());
    m_statusDetail = sent ? texts->contentSentToGroup() : texts->pleaseTryAgainLater();
    complete(outcome);
}

void ShareStatusScreenState::complete(ShareOutcome outcome)
{
    m_isSuccess = outcome == ShareOutcome::Sent;
    m_isCompleted = true;
    emit changed();
    m_closeTimer.start();
}

void ShareStatusScreenState::finishShare()
{
    // finished() waits for the channel's reply; a failed reply is only logged and the page stays
    // open.
    QCoro::connect(
        m_channel.invokeMethod(QStringLiteral("finishShare")), this, [this](const ShareChannel::Reply &reply) {
            if (reply.failed()) {
                Console::line(QStringLiteral("Failed to close application: ") + reply.error);
                return;
            }
            emit finished();
        });
}
