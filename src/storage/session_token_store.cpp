#include "storage/session_token_store.h"

#include "config/debug_config.h"
#include "config/delay_scale.h"
#include "platform/paths.h"
#include "storage/preferences_store.h"
#include "utils/app_lifetime.h"
#include "utils/console.h"
#include "utils/lifetime_guard.h"
#include "utils/task_timeout.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QPromise>
#include <QTimer>

#include <array>
#include <utility>

namespace {
const QString kSessionTokenKey = QStringLiteral("auth_token");
const QString kTokenLocationKey = QStringLiteral("auth_token_location");
const QString kLoggedOutTokenKey = QStringLiteral("logged_out_auth_token");
const QString kLoggedOutPlaceKey = QStringLiteral("logged_out_token_location");
// Registration stores this device's server record beside the token.
const QString kServerRecordKey = QStringLiteral("server_device_data");

using Location = SessionTokenStore::TokenLocation;
using LoggedOutPlace = SessionTokenStore::LoggedOutTokenPlace;

const std::array<std::pair<Location, const char *>, 5> kLocationWords { {
    { Location::SecretStore, "secret_store" },
    { Location::Preferences, "preferences" },
    { Location::Void, "void" },
    { Location::BeingWritten, "secret_store_writing" },
    { Location::LoggingOut, "logging_out" },
} };
const std::array<std::pair<LoggedOutPlace, const char *>, 3> kLoggedOutPlaceWords { {
    { LoggedOutPlace::SecretStore, "secret_store" },
    { LoggedOutPlace::Preferences, "preferences" },
    { LoggedOutPlace::SessionEntry, "session_entry" },
} };

template<typename Value, std::size_t N>
Value fromWord(const std::array<std::pair<Value, const char *>, N> &words, const QString &word, Value none)
{
    for (const auto &[value, text] : words) {
        if (word == QLatin1String(text))
            return value;
    }
    return none;
}

template<typename Value, std::size_t N>
QString toWord(const std::array<std::pair<Value, const char *>, N> &words, Value value)
{
    for (const auto &[known, text] : words) {
        if (known == value)
            return QString::fromLatin1(text);
    }
    return {};
}

bool isGoneFromStore(SecretStore::Outcome outcome)
{
    return outcome == SecretStore::Outcome::Done || outcome == SecretStore::Outcome::Missing;
}
} // namespace

SecretStoreTurn::SecretStoreTurn(SessionTokenStore *owner)
    : m_owner(owner)
{ }

SecretStoreTurn::SecretStoreTurn(SecretStoreTurn &&other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr))
{ }

SecretStoreTurn &SecretStoreTurn::operator=(SecretStoreTurn &&other) noexcept
{
    if (this != &other) {
        end();
        m_owner = std::exchange(other.m_owner, nullptr);
    }
    return *this;
}

void SecretStoreTurn::end()
{
    if (SessionTokenStore *owner = std::exchange(m_owner, nullptr))
        owner->endTurn();
}

SessionTokenStore::SessionTokenStore(
    PreferencesStore &preferences, SecretStore *secrets, QString secretKey, QObject *parent)
    : QObject(parent)
    , m_preferences(preferences)
    , m_secrets(secrets)
    , m_secretKey(std::move(secretKey))
{
    m_quietCheck.setInterval(DelayScale::scaled(kQuietCheckInterval));
    // A question still open (a silent store) is not asked again: none piles up.
    connect(&m_quietCheck, &QTimer::timeout, this, [this] {
        if (m_question == Question::None)
            readFromSecretStore(Ask::Quietly);
    });
}

SessionTokenStore &SessionTokenStore::desktop()
{
    static SessionTokenStore *store = AppLifetime::adopt(
        new SessionTokenStore(PreferencesStore::instance(), &SecretStore::desktop(), Paths::instance().appDataDir()));
    return *store;
}

SessionTokenStore::TokenLocation SessionTokenStore::locationFromWord(const QString &word)
{
    return fromWord(kLocationWords, word, Location::Unnamed);
}

QString SessionTokenStore::wordOf(TokenLocation location)
{
    return toWord(kLocationWords, location);
}

SessionTokenStore::LoggedOutTokenPlace SessionTokenStore::loggedOutPlaceFromWord(const QString &word)
{
    return fromWord(kLoggedOutPlaceWords, word, LoggedOutPlace::None);
}

QString SessionTokenStore::wordOf(LoggedOutTokenPlace place)
{
    return toWord(kLoggedOutPlaceWords, place);
}

QString SessionTokenStore::loggedOutSecretKey(const QString &secretKey)
{
    return secretKey + QStringLiteral("#logged-out");
}

bool SessionTokenStore::mayMove(TokenLocation from, TokenLocation to)
{
    if (from == to)
        return true;
    switch (to) {
    case Location::LoggingOut: // a log-out begins wherever the token was
    case Location::Void: // a log-out ends, or a session is given up
    case Location::Preferences: // the store holds none, or refused the token
        return true;
    case Location::SecretStore:
        // The store gave the token, or took it; a logged-out token never
        // becomes the session's.
        return from != Location::LoggingOut;
    case Location::BeingWritten:
        // Where the store may hold a token that is not the session's, the
        // place stays what it is until the write is done.
        return from == Location::Unnamed || from == Location::Preferences || from == Location::SecretStore;
    case Location::Unnamed:
        // A write refused puts back the place before the first session.
        return from == Location::BeingWritten;
    }
    return false;
}

SessionTokenStore::TokenLocation SessionTokenStore::location() const
{
    return locationFromWord(m_preferences.getString(kTokenLocationKey).value_or(QString()));
}

SessionTokenStore::LoggedOutTokenPlace SessionTokenStore::loggedOutPlace() const
{
    return loggedOutPlaceFromWord(m_preferences.getString(kLoggedOutPlaceKey).value_or(QString()));
}

bool SessionTokenStore::moveTo(TokenLocation to)
{
    const TokenLocation from = location();
    if (from == to)
        return true;
    if (!mayMove(from, to)) {
        DebugConfig::errorPrint(
            QStringLiteral("认证令牌的位置不能这样改变: ") + wordOf(from) + QStringLiteral(" -> ") + wordOf(to));
        return false;
    }
    // On the disk before the token moves: the secret store keeps its own
    // file, which a power cut does not take back.
    if (to == Location::Unnamed ? m_preferences.remove(kTokenLocationKey)
                                : m_preferences.setStringOnDisk(kTokenLocationKey, wordOf(to)))
        return true;
    DebugConfig::errorPrint(QStringLiteral("认证令牌的位置无法写入偏好设置文件: ") + wordOf(to));
    return false;
}

bool SessionTokenStore::setLoggedOutPlace(LoggedOutTokenPlace place)
{
    if (loggedOutPlace() == place)
        return true;
    if (place == LoggedOutPlace::None ? m_preferences.remove(kLoggedOutPlaceKey)
                                      : m_preferences.setStringOnDisk(kLoggedOutPlaceKey, wordOf(place)))
        return true;
    DebugConfig::errorPrint(QStringLiteral("已登出令牌的位置无法写入偏好设置文件: ") + wordOf(place));
    return false;
}

QCoro::Task<SecretStoreTurn> SessionTokenStore::takeTurn()
{
    const quint64 turn = m_nextTurn++;
    if (turn == m_currentTurn)
        co_return SecretStoreTurn(this);
    const LifetimeGuard self(this);
    // One promise a waiter, kept once: a signal that every waiter hears may
    // be emitted twice before one of them runs again.
    QPromise<void> &called = m_waitingTurns[turn];
    called.start();
    const QFuture<void> future = called.future();
    co_await future;
    if (!self)
        co_return SecretStoreTurn();
    co_return SecretStoreTurn(this);
}

void SessionTokenStore::endTurn()
{
    ++m_currentTurn;
    const auto next = m_waitingTurns.find(m_currentTurn);
    if (next == m_waitingTurns.end())
        return;
    next->second.finish();
    m_waitingTurns.erase(next);
}

void SessionTokenStore::load()
{
    if (m_progress != ReadProgress::NotStarted)
        return;
    setProgress(ReadProgress::Reading);
    if (location() == Location::LoggingOut)
        finishInterruptedLogout();
    if (!m_secrets) {
        finishReading();
        return;
    }
    const TokenLocation where = location();
    if (where == Location::Void) {
        // In turn before any other question to the store: a token that was
        // logged out is never read as the session's.
        clearVoidEntry();
    }
    if (const std::optional<QString> inFile = m_preferences.getString(kSessionTokenKey)) {
        // Written where no secret store answered, or by an older version.
        finishReading();
        moveIntoSecretStore(*inFile);
        return;
    }
    // A token on its way into the store when the last run ended is there or
    // not; the server record was stored before it went.
    if (where == Location::SecretStore || where == Location::BeingWritten
        || (where == Location::Unnamed && m_preferences.containsKey(kServerRecordKey))) {
        // Files of earlier versions say nothing of where the token went: a
        // store that does not answer within the bound is asked again at the
        // next start, not waited for.
        m_bound = where == Location::Unnamed ? ReadBound::ThisStartOnly : ReadBound::UntilAnswered;
        QTimer::singleShot(DelayScale::scaled(kQuietBeforeWaiting), this, [this] {
            if (m_progress == ReadProgress::Reading)
                setProgress(ReadProgress::Waiting);
        });
        if (m_bound == ReadBound::ThisStartOnly) {
            QTimer::singleShot(DelayScale::scaled(kSecretStoreWait), this, [this] {
                if (isRead() || m_bound != ReadBound::ThisStartOnly)
                    return;
                Console::line(QStringLiteral("⚠️ 系统密钥服务无应答，本次启动未读取认证令牌"));
                finishReading();
            });
        }
        readFromSecretStore(Ask::WithPrompt);
        return;
    }
    if (where == Location::Unnamed) {
        // Preferences that name no token, in a data folder that is new: an
        // entry the store keeps under it is a deleted folder's.
        removeFromSecretStore();
    }
    finishReading();
}

QCoro::Task<> SessionTokenStore::untilRead()
{
    load();
    if (!isRead())
        co_await qCoro(this, &SessionTokenStore::tokenRead);
}

void SessionTokenStore::retry()
{
    if (isRead())
        return;
    if (m_question == Question::Quietly) {
        // The prompt follows the quiet question that is open, if that one finds nothing.
        setQuestion(Question::QuietThenPrompt);
        return;
    }
    if (m_question == Question::None)
        readFromSecretStore(Ask::WithPrompt);
}

void SessionTokenStore::endStoredSession()
{
    if (isRead() || !m_secrets)
        return;
    const TokenLocation where = location();
    if (where != Location::SecretStore && where != Location::BeingWritten)
        return;
    Console::line(QStringLiteral("🚪 用户结束了系统密钥服务中的会话，将重新注册本设备"));
    // The entry waits to be told to the backend, unless another logged-out
    // token already does: one is told, the other only removed.
    if (loggedOutPlace() == LoggedOutPlace::None)
        setLoggedOutPlace(LoggedOutPlace::SessionEntry);
    moveTo(Location::Void);
    finishReading();
    clearVoidEntry();
}

void SessionTokenStore::finishReading()
{
    m_progress = ReadProgress::Read;
    m_quietCheck.stop();
    emit secretStoreStateChanged();
    emit tokenRead();
}

void SessionTokenStore::setProgress(ReadProgress progress)
{
    if (progress == ReadProgress::Waiting && !isRead())
        m_quietCheck.start();
    if (m_progress == progress || isRead())
        return;
    const bool wasWaiting = isWaitingForSecretStore();
    m_progress = progress;
    if (wasWaiting != isWaitingForSecretStore())
        emit secretStoreStateChanged();
}

void SessionTokenStore::setQuestion(Question question)
{
    const bool wasShown = isAskingSecretStore();
    m_question = question;
    // A quiet question changes nothing a person sees.
    if (isAskingSecretStore() != wasShown)
        emit secretStoreStateChanged();
}

void SessionTokenStore::tellUnanswered(SecretStore::Outcome outcome, const QString &line)
{
    if (std::exchange(m_lastUnanswered, outcome) != outcome)
        Console::line(line);
}

void SessionTokenStore::tellTokenInFile()
{
    if (!std::exchange(m_tokenInFileTold, true))
        Console::line(QStringLiteral(
            "⚠️ 系统密钥服务无应答，认证令牌保存在偏好设置文件中 (仅本用户可读)"));
}

bool SessionTokenStore::holdsToken(const SecretStore::Read &answer)
{
    return answer.outcome == SecretStore::Outcome::Done && !answer.secret.isEmpty();
}

bool SessionTokenStore::waitsThroughMissing() const
{
    // An entry that the preferences place in the store is there: a store
    // that lists nothing keeps it out of sight (locked, a prompt dismissed,
    // written through another interface). A write cut short is there only
    // where the record stored before it is.
    const TokenLocation where = location();
    return where == Location::SecretStore
        || (where == Location::BeingWritten && m_preferences.containsKey(kServerRecordKey));
}

QCoro::Task<> SessionTokenStore::readFromSecretStore(Ask ask)
{
    if (m_question != Question::None || isRead())
        co_return;
    const LifetimeGuard self(this);
    setQuestion(ask == Ask::WithPrompt ? Question::WithPrompt : Question::Quietly);
    SecretStoreTurn turn = co_await takeTurn();
    if (!self)
        co_return;
    QCoro::Task<SecretStore::Read> reading
        = ask == Ask::WithPrompt ? m_secrets->read(m_secretKey) : m_secrets->readWithoutPrompt(m_secretKey);
    const SecretStore::Read answer = co_await std::move(reading);
    if (!self)
        co_return;
    turn.end();
    // A retry while a quiet question was open asks now, with the prompt.
    const bool promptWanted = m_question == Question::QuietThenPrompt;
    setQuestion(Question::None);
    const bool found = holdsToken(answer);
    if (isRead()) {
        // A bounded read that gave up: the next start reads the entry. A
        // session given up meanwhile is never taken back.
        if (found && location() == Location::Unnamed)
            moveTo(Location::SecretStore);
        co_return;
    }
    if (found) {
        moveTo(Location::SecretStore);
        m_preferences.keepInMemory(kSessionTokenKey, answer.secret);
        if (m_lastUnanswered)
            Console::line(QStringLiteral("🔓 系统密钥服务已给出认证令牌"));
        finishReading();
        co_return;
    }
    switch (answer.outcome) {
    case SecretStore::Outcome::Done:
    case SecretStore::Outcome::Missing:
        if (waitsThroughMissing()) {
            tellUnanswered(
                SecretStore::Outcome::Missing, QStringLiteral("🔒 系统密钥服务未列出认证令牌，等待其解锁或给出令牌"));
            setProgress(ReadProgress::Waiting);
            break;
        }
        // An earlier version's entry, or a write cut short before its
        // record: the store's word that this device holds no session.
        moveTo(Location::Preferences);
        finishReading();
        break;
    case SecretStore::Outcome::Locked:
        // An entry is there: it is waited for, however long.
        m_bound = ReadBound::UntilAnswered;
        tellUnanswered(answer.outcome, QStringLiteral("🔒 系统密钥服务已锁定，解锁后才能读取认证令牌"));
        setProgress(ReadProgress::Waiting);
        break;
    case SecretStore::Outcome::NoAnswer:
        if (m_bound == ReadBound::ThisStartOnly) {
            Console::line(QStringLiteral("⚠️ 系统密钥服务无应答，本次启动未读取认证令牌"));
            finishReading();
            break;
        }
        tellUnanswered(answer.outcome, QStringLiteral("⚠️ 系统密钥服务无应答，无法读取认证令牌"));
        setProgress(ReadProgress::Waiting);
        break;
    }
    if (promptWanted && !isRead())
        readFromSecretStore(Ask::WithPrompt);
}

QCoro::Task<bool> SessionTokenStore::store(QString token)
{
    if (!m_secrets)
        co_return m_preferences.setString(kSessionTokenKey, token);
    const LifetimeGuard self(this);
    auto keptInFile = std::make_shared<bool>(false);
    const std::optional<SecretStore::Outcome> written
        = co_await awaitWithTimeout(writeToken(token, keptInFile), DelayScale::scaled(kSecretStoreWait));
    if (!self)
        co_return false;
    if (written == SecretStore::Outcome::Done)
        co_return true;
    // The file keeps it meanwhile; a write that the store answers later moves
    // it. Until the file holds it, the place stays what the write made it.
    *keptInFile = true;
    const bool kept = m_preferences.setString(kSessionTokenKey, token);
    if (kept) {
        // Beside an entry that is not the session's, the file's token is:
        // that entry is only to be removed (or told and removed).
        const TokenLocation where = location();
        if (where == Location::LoggingOut)
            moveTo(Location::Void);
        else if (where != Location::Void)
            moveTo(Location::Preferences);
        tellTokenInFile();
    }
    co_return kept;
}

QCoro::Task<SecretStore::Outcome> SessionTokenStore::writeChecked(QString key, QString secret)
{
    const LifetimeGuard self(this);
    QCoro::Task<SecretStore::Outcome> writing = m_secrets->write(key, secret);
    const SecretStore::Outcome outcome = co_await std::move(writing);
    if (!self || outcome != SecretStore::Outcome::Done)
        co_return outcome;
    // Some stores report a write done and keep what they held (an access
    // request dismissed). A store that cannot be asked without a prompt
    // (NoAnswer) is trusted: asking it would raise one at every write.
    QCoro::Task<SecretStore::Read> reading = m_secrets->readWithoutPrompt(key);
    const SecretStore::Read check = co_await std::move(reading);
    if (!self)
        co_return SecretStore::Outcome::NoAnswer;
    if (check.outcome == SecretStore::Outcome::NoAnswer || (holdsToken(check) && check.secret == secret))
        co_return SecretStore::Outcome::Done;
    Console::line(QStringLiteral(
        "⚠️ 系统密钥服务报告已保存，但读回的不是所写的令牌，视为未保存"));
    co_return SecretStore::Outcome::NoAnswer;
}

QCoro::Task<SecretStore::Outcome> SessionTokenStore::writeToken(QString token, std::shared_ptr<bool> keptInFile)
{
    const LifetimeGuard self(this);
    ++m_sessionEntryChanges;
    SecretStoreTurn turn = co_await takeTurn();
    if (!self)
        co_return SecretStore::Outcome::NoAnswer;
    // A logged-out token under the session's key goes apart first; while it
    // cannot, the session's token stays out of the store.
    if (loggedOutPlace() == LoggedOutPlace::SessionEntry) {
        const bool takenOut = co_await takeOutSessionEntry();
        if (!self || !takenOut)
            co_return SecretStore::Outcome::NoAnswer;
    }
    // Recorded before the store is asked: the store may take the token even
    // when this run ends before its answer. Where the store may hold a token
    // that was logged out, that place stays until the write is done, and a
    // start after a crash removes what is there.
    const TokenLocation before = location();
    const bool marked = !mayMove(before, Location::BeingWritten) || moveTo(Location::BeingWritten);
    if (!marked)
        co_return SecretStore::Outcome::NoAnswer;
    const SecretStore::Outcome outcome = co_await writeChecked(m_secretKey, token);
    if (!self)
        co_return outcome;
    turn.end();
    if (outcome != SecretStore::Outcome::Done) {
        // The store took nothing, or not this.
        if (location() == Location::BeingWritten)
            moveTo(before);
        co_return outcome;
    }
    // A log-out or a new registration while the store was silent leaves the
    // session elsewhere; the removal or the write they asked for comes next.
    if (*keptInFile && m_preferences.getString(kSessionTokenKey) != token)
        co_return outcome;
    if (!moveTo(Location::SecretStore))
        co_return SecretStore::Outcome::NoAnswer;
    if (!m_preferences.keepInMemory(kSessionTokenKey, token))
        DebugConfig::errorPrint(QStringLiteral("旧认证令牌无法从偏好设置文件删除"));
    else if (*keptInFile)
        Console::line(QStringLiteral("🔐 认证令牌已移入系统密钥服务"));
    co_return outcome;
}

QCoro::Task<> SessionTokenStore::moveIntoSecretStore(QString token)
{
    const LifetimeGuard self(this);
    const std::optional<SecretStore::Outcome> moved = co_await awaitWithTimeout(
        writeToken(token, std::make_shared<bool>(true)), DelayScale::scaled(kSecretStoreWait));
    if (self && moved != SecretStore::Outcome::Done)
        tellTokenInFile();
}

void SessionTokenStore::beginLogout()
{
    // A start that finds the mark ends the session the last run was ending.
    moveTo(Location::LoggingOut);
}

QCoro::Task<bool> SessionTokenStore::remove()
{
    const bool erased = !m_preferences.containsKey(kSessionTokenKey) || m_preferences.erase(kSessionTokenKey);
    if (!m_secrets) {
        if (erased && location() == Location::LoggingOut)
            moveTo(Location::Preferences);
        co_return erased;
    }
    const LifetimeGuard self(this);
    // Also where the token lived in the file: a write the store has not
    // answered yet may still put it there. Void until the store holds none.
    moveTo(Location::Void);
    const std::optional<SecretStore::Outcome> removed
        = co_await awaitWithTimeout(removeFromSecretStore(), DelayScale::scaled(kSecretStoreWait));
    if (self && (!removed || !isGoneFromStore(*removed)))
        Console::line(
            QStringLiteral("⚠️ 系统密钥服务未能删除认证令牌，下次启动时先删除它"));
    co_return erased;
}

QCoro::Task<SecretStore::Outcome> SessionTokenStore::removeFromSecretStore()
{
    const LifetimeGuard self(this);
    const quint64 asked = ++m_sessionEntryChanges;
    SecretStoreTurn turn = co_await takeTurn();
    if (!self)
        co_return SecretStore::Outcome::NoAnswer;
    if (loggedOutPlace() == LoggedOutPlace::SessionEntry) {
        // What waits there is told to the backend before it goes.
        const bool takenOut = co_await takeOutSessionEntry();
        if (!self || !takenOut)
            co_return SecretStore::Outcome::Locked;
    }
    co_return co_await removeInTurn(std::move(turn), asked);
}

QCoro::Task<SecretStore::Outcome> SessionTokenStore::removeInTurn(SecretStoreTurn turn, quint64 asked)
{
    const LifetimeGuard self(this);
    QCoro::Task<SecretStore::Outcome> removing = m_secrets->remove(m_secretKey);
    const SecretStore::Outcome outcome = co_await std::move(removing);
    if (!self)
        co_return outcome;
    // A write or another removal asked for since settles the place itself;
    // a token stored since keeps the place it was given.
    const bool last = asked == m_sessionEntryChanges;
    turn.end();
    const TokenLocation where = location();
    if (isGoneFromStore(outcome) && last && (where == Location::Void || where == Location::Unnamed))
        moveTo(Location::Preferences);
    co_return outcome;
}

QCoro::Task<> SessionTokenStore::clearVoidEntry()
{
    const LifetimeGuard self(this);
    const SecretStore::Outcome removed = co_await removeFromSecretStore();
    if (self && isGoneFromStore(removed))
        Console::line(QStringLiteral("🗑️ 已从系统密钥服务删除登出时未能删除的认证令牌"));
}

QCoro::Task<bool> SessionTokenStore::takeOutSessionEntry()
{
    const LifetimeGuard self(this);
    // Quietly: no unlock prompt for a token that is not the session's.
    QCoro::Task<SecretStore::Read> reading = m_secrets->readWithoutPrompt(m_secretKey);
    const SecretStore::Read answer = co_await std::move(reading);
    if (!self)
        co_return false;
    if (holdsToken(answer)) {
        co_await keepApartInTurn(answer.secret);
        if (!self)
            co_return false;
        co_return true;
    }
    if (answer.outcome == SecretStore::Outcome::Locked || answer.outcome == SecretStore::Outcome::NoAnswer)
        co_return false;
    // Nothing there to tell.
    setLoggedOutPlace(LoggedOutPlace::None);
    co_return true;
}

QCoro::Task<> SessionTokenStore::keepApartInTurn(QString token)
{
    const LifetimeGuard self(this);
    if (m_secrets) {
        const SecretStore::Outcome kept = co_await writeChecked(loggedOutSecretKey(m_secretKey), token);
        if (!self)
            co_return;
        if (kept == SecretStore::Outcome::Done) {
            if (m_preferences.containsKey(kLoggedOutTokenKey))
                m_preferences.erase(kLoggedOutTokenKey);
            setLoggedOutPlace(LoggedOutPlace::SecretStore);
            co_return;
        }
    }
    keepInFile(token);
}

void SessionTokenStore::keepInFile(const QString &token)
{
    // The file is read by this user alone; the token leaves it once told.
    if (m_preferences.setStringOnDisk(kLoggedOutTokenKey, token))
        setLoggedOutPlace(LoggedOutPlace::Preferences);
    else
        DebugConfig::errorPrint(QStringLiteral("已登出的认证令牌无法写入偏好设置文件"));
}

QCoro::Task<bool> SessionTokenStore::keepApartInItsTurn(QString token)
{
    const LifetimeGuard self(this);
    SecretStoreTurn turn = co_await takeTurn();
    if (!self)
        co_return false;
    co_await keepApartInTurn(token);
    co_return bool(self);
}

QCoro::Task<> SessionTokenStore::keepLoggedOutToken(QString token)
{
    if (!m_secrets) {
        keepInFile(token);
        co_return;
    }
    const LifetimeGuard self(this);
    const std::optional<bool> kept
        = co_await awaitWithTimeout(keepApartInItsTurn(token), DelayScale::scaled(kSecretStoreWait));
    if (!self || kept)
        co_return;
    // The store is silent: the file keeps it meanwhile; a late answer of the
    // store takes it over.
    if (loggedOutPlace() != LoggedOutPlace::SecretStore)
        keepInFile(token);
}

void SessionTokenStore::finishInterruptedLogout()
{
    // The token of that session is never the session's again: it leaves the
    // session's place, kept apart until the backend hears of the log-out.
    Console::line(QStringLiteral("⚠️ 上次登出未完成，本次启动完成登出"));
    if (const std::optional<QString> inFile = m_preferences.getString(kSessionTokenKey)) {
        keepInFile(*inFile);
        if (!m_preferences.erase(kSessionTokenKey))
            DebugConfig::errorPrint(QStringLiteral("登出未完成的认证令牌无法从偏好设置文件删除"));
    } else if (m_secrets && loggedOutPlace() == LoggedOutPlace::None) {
        // Read out quietly, in turn, before the store's entry is removed.
        setLoggedOutPlace(LoggedOutPlace::SessionEntry);
    }
    moveTo(m_secrets ? Location::Void : Location::Preferences);
}

QCoro::Task<std::optional<QString>> SessionTokenStore::loggedOutToken()
{
    const LifetimeGuard self(this);
    co_await untilRead();
    if (!self)
        co_return std::nullopt;
    if (!m_secrets)
        co_return m_preferences.getString(kLoggedOutTokenKey);
    // After what was asked before: a logged-out token on its way apart.
    SecretStoreTurn turn = co_await takeTurn();
    if (!self)
        co_return std::nullopt;
    switch (loggedOutPlace()) {
    case LoggedOutPlace::None:
    case LoggedOutPlace::SessionEntry: // read out in its own turn, at a later start if need be
        co_return std::nullopt;
    case LoggedOutPlace::Preferences:
        co_return m_preferences.getString(kLoggedOutTokenKey);
    case LoggedOutPlace::SecretStore:
        break;
    }
    QCoro::Task<SecretStore::Read> reading = m_secrets->readWithoutPrompt(loggedOutSecretKey(m_secretKey));
    const SecretStore::Read answer = co_await std::move(reading);
    if (!self)
        co_return std::nullopt;
    turn.end();
    if (holdsToken(answer))
        co_return answer.secret;
    if (answer.outcome == SecretStore::Outcome::Missing || answer.outcome == SecretStore::Outcome::Done)
        setLoggedOutPlace(LoggedOutPlace::None);
    co_return std::nullopt;
}

QCoro::Task<> SessionTokenStore::forgetLoggedOutToken()
{
    const LoggedOutTokenPlace place = loggedOutPlace();
    if (m_preferences.containsKey(kLoggedOutTokenKey) && !m_preferences.erase(kLoggedOutTokenKey))
        DebugConfig::errorPrint(QStringLiteral("已登出的认证令牌无法从偏好设置文件删除"));
    if (place != LoggedOutPlace::SecretStore || !m_secrets) {
        if (place != LoggedOutPlace::SessionEntry)
            setLoggedOutPlace(LoggedOutPlace::None);
        co_return;
    }
    const LifetimeGuard self(this);
    SecretStoreTurn turn = co_await takeTurn();
    if (!self)
        co_return;
    QCoro::Task<SecretStore::Outcome> removing = m_secrets->remove(loggedOutSecretKey(m_secretKey));
    const SecretStore::Outcome removed = co_await std::move(removing);
    if (!self)
        co_return;
    turn.end();
    // Where the store keeps it, the next start tells the backend again,
    // which then says the token is unknown.
    if (isGoneFromStore(removed))
        setLoggedOutPlace(LoggedOutPlace::None);
}
