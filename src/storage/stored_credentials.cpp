/*
 * Reads the token and the device record out of the preferences and checks the record's form.
 * serverDeviceId() builds on serverDevice(), which parses the stored text; an absent record ends
 * the chain silently, a malformed one is printed under the caller's prefix.
 */
#include "storage/stored_credentials.h"

#include "storage/preferences_store.h"
#include "utils/console.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {
const QString kAuthTokenKey = QStringLiteral("auth_token");
} // namespace

std::optional<QString> StoredCredentials::authToken() const
{
    return m_preferences.getString(kAuthTokenKey);
}

bool StoredCredentials::holdsAuthToken() const
{
    return m_preferences.containsKey(kAuthTokenKey);
}

std::optional<QJsonObject> StoredCredentials::serverDevice(const QString &failurePrefix) const
{
    const std::optional<QString> stored = m_preferences.getString(QStringLiteral("server_device_data"));
    if (!stored)
        return std::nullopt;
    // Text that does not parse yields a null document, so the one isObject() test catches it along
    // with arrays.
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
    if (!document.isObject()) {
        Console::line(failurePrefix + QStringLiteral("保存的设备信息不是JSON对象"));
        return std::nullopt;
    }
    return document.object();
}

std::optional<QString> StoredCredentials::serverDeviceId(const QString &failurePrefix) const
{
    const std::optional<QJsonObject> device = serverDevice(failurePrefix);
    if (!device)
        return std::nullopt;
    // A missing key gives an undefined value, so it is reported like a number would be; an empty
    // string passes.
    const QJsonValue id = device->value(QStringLiteral("id"));
    if (!id.isString()) {
        Console::line(failurePrefix + QStringLiteral("设备ID不是文本"));
        return std::nullopt;
    }
    return id.toString();
}

QByteArray StoredCredentials::bearer(const QString &token)
{
    return QByteArrayLiteral("Bearer ") + token.toUtf8();
}
