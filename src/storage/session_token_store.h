#pragma once

#include "platform/secret_store.h"

#include <QObject>
#include <QPromise>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

class PreferencesStore;

// Where the bearer token is kept between runs, and how far this run has read
// it. The token lives in the desktop's secret store, under this
// installation's data directory, where one answers; else in the preferences
// file (0600) as "auth_token". Either way the preferences hold it in memory
// for the run under that key, so every reader (StoredCredentials) finds it in
// one place, without waiting.
//
// The preferences also say, under "auth_token_location" (never the token
// itself), where the token lives: "secret_store"; "preferences" (the secret
// store holds none of this installation's); "void" (the secret store may
// still hold a token that was logged out, which is removed before the store
// is read again); "secret_store_writing" (a token is on its way into the
// secret store: a start that finds this uses what the store holds, beside
// the server record stored before the token went); or "logging_out" (the
// session was being logged out: a start that finds this takes the token out
// of the file and the store without using it, and hands it out once so that
// the backend is told). Each place is on the disk before the token moves.
// Files of earlier versions have no such key: a token that their preferences
// hold is used, and so is a secret-store entry beside a server record of this
// device; an entry beside preferences that name none is removed, not used.
//
// The secret store's operations run one at a time, in the order they were
// asked for. Each caller waits a bounded time; an answer that comes later is
// still acted on (a token written late leaves the preferences file then).
// While the store keeps the token back (locked, silent, not on the bus), it
// is asked again now and then without a prompt, so an unlock made elsewhere
// is noticed; only retry() raises the store's unlock prompt again.
//
// The application's own is desktop(); tests build theirs on their
// collaborators. Without a secret store the token lives in the preferences
// only, and it is read at once.
class SessionTokenStore : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The session's token store comes from the application")
    // True while the token lives in the secret store and this run has not
    // had it yet, once the store has been silent a moment or has answered
    // that it is locked or not there.
    Q_PROPERTY(bool waitingForSecretStore READ isWaitingForSecretStore NOTIFY secretStoreStateChanged)
    // True while a question that may raise the secret store's unlock prompt
    // is open, or is to follow the quiet question that is.
    Q_PROPERTY(bool askingSecretStore READ isAskingSecretStore NOTIFY secretStoreStateChanged)

public:
    // How long a registration or a log-out waits for the secret store before
    // it goes on without it.
    static constexpr std::chrono::milliseconds kSecretStoreWait { 5000 };
    // How long the secret store may be silent at start before the window says so.
    static constexpr std::chrono::milliseconds kQuietBeforeWaiting { 1000 };
    // How often a store that keeps the token back is asked again, without a prompt.
    static constexpr std::chrono::milliseconds kQuietCheckInterval { 3000 };

    explicit SessionTokenStore(PreferencesStore &preferences, SecretStore *secrets = nullptr, QString secretKey = {},
        QObject *parent = nullptr);
    // The application's: its preferences and the desktop's secret store,
    // keyed by its data directory.
    static SessionTokenStore &desktop();

    // Starts reading the stored token, once a run; later calls do nothing.
    void load();
    // Completes once this run knows the stored token, or that there is none;
    // starts the reading when nothing has.
    QCoro::Task<> untilRead();
    bool isRead() const { return m_read; }
    bool isWaitingForSecretStore() const { return m_waiting; }
    bool isAskingSecretStore() const { return m_asking && m_prompting; }
    // Asks the secret store again, its unlock prompt included, unless the
    // token has been read or such a question is still open; a quiet question
    // that is open is answered first.
    Q_INVOKABLE void retry();

    // True when the token was kept: in the secret store, or else in the preferences.
    QCoro::Task<bool> store(QString token);
    // Removes the token from memory and the preferences at once, and from the
    // secret store before it completes, or else records it as void; false
    // when the preferences failed.
    QCoro::Task<bool> remove();
    // Records that the session is being logged out, before the backend is
    // told: a run that ends before remove() leaves its token to the next
    // start, which never uses it.
    void beginLogout();
    // The token of a log-out that the last run did not finish, once this run
    // has it (from the file, or read from the secret store before it is
    // removed there), to tell the backend; given out once, and nullopt where
    // there is none or the store would not give it.
    QCoro::Task<std::optional<QString>> takeLoggedOutToken();

signals:
    void secretStoreStateChanged();
    void tokenRead();
    void loggedOutTokenSettled();

private:
    QString location() const;
    // False when the preferences did not take it.
    bool setLocation(const QString &location);
    void finishReading();
    void setWaiting(bool waiting);
    void tellTokenInFile();

    enum class Ask { WithPrompt, Quietly };
    QCoro::Task<> readFromSecretStore(Ask ask);
    void setAsking(bool asking, bool prompting);
    // Logs why the store keeps the token back, once each time the reason changes.
    void tellUnanswered(SecretStore::Outcome outcome, const QString &line);
    // Writes the token into the secret store; on Done it becomes the session's
    // there, unless the session moved on while the store was silent.
    QCoro::Task<SecretStore::Outcome> writeToken(QString token, std::shared_ptr<bool> keptInFile);
    QCoro::Task<> moveIntoSecretStore(QString token);
    QCoro::Task<SecretStore::Outcome> removeFromSecretStore();
    // The removal, in the turn the caller holds, which it ends.
    QCoro::Task<SecretStore::Outcome> removeInTurn();
    // Ends the session of an interrupted log-out at start: its token leaves
    // the file and the store without being the session's.
    void finishInterruptedLogout();
    // Reads the token from the store where the file held none, and removes it there.
    QCoro::Task<> removeLoggedOutToken();
    void settleLoggedOutToken(std::optional<QString> token);
    // The secret store's operations run in turn: each waits until the ones
    // asked for before it have ended, and ends its own turn. A waiter goes
    // on when the store is destroyed, too.
    QCoro::Task<> waitForTurn();
    void endTurn();

    PreferencesStore &m_preferences;
    SecretStore *m_secrets;
    QString m_secretKey;
    bool m_loadStarted = false;
    bool m_read = false;
    bool m_waiting = false;
    bool m_asking = false;
    bool m_prompting = false;
    std::optional<SecretStore::Outcome> m_lastUnanswered;
    QTimer m_quietCheck;
    // The token read waits unbounded only where the preferences say it lives
    // in the secret store; the files of earlier versions wait a bounded time.
    bool m_readBounded = false;
    bool m_tokenInFileTold = false;
    bool m_loggedOutTokenPending = false;
    std::optional<QString> m_loggedOutToken;
    quint64 m_nextTurn = 0;
    quint64 m_currentTurn = 0;
    std::map<quint64, QPromise<void>> m_waitingTurns;
};
