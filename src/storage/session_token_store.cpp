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

namespace {
const QString kSessionTokenKey = QStringLiteral("auth_token");
const QString kTokenLocationKey = QStringLiteral("auth_token_location");
const QString kInSecretStore = QStringLiteral("secret_store");
const QString kInPreferences = QStringLiteral("preferences");
const QString kVoid = QStringLiteral("void");
const QString kBeingWritten = QStringLiteral("secret_store_writing");
const QString kLoggingOut = QStringLiteral("logging_out");
// Registration stores this device's server record beside the token.
const QString kServerRecordKey = QStringLiteral("server_device_data");

bool isGoneFromStore(SecretStore::Outcome outcome)
{
    return outcome == SecretStore::Outcome::Done || outcome == SecretStore::Outcome::Missing;
}
} // namespace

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
        if (!m_asking)
            readFromSecretStore(Ask::Quietly);
    });
}

SessionTokenStore &SessionTokenStore::desktop()
{
    static SessionTokenStore *store = AppLifetime::adopt(
        new SessionTokenStore(PreferencesStore::instance(), &SecretStore::desktop(), Paths::instance().appDataDir()));
    return *store;
}

QCoro::Task<> SessionTokenStore::waitForTurn()
{
    const quint64 turn = m_nextTurn++;
    if (turn == m_currentTurn)
        co_return;
    // One promise a waiter, kept once: a signal that every waiter hears may
    // be emitted twice before one of them runs again.
    QPromise<void> &called = m_waitingTurns[turn];
    called.start();
    const QFuture<void> future = called.future();
    co_await future;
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

QString SessionTokenStore::location() const
{
    return m_preferences.getString(kTokenLocationKey).value_or(QString());
}

bool SessionTokenStore::setLocation(const QString &location)
{
    // On the disk before the token moves: the secret store keeps its own
    // file, which a power cut does not take back.
    if (this->location() == location)
        return true;
    // None, as before the first session: a write the store refused puts that back.
    if (location.isEmpty() ? m_preferences.remove(kTokenLocationKey)
                           : m_preferences.setStringOnDisk(kTokenLocationKey, location))
        return true;
    DebugConfig::errorPrint(QStringLiteral("认证令牌的位置无法写入偏好设置文件: ") + location);
    return false;
}

void SessionTokenStore::load()
{
    if (std::exchange(m_loadStarted, true))
        return;
    const QString where = location();
    if (where == kLoggingOut) {
        finishInterruptedLogout();
        finishReading();
        return;
    }
    if (!m_secrets) {
        finishReading();
        return;
    }
    if (where == kVoid) {
        // In turn before any other question to the store: a token that was
        // logged out is never read again.
        [](SessionTokenStore *self) -> QCoro::Task<> {
            if (isGoneFromStore(co_await self->removeFromSecretStore()))
                Console::line(
                    QStringLiteral("🗑️ 已从系统密钥服务删除登出时未能删除的认证令牌"));
        }(this);
    }
    if (const std::optional<QString> inFile = m_preferences.getString(kSessionTokenKey)) {
        // Written where no secret store answered, or by an older version.
        finishReading();
        moveIntoSecretStore(*inFile);
        return;
    }
    // A token on its way into the store when the last run ended is there or
    // not; the server record was stored before it went.
    if (where == kInSecretStore || where == kBeingWritten
        || (where.isEmpty() && m_preferences.containsKey(kServerRecordKey))) {
        // Files of earlier versions say nothing of where the token went: a
        // store that does not answer within the bound is asked again at the
        // next start, not waited for.
        m_readBounded = where.isEmpty();
        QTimer::singleShot(DelayScale::scaled(kQuietBeforeWaiting), this, [this] {
            if (!m_read)
                setWaiting(true);
        });
        if (m_readBounded) {
            QTimer::singleShot(DelayScale::scaled(kSecretStoreWait), this, [this] {
                if (m_read || !m_readBounded)
                    return;
                Console::line(QStringLiteral("⚠️ 系统密钥服务无应答，本次启动未读取认证令牌"));
                finishReading();
            });
        }
        readFromSecretStore(Ask::WithPrompt);
        return;
    }
    if (where.isEmpty()) {
        // Preferences that name no token, in a data folder that is new: an
        // entry the store keeps under it is a deleted folder's.
        removeFromSecretStore();
    }
    finishReading();
}

QCoro::Task<> SessionTokenStore::untilRead()
{
    load();
    if (!m_read)
        co_await qCoro(this, &SessionTokenStore::tokenRead);
}

void SessionTokenStore::retry()
{
    if (m_read)
        return;
    if (m_asking) {
        // The prompt follows the quiet question that is open, if that one finds nothing.
        setAsking(true, true);
        return;
    }
    readFromSecretStore(Ask::WithPrompt);
}

void SessionTokenStore::finishReading()
{
    m_read = true;
    m_waiting = false;
    m_quietCheck.stop();
    emit secretStoreStateChanged();
    emit tokenRead();
}

void SessionTokenStore::setWaiting(bool waiting)
{
    if (waiting && !m_read)
        m_quietCheck.start();
    if (m_waiting == waiting)
        return;
    m_waiting = waiting;
    emit secretStoreStateChanged();
}

void SessionTokenStore::setAsking(bool asking, bool prompting)
{
    const bool wasShown = isAskingSecretStore();
    m_asking = asking;
    m_prompting = prompting;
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

QCoro::Task<> SessionTokenStore::readFromSecretStore(Ask ask)
{
    if (m_asking || m_read)
        co_return;
    const LifetimeGuard self(this);
    setAsking(true, ask == Ask::WithPrompt);
    co_await waitForTurn();
    if (!self)
        co_return;
    QCoro::Task<SecretStore::Read> reading
        = ask == Ask::WithPrompt ? m_secrets->read(m_secretKey) : m_secrets->readWithoutPrompt(m_secretKey);
    const SecretStore::Read answer = co_await std::move(reading);
    if (!self)
        co_return;
    endTurn();
    // A retry while a quiet question was open asks now, with the prompt.
    const bool promptWanted = ask == Ask::Quietly && m_prompting;
    setAsking(false, false);
    const bool found = answer.outcome == SecretStore::Outcome::Done && !answer.secret.isEmpty();
    if (m_read) {
        // A bounded read that gave up: the next start reads the entry.
        if (found && location().isEmpty())
            setLocation(kInSecretStore);
        co_return;
    }
    if (found) {
        setLocation(kInSecretStore);
        m_preferences.keepInMemory(kSessionTokenKey, answer.secret);
        if (m_lastUnanswered)
            Console::line(QStringLiteral("🔓 系统密钥服务已给出认证令牌"));
        finishReading();
        co_return;
    }
    switch (answer.outcome) {
    case SecretStore::Outcome::Done:
    case SecretStore::Outcome::Missing:
        // The store's own word: this device holds no session.
        if (location() == kInSecretStore)
            Console::line(
                QStringLiteral("⚠️ 系统密钥服务中没有本设备的认证令牌，会话已结束"));
        setLocation(kInPreferences);
        finishReading();
        break;
    case SecretStore::Outcome::Locked:
        // An entry is there: it is waited for, however long.
        m_readBounded = false;
        tellUnanswered(answer.outcome, QStringLiteral("🔒 系统密钥服务已锁定，解锁后才能读取认证令牌"));
        setWaiting(true);
        break;
    case SecretStore::Outcome::NoAnswer:
        if (m_readBounded) {
            Console::line(QStringLiteral("⚠️ 系统密钥服务无应答，本次启动未读取认证令牌"));
            finishReading();
            break;
        }
        tellUnanswered(answer.outcome, QStringLiteral("⚠️ 系统密钥服务无应答，无法读取认证令牌"));
        setWaiting(true);
        break;
    }
    if (promptWanted && !m_read)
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
        // Beside a logged-out token that the store may still hold, the file's
        // is the session's: that one is only to be removed.
        const QString where = location();
        if (where == kLoggingOut)
            setLocation(kVoid);
        else if (where != kVoid)
            setLocation(kInPreferences);
        tellTokenInFile();
    }
    co_return kept;
}

QCoro::Task<SecretStore::Outcome> SessionTokenStore::writeToken(QString token, std::shared_ptr<bool> keptInFile)
{
    const LifetimeGuard self(this);
    co_await waitForTurn();
    if (!self)
        co_return SecretStore::Outcome::NoAnswer;
    // Recorded before the store is asked: the store may take the token even
    // when this run ends before its answer. Where the store may hold a token
    // that was logged out, that place stays until the write is done, and a
    // start after a crash removes what is there.
    const QString before = location();
    const bool marked = before == kVoid || before == kLoggingOut || setLocation(kBeingWritten);
    if (!marked) {
        endTurn();
        co_return SecretStore::Outcome::NoAnswer;
    }
    QCoro::Task<SecretStore::Outcome> writing = m_secrets->write(m_secretKey, token);
    const SecretStore::Outcome outcome = co_await std::move(writing);
    if (!self)
        co_return outcome;
    endTurn();
    if (outcome != SecretStore::Outcome::Done) {
        // The store's own word that it took nothing.
        if (location() == kBeingWritten)
            setLocation(before);
        co_return outcome;
    }
    // A log-out or a new registration while the store was silent leaves the
    // session elsewhere; the removal or the write they asked for comes next.
    if (*keptInFile && m_preferences.getString(kSessionTokenKey) != token)
        co_return outcome;
    setLocation(kInSecretStore);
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
    setLocation(kLoggingOut);
}

QCoro::Task<bool> SessionTokenStore::remove()
{
    const bool erased = !m_preferences.containsKey(kSessionTokenKey) || m_preferences.erase(kSessionTokenKey);
    if (!m_secrets) {
        if (erased && location() == kLoggingOut)
            setLocation(kInPreferences);
        co_return erased;
    }
    const LifetimeGuard self(this);
    // Also where the token lived in the file: a write the store has not
    // answered yet may still put it there. Void until the store holds none.
    setLocation(kVoid);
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
    co_await waitForTurn();
    if (!self)
        co_return SecretStore::Outcome::NoAnswer;
    co_return co_await removeInTurn();
}

QCoro::Task<SecretStore::Outcome> SessionTokenStore::removeInTurn()
{
    const LifetimeGuard self(this);
    QCoro::Task<SecretStore::Outcome> removing = m_secrets->remove(m_secretKey);
    const SecretStore::Outcome outcome = co_await std::move(removing);
    if (!self)
        co_return outcome;
    // An operation asked for since (a write, another removal) settles the
    // place itself; a token stored since keeps the place it was given.
    const bool lastAsked = m_nextTurn == m_currentTurn + 1;
    endTurn();
    const QString where = location();
    if (isGoneFromStore(outcome) && lastAsked && (where == kVoid || where.isEmpty()))
        setLocation(kInPreferences);
    co_return outcome;
}

void SessionTokenStore::finishInterruptedLogout()
{
    // The token of that session is never the session's again: out of the
    // file at once, and out of the secret store in turn before anything else
    // asks the store. It is handed out once, to tell the backend.
    Console::line(QStringLiteral("⚠️ 上次登出未完成，本次启动完成登出"));
    const std::optional<QString> inFile = m_preferences.getString(kSessionTokenKey);
    if (inFile && !m_preferences.erase(kSessionTokenKey))
        DebugConfig::errorPrint(QStringLiteral("登出未完成的认证令牌无法从偏好设置文件删除"));
    if (inFile || !m_secrets)
        settleLoggedOutToken(inFile);
    else
        m_loggedOutTokenPending = true;
    if (!m_secrets)
        setLocation(kInPreferences);
    else
        removeLoggedOutToken();
}

QCoro::Task<> SessionTokenStore::removeLoggedOutToken()
{
    const LifetimeGuard self(this);
    // The read and the removal in one turn: a token written after them is
    // not the one removed.
    co_await waitForTurn();
    if (!self)
        co_return;
    if (m_loggedOutTokenPending) {
        QCoro::Task<SecretStore::Read> reading = m_secrets->read(m_secretKey);
        const SecretStore::Read answer = co_await std::move(reading);
        if (!self)
            co_return;
        const bool found = answer.outcome == SecretStore::Outcome::Done && !answer.secret.isEmpty();
        settleLoggedOutToken(found ? std::optional<QString>(answer.secret) : std::nullopt);
        if (answer.outcome == SecretStore::Outcome::Locked || answer.outcome == SecretStore::Outcome::NoAnswer) {
            // The mark stays: the next start asks again.
            endTurn();
            co_return;
        }
    }
    // What the store still holds is only to be removed.
    if (location() == kLoggingOut)
        setLocation(kVoid);
    const SecretStore::Outcome removed = co_await removeInTurn();
    if (self && isGoneFromStore(removed))
        Console::line(QStringLiteral("🗑️ 已从系统密钥服务删除登出未完成的认证令牌"));
}

void SessionTokenStore::settleLoggedOutToken(std::optional<QString> token)
{
    m_loggedOutToken = std::move(token);
    m_loggedOutTokenPending = false;
    emit loggedOutTokenSettled();
}

QCoro::Task<std::optional<QString>> SessionTokenStore::takeLoggedOutToken()
{
    const LifetimeGuard self(this);
    co_await untilRead();
    if (!self)
        co_return std::nullopt;
    if (m_loggedOutTokenPending) {
        co_await qCoro(this, &SessionTokenStore::loggedOutTokenSettled);
        if (!self)
            co_return std::nullopt;
    }
    co_return std::exchange(m_loggedOutToken, std::nullopt);
}
