#pragma once

#include "providers/session_state.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

// The login page's registration button: it registers once at a time, and a
// registration that failed or was refused is told on the page, once, as
// deviceRegistrationFailed + ": " + the reason. The session holder shows the
// splash page while it registers, so the reason usually reaches the new login
// page that follows; the page asks for it when it is shown.
class LoginState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(SessionState *session READ session WRITE setSession NOTIFY sessionChanged REQUIRED)
    Q_PROPERTY(bool registering READ registering NOTIFY registeringChanged)

public:
    using QObject::QObject;

    SessionState *session() const { return m_session; }
    void setSession(SessionState *session);
    bool registering() const { return m_registering; }

    Q_INVOKABLE void registerDevice();
    // Emits registrationFailed when the session holds an untold failure.
    Q_INVOKABLE void reportFailure();

signals:
    void sessionChanged();
    void registeringChanged();
    void registrationFailed(const QString &notice);

private:
    void onSessionChanged();

    QPointer<SessionState> m_session;
    bool m_registering = false;
};
