#pragma once

#include "share/background_share_service.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <stop_token>

class SessionTokenStore;
class ShareChannel;

// The share status page's behaviour: it runs the background share sender once,
// follows its reports as a title and a detail line, shows the outcome the
// sender gives (in the words of its last report where that report ends the
// run, else in the page's own) and, 5 s after the end, finishes the share on
// the channel, which closes the page.
// While the session's token waits for the secret store, the page says so and
// offers to ask the store again, or to give the share up unsent.
class ShareStatusScreenState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY changed)
    Q_PROPERTY(QString statusDetail READ statusDetail NOTIFY changed)
    Q_PROPERTY(bool isSuccess READ isSuccess NOTIFY changed)
    Q_PROPERTY(bool isCompleted READ isCompleted NOTIFY changed)
    Q_PROPERTY(bool waitingForKeyring READ isWaitingForKeyring NOTIFY changed)
    // A question that may raise the keyring's unlock prompt is open.
    Q_PROPERTY(bool askingKeyring READ isAskingKeyring NOTIFY changed)

public:
    // A stop requested of the run ends its wait for the session's token: it sends nothing.
    using Runner = std::function<QCoro::Task<ShareOutcome>(ShareProgress, std::stop_token)>;

    // The application's sender, share channel and session token.
    explicit ShareStatusScreenState(QObject *parent = nullptr);
    // Without `tokens` the page never waits for a keyring.
    ShareStatusScreenState(
        Runner runner, ShareChannel &channel, SessionTokenStore *tokens = nullptr, QObject *parent = nullptr);

    const QString &statusTitle() const { return m_statusTitle; }
    const QString &statusDetail() const { return m_statusDetail; }
    bool isSuccess() const { return m_isSuccess; }
    bool isCompleted() const { return m_isCompleted; }
    bool isWaitingForKeyring() const;
    bool isAskingKeyring() const;

    // Starts the run 100 ms from now; once only.
    Q_INVOKABLE void start();
    // Asks the keyring again, its unlock prompt included.
    Q_INVOKABLE void retryKeyring();
    // While the page waits for the keyring: ends the run unsent and finishes the share at once.
    Q_INVOKABLE void giveUp();
    // While the page waits for the keyring: gives the share up and ends the
    // stored session, so that the window shows the registration page.
    Q_INVOKABLE void endKeyringSession();

signals:
    void changed();
    // The share is finished: the page closes.
    void finished();

private:
    void processShare();
    void onProgress(const QString &title, const QString &detail, std::optional<ShareOutcome> end);
    // The run ended without a report of its own words for the end.
    void onResult(ShareOutcome outcome);
    void complete(ShareOutcome outcome);
    void finishShare();

    Runner m_runner;
    ShareChannel &m_channel;
    QPointer<SessionTokenStore> m_tokens;
    std::stop_source m_stop;
    QString m_statusTitle;
    QString m_statusDetail;
    bool m_isSuccess = false;
    bool m_isCompleted = false;
    bool m_started = false;
    QTimer m_closeTimer;
};
