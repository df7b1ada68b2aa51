/*
 * Starts a device registration on the session, learns of its end from the session's change signal,
 * and passes a failure on as one notice.
 */
#include "screens/login_state.h"

#include "l10n/l10n.h"

void LoginState::setSession(SessionState *session)
{
    if (session == m_session)
        return;
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
    m_session = session;
    if (session)
        connect(session, &SessionState::changed, this, &LoginState::onSessionChanged);
    emit sessionChanged();
}

void LoginState::registerDevice()
{
    if (m_registering || !m_session)
        return;
    // Raised before the call, so a change signalled from inside registerDevice already counts as
    // this registration's. Further presses do nothing until onSessionChanged lowers it.
    m_registering = true;
    emit registeringChanged();
    m_session->registerDevice();
}

void LoginState::reportFailure()
{
    if (!m_session)
        return;
    const QString reason = m_session->takeRegistrationFailure();
    if (!reason.isEmpty())
        emit registrationFailed(L10n::instance().texts()->deviceRegistrationFailed() + QStringLiteral(": ") + reason);
}

void LoginState::onSessionChanged()
{
    // The registration has ended once the session no longer loads.
    if (!m_registering || m_session->isLoading())
        return;
    m_registering = false;
    emit registeringChanged();
    reportFailure();
}
