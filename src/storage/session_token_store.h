#pragma once

#include "platform/secret_store.h"

#include <QObject>
#include <QPointer>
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
class SessionTokenStore;

// One turn at the secret store: the operations of a token store run one at a
// time, in the order they were asked for. The turn ends when this value ends
// (or end() is called), on every way out of the operation that holds it.
class SecretStoreTurn
{
public:
    SecretStoreTurn() = default;
    SecretStoreTurn(SecretStoreTurn &&other) noexcept;
    SecretStoreTurn &operator=(SecretStoreTurn &&other) noexcept;
    SecretStoreTurn(const SecretStoreTurn &) = delete;
    SecretStoreTurn &operator=(const SecretStoreTurn &) = delete;
    ~SecretStoreTurn() { end(); }

    void end();

private:
    friend class SessionTokenStore;
    explicit SecretStoreTurn(SessionTokenStore *owner);
    QPointer<SessionTokenStore> m_owner;
};

// Where the bearer token is kept between runs, and how far this run has read
// it. The token lives in the desktop's secret store, under this
// installation's data directory, where one answers; else in the preferences
// file (0600) as "auth_token". Either way the preferences hold it in memory
// for the run under that key, so every reader (StoredCredentials) finds it in
// one place, without waiting.
//
// The preferences also say, under "auth_token_location" (never the token
// itself), where the token lives (TokenLocation); each place is on the disk
// before the token moves. Files of earlier versions have no such key: a token
// that their preferences hold is used, and so is a secret-store entry beside
// a server record of this device; an entry beside preferences that name none
// is removed, not used. Where the location names the secret store, only the
// token itself ends the wait: a store that lists nothing (locked, a prompt
// dismissed, asked through another interface) is waited for, until the
// person ends the stored session (endStoredSession()).
//
// A token that was logged out, and that the backend has not heard of yet, is
// kept apart from the session's under "logged_out_token_location"
// (LoggedOutTokenPlace): in the secret store under a key of its own, or in
// the preferences file as "logged_out_auth_token" where no store answers. It
// is never the session's and never read with a prompt; every start tells the
// backend of it until the backend has heard.
//
// Each caller waits a bounded time for the store; an answer that comes later
// is still acted on (a token written late leaves the preferences file then).
// While the store keeps the token back, it is asked again now and then
// without a prompt, so an unlock made elsewhere is noticed; only retry()
// raises the store's unlock prompt again.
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
    // without it.
    Q_PROPERTY(bool waitingForSecretStore READ isWaitingForSecretStore NOTIFY secretStoreStateChanged)
    // True while a question that may raise the secret store's unlock prompt
    // is open, or is to follow the quiet question that is.
    Q_PROPERTY(bool askingSecretStore READ isAskingSecretStore NOTIFY secretStoreStateChanged)

public:
    // Where the session's token lives, as "auth_token_location" words it.
    enum class TokenLocation {
        // no word: files of earlier versions, or before the first session
        Unnamed,
        // "secret_store"
        SecretStore,
        // "preferences": the secret store holds none of this installation's
        Preferences,
        // "void": the store's entry is not the session's; it is removed (a
        // logged-out token that waits there is first taken apart) before the
        // store is read again
        Void,
        // "secret_store_writing": a token is on its way into the store; a start
        // that finds this beside the server record stored before it waits for
        // what the store holds
        BeingWritten,
        // "logging_out": the session was being logged out; its token is
        // logged out, never the session's
        LoggingOut,
    };
    Q_ENUM(TokenLocation)
    // Where a logged-out token waits for the backend to hear of it, as
    // "logged_out_token_location" words it.
    enum class LoggedOutTokenPlace {
        // no word: none waits
        None,
        // "secret_store": under the store's key for it
        SecretStore,
        // "preferences": in the file as "logged_out_auth_token"
        Preferences,
        // "session_entry": still under the session's key in the store, not read
        // out yet; no token goes in there until it is
        SessionEntry,
    };
    Q_ENUM(LoggedOutTokenPlace)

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

    // The words of the preferences; an unknown word is Unnamed (None).
    static TokenLocation locationFromWord(const QString &word);
    static QString wordOf(TokenLocation location);
    static LoggedOutTokenPlace loggedOutPlaceFromWord(const QString &word);
    static QString wordOf(LoggedOutTokenPlace place);
    // Whether the session's token may move from one place to the other.
    static bool mayMove(TokenLocation from, TokenLocation to);
    // The store's key of a logged-out token beside the session's `secretKey`.
    static QString loggedOutSecretKey(const QString &secretKey);

    // Starts reading the stored token, once a run; later calls do nothing.
    void load();
    // Completes once this run knows the stored token, or that there is none;
    // starts the reading when nothing has.
    QCoro::Task<> untilRead();
    bool isRead() const { return m_progress == ReadProgress::Read; }
    bool isWaitingForSecretStore() const { return m_progress == ReadProgress::Waiting; }
    bool isAskingSecretStore() const
    {
        return m_question == Question::WithPrompt || m_question == Question::QuietThenPrompt;
    }
    // Asks the secret store again, its unlock prompt included, unless the
    // token has been read or such a question is still open; a quiet question
    // that is open is answered first.
    Q_INVOKABLE void retry();
    // The person's way out while the start waits for the secret store: the
    // stored session ends without the token (the registration page follows);
    // its entry is never the session's again, and is told to the backend and
    // removed once the store gives it without a prompt.
    Q_INVOKABLE void endStoredSession();

    // True when the token was kept: in the secret store, or else in the
    // preferences. A store that reports the write done and then holds another
    // value has refused it.
    QCoro::Task<bool> store(QString token);
    // Removes the token from memory and the preferences at once, and from the
    // secret store before it completes, or else records it as void; false
    // when the preferences failed.
    QCoro::Task<bool> remove();
    // Records that the session is being logged out, before the backend is
    // told: a run that ends before remove() leaves its token to the next
    // start, which never uses it and tells the backend.
    void beginLogout();
    // Keeps the logged-out `token` apart for the backend to be told at later
    // starts (the backend did not hear the log-out); completes once it is kept.
    QCoro::Task<> keepLoggedOutToken(QString token);
    // The logged-out token that the backend is still to hear of, once this run
    // has read what is stored; asked of the store without a prompt, nullopt
    // where there is none or the store does not give it quietly.
    QCoro::Task<std::optional<QString>> loggedOutToken();
    // The backend heard of that log-out: the token is gone for good.
    QCoro::Task<> forgetLoggedOutToken();

    TokenLocation location() const;
    LoggedOutTokenPlace loggedOutPlace() const;

signals:
    void secretStoreStateChanged();
    void tokenRead();

private:
    friend class SecretStoreTurn;

    // How far this run has read the session's token.
    enum class ReadProgress {
        NotStarted,
        // asked, the window not told yet
        Reading,
        // the window says the store keeps it waiting
        Waiting,
        Read,
    };
    // The question to the store that is open, if any.
    enum class Question { None, Quietly, QuietThenPrompt, WithPrompt };
    // How long this start waits for the store.
    enum class ReadBound { UntilAnswered, ThisStartOnly };

    // False when the move is not allowed or the preferences did not take it.
    bool moveTo(TokenLocation to);
    bool setLoggedOutPlace(LoggedOutTokenPlace place);
    void finishReading();
    void setProgress(ReadProgress progress);
    void setQuestion(Question question);
    void tellTokenInFile();
    // Whether the store's answer is this installation's token.
    static bool holdsToken(const SecretStore::Read &answer);

    enum class Ask { WithPrompt, Quietly };
    QCoro::Task<> readFromSecretStore(Ask ask);
    // Logs why the store keeps the token back, once each time the reason changes.
    void tellUnanswered(SecretStore::Outcome outcome, const QString &line);
    // Whether an answer without the token leaves the start waiting.
    bool waitsThroughMissing() const;
    // Writes the token into the secret store and reads it back; on Done it
    // becomes the session's there, unless the session moved on while the
    // store was silent.
    QCoro::Task<SecretStore::Outcome> writeToken(QString token, std::shared_ptr<bool> keptInFile);
    // Writes under `key` and reads it back quietly, in the turn the caller
    // holds: Done only when the store gives the value back, or cannot be
    // asked without a prompt.
    QCoro::Task<SecretStore::Outcome> writeChecked(QString key, QString secret);
    QCoro::Task<> moveIntoSecretStore(QString token);
    QCoro::Task<SecretStore::Outcome> removeFromSecretStore();
    // The removal of the session's entry, in the turn the caller holds, which
    // it ends; `asked` counts it among the changes of that entry.
    QCoro::Task<SecretStore::Outcome> removeInTurn(SecretStoreTurn turn, quint64 asked);
    // A logged-out token that waits under the session's key is read out
    // quietly and kept apart, in the caller's turn; true once none waits there.
    QCoro::Task<bool> takeOutSessionEntry();
    // Keeps the logged-out token apart in the caller's turn: in the store
    // under its own key, else in the file.
    QCoro::Task<> keepApartInTurn(QString token);
    // Where no store answers: in the file, as "logged_out_auth_token".
    void keepInFile(const QString &token);
    // The same in a turn of its own.
    QCoro::Task<bool> keepApartInItsTurn(QString token);
    // The void entry leaves the store, a logged-out token in it kept apart first.
    QCoro::Task<> clearVoidEntry();
    // A log-out that the last run did not finish: its token leaves the
    // session's place, kept apart for the backend.
    void finishInterruptedLogout();

    // Waits until the operations asked for before it have ended. A waiter
    // goes on when the store is destroyed, too (its turn then ends nothing).
    QCoro::Task<SecretStoreTurn> takeTurn();
    void endTurn();

    PreferencesStore &m_preferences;
    SecretStore *m_secrets;
    QString m_secretKey;
    ReadProgress m_progress = ReadProgress::NotStarted;
    Question m_question = Question::None;
    ReadBound m_bound = ReadBound::UntilAnswered;
    std::optional<SecretStore::Outcome> m_lastUnanswered;
    QTimer m_quietCheck;
    bool m_tokenInFileTold = false;
    // The writes and removals of the session's entry asked for so far.
    quint64 m_sessionEntryChanges = 0;
    quint64 m_nextTurn = 0;
    quint64 m_currentTurn = 0;
    std::map<quint64, QPromise<void>> m_waitingTurns;
};
