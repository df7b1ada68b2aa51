/*
 * Drives one log-out as a stage machine, where each action is accepted only in its own stage and
 * ignored otherwise. Confirming starts a coroutine that waits for the session; its result picks
 * the notice and what follows: the login page after a success, nothing more after an exception's
 * message, or a delayed force-log-out offer. The collaborators are guarded pointers, so a missing
 * one is skipped or ends the attempt.
 */
#include "widgets/logout_flow.h"

#include "config/debug_config.h"
#include "config/delay_scale.h"
#include "l10n/l10n.h"
#include "providers/session_state.h"
#include "router/app_router.h"
#include "theme/app_theme.h"
#include "utils/lifetime_guard.h"
#include "widgets/notice_center.h"

#include <QTimer>

#include <exception>

using namespace std::chrono_literals;

LogoutFlow::LogoutFlow(QObject *parent)
    : QObject(parent)
{ }

LogoutFlow::LogoutFlow(SessionState &session, AppRouter &router, NoticeCenter &notices, QObject *parent)
    : QObject(parent)
    , m_session(&session)
    , m_router(&router)
    , m_notices(&notices)
{ }

void LogoutFlow::start()
{
    if (m_stage == Idle)
        setStage(Confirming);
}

void LogoutFlow::cancel()
{
    if (m_stage == Confirming)
        setStage(Idle);
}

void LogoutFlow::confirm()
{
    if (m_stage != Confirming)
        return;
    if (!m_session) {
        DebugConfig::errorPrint(QStringLiteral("登出失败: 没有会话"));
        setStage(Idle);
        return;
    }
    performLogoutWithProgress();
}

void LogoutFlow::retry()
{
    // Returns to the confirmation, so the session is not asked again until the user confirms anew.
    if (m_stage == OfferingForceLogout)
        setStage(Confirming);
}

void LogoutFlow::forceLogout()
{
    if (m_stage != OfferingForceLogout)
        return;
    setStage(Idle);
    // The local session has already been cleared by the log-out that failed.
    goToLogin();
}

QCoro::Task<> LogoutFlow::performLogoutWithProgress()
{
    const LifetimeGuard self(this);
    // Leaving Confirming before the wait makes a second confirm() do nothing.
    setStage(LoggingOut);
    bool ranToEnd = false;
    QString error;
    try {
        ranToEnd = co_await m_session->logout();
    } catch (const std::exception &failure) {
        error = QString::fromUtf8(failure.what());
    }
    if (!self)
        co_return; // the page has gone, and with it every dialog of this flow
    setStage(Idle);
    AppLocalizations *texts = L10n::instance().texts();
    if (!error.isEmpty()) {
        showNotice(texts->logoutFailed() + QStringLiteral(": ") + error, AppTheme::brand(), 3000);
        co_return;
    }
    if (ranToEnd) {
        showNotice(texts->logoutSuccess(), AppTheme::successGreen(), 2000);
        // With this object as the timer's context, the call is dropped when the flow is destroyed
        // first.
        QTimer::singleShot(DelayScale::scaled(500ms), this, &LogoutFlow::goToLogin);
        co_return;
    }
    showNotice(texts->logoutError(), AppTheme::brand(), 3000);
    QTimer::singleShot(DelayScale::scaled(2s), this, [this] {
        // The stage is Idle during these two seconds, so the user may have opened the confirmation
        // again; the offer must not replace it.
        if (m_stage == Idle)
            setStage(OfferingForceLogout);
    });
}

void LogoutFlow::setStage(Stage stage)
{
    if (m_stage == stage)
        return;
    m_stage = stage;
    emit stageChanged();
}

void LogoutFlow::showNotice(const QString &text, const QColor &color, int durationMs)
{
    if (m_notices)
        m_notices->show(text, color, durationMs);
}

void LogoutFlow::goToLogin()
{
    if (m_router)
        m_router->go(QStringLiteral("/login"));
}
