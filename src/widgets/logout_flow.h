#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

class AppRouter;
class NoticeCenter;
class SessionState;

// The interactive log-out of one page: the confirmation, the progress while
// the session logs out, the outcome's notice and then the login page, or the
// force-log-out offer after a reported failure. The page owns the flow, and
// its dialogs follow stage(): when the page goes, the flow and its dialogs go
// with it, and nothing that was still to follow happens.
class LogoutFlow : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(SessionState *session MEMBER m_session NOTIFY collaboratorsChanged)
    Q_PROPERTY(AppRouter *router MEMBER m_router NOTIFY collaboratorsChanged)
    Q_PROPERTY(NoticeCenter *notices MEMBER m_notices NOTIFY collaboratorsChanged)
    Q_PROPERTY(Stage stage READ stage NOTIFY stageChanged)

public:
    enum Stage { Idle, Confirming, LoggingOut, OfferingForceLogout };
    Q_ENUM(Stage)

    explicit LogoutFlow(QObject *parent = nullptr);
    LogoutFlow(SessionState &session, AppRouter &router, NoticeCenter &notices, QObject *parent = nullptr);

    Stage stage() const { return m_stage; }

    // Opens the confirmation.
    Q_INVOKABLE void start();
    // The confirmation's answers; closing it in any other way is a cancel.
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void confirm();
    // The force-log-out dialog's answers: ask again, or go to the login page.
    Q_INVOKABLE void retry();
    Q_INVOKABLE void forceLogout();

signals:
    void collaboratorsChanged();
    void stageChanged();

private:
    QCoro::Task<> performLogoutWithProgress();
    void setStage(Stage stage);
    void showNotice(const QString &text, const QColor &color, int durationMs);
    void goToLogin();

    QPointer<SessionState> m_session;
    QPointer<AppRouter> m_router;
    QPointer<NoticeCenter> m_notices;
    Stage m_stage = Idle;
};
