#include "storage/session_token_store.h"

#include "config/debug_config.h"
#include "config/delay_scale.h"
#include "platform/paths.h"
#include "platform/secret_store.h"
#include "storage/preferences_store.h"
#include "utils/console.h"
#include "utils/task_timeout.h"

namespace {
const QString kTokenKey = QStringLiteral("auth_token");

QCoro::Task<bool> forgetSecret(
    bool removedFromPreferences, SecretStore *secrets, QString key, std::chrono::milliseconds wait)
{
    if (secrets)
        co_await awaitWithTimeout(secrets->remove(std::move(key)), wait);
    co_return removedFromPreferences;
}

// An answer in time, else none.
QCoro::Task<SecretStore::Outcome> bounded(QCoro::Task<SecretStore::Outcome> operation, std::chrono::milliseconds wait)
{
    const std::optional<SecretStore::Outcome> answer = co_await awaitWithTimeout(std::move(operation), wait);
    co_return answer.value_or(SecretStore::Outcome::NoAnswer);
}
} // namespace

SessionTokenStore::SessionTokenStore(PreferencesStore &preferences, SecretStore *secrets, QString secretKey)
    : m_preferences(preferences)
    , m_secrets(secrets)
    , m_secretKey(std::move(secretKey))
{ }

SessionTokenStore SessionTokenStore::desktop(PreferencesStore &preferences)
{
    return SessionTokenStore(preferences, &SecretStore::desktop(), Paths::instance().appDataDir());
}

std::chrono::milliseconds SessionTokenStore::secretStoreWait() const
{
    return DelayScale::scaled(kSecretStoreWait);
}

void SessionTokenStore::keepInPreferences() const
{
    if (m_secrets->firstSilence())
        Console::line(QStringLiteral(
            "⚠️ 系统密钥服务无应答，认证令牌保存在偏好设置文件中 (仅本用户可读)"));
}

QCoro::Task<> SessionTokenStore::load() const
{
    if (!m_secrets)
        co_return;
    const std::optional<QString> inFile = m_preferences.getString(kTokenKey);
    if (inFile) {
        // Written where no secret store answered, or by an older version.
        const SecretStore::Outcome moved = co_await bounded(m_secrets->write(m_secretKey, *inFile), secretStoreWait());
        if (moved != SecretStore::Outcome::Done) {
            keepInPreferences();
            co_return;
        }
        if (m_preferences.keepInMemory(kTokenKey, *inFile))
            Console::line(QStringLiteral("🔐 认证令牌已移入系统密钥服务"));
        co_return;
    }
    const std::optional<SecretStore::Read> answer
        = co_await awaitWithTimeout(m_secrets->read(m_secretKey), secretStoreWait());
    const SecretStore::Read stored = answer.value_or(SecretStore::Read {});
    if (stored.outcome == SecretStore::Outcome::NoAnswer)
        keepInPreferences();
    else if (stored.outcome == SecretStore::Outcome::Done && !stored.secret.isEmpty())
        m_preferences.keepInMemory(kTokenKey, stored.secret);
}

QCoro::Task<bool> SessionTokenStore::store(QString token) const
{
    if (!m_secrets)
        co_return m_preferences.setString(kTokenKey, token);
    const SecretStore::Outcome written = co_await bounded(m_secrets->write(m_secretKey, token), secretStoreWait());
    if (written != SecretStore::Outcome::Done) {
        keepInPreferences();
        co_return m_preferences.setString(kTokenKey, token);
    }
    if (!m_preferences.keepInMemory(kTokenKey, token))
        DebugConfig::errorPrint(QStringLiteral("旧认证令牌无法从偏好设置文件删除"));
    co_return true;
}

bool SessionTokenStore::eraseFromPreferences() const
{
    return !m_preferences.containsKey(kTokenKey) || m_preferences.erase(kTokenKey);
}

QCoro::Task<bool> SessionTokenStore::remove() const
{
    // Also where this run found no store: one that answers at a later start
    // must not bring the token back. The removal needs nothing of this object
    // once started.
    return forgetSecret(eraseFromPreferences(), m_secrets, m_secretKey, secretStoreWait());
}

bool SessionTokenStore::forget() const
{
    const bool erased = eraseFromPreferences();
    forgetSecret(erased, m_secrets, m_secretKey, secretStoreWait());
    return erased;
}
