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
    if (m_tokens)
        connect(m_tokens, &SessionTokenStore::secretStoreStateChanged, this, &ShareStatusScreenState::changed);
}

bool ShareStatusScreenState::isWaitingForKeyring() const
{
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
    giveUp();
    if (tokens)
        tokens->endStoredSession();
}

void ShareStatusScreenState::start()
{
    if (m_started)
        return;
    m_started = true;
    QTimer::singleShot(DelayScale::scaled(100ms), this, [this] { processShare(); });
}

bool ShareStatusScreenState::reportEndsRun(const QString &title)
{
    if (title.contains(QStringLiteral("等待服务器处理")) || title.contains(QLatin1String("Waiting for server")))
        return false;
    for (const char *ending : { "所有文件发送完成", "部分文件发送完成", "所有文件发送失败", "分享失败",
             "All files sent", "files sent to", "Text sent successfully", "Share failed" }) {
        if (title.contains(QString::fromUtf8(ending)))
            return true;
    }
    return title.contains(QStringLiteral("文件发送成功！")) && !title.contains(QStringLiteral("第"))
        && !title.contains(QStringLiteral("个文件发送成功"));
}

bool ShareStatusScreenState::reportIsSuccess(const QString &title)
{
    if (!title.contains(QStringLiteral("✅")))
        return false;
    return title.contains(QStringLiteral("所有文件发送完成")) || title.contains(QLatin1String("All files sent"))
        || title.contains(QLatin1String("Text sent successfully"))
        || (title.contains(QStringLiteral("文件发送成功！")) && !title.contains(QStringLiteral("第")));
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
    QCoro::connect(m_runner(
                       [self](const QString &title, const QString &detail) {
                           if (self)
                               self->onProgress(title, detail);
                       },
                       m_stop.get_token()),
        this, [this](bool sent) {
            if (m_isCompleted)
                return;
            AppLocalizations *texts = L10n::instance().texts();
            m_statusTitle = sent ? texts->shareSuccess() : texts->shareFailed(QString());
            m_statusDetail = sent ? texts->contentSentToGroup() : texts->pleaseTryAgainLater();
            complete(sent);
        });
}

void ShareStatusScreenState::onProgress(const QString &title, const QString &detail)
{
    if (m_isCompleted)
        return;
    // The sender's reports are its fixed words, which decide the run and are shown as they come.
    m_statusTitle = title;
    m_statusDetail = detail;
    if (reportEndsRun(title))
        complete(reportIsSuccess(title));
    else
        emit changed();
}

void ShareStatusScreenState::complete(bool success)
{
    m_isSuccess = success;
    m_isCompleted = true;
    emit changed();
    m_closeTimer.start();
}

void ShareStatusScreenState::finishShare()
{
    QCoro::connect(
        m_channel.invokeMethod(QStringLiteral("finishShare")), this, [this](const ShareChannel::Reply &reply) {
            if (reply.failed()) {
                Console::line(QStringLiteral("Failed to close application: ") + reply.error);
                return;
            }
            emit finished();
        });
}
