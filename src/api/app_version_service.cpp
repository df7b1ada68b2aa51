/*
 * Asks the backend whether a newer version of the application exists and opens the page to
 * download it from. checkForUpdate() sends one request, reads the reply key by key and compares
 * dotted version numbers; a request or reply that fails is logged and comes back as a plain
 * no-update result, so callers have no separate error to handle. openUpdatePage() takes a link and
 * a store configuration, which the check's result carries, and passes an acceptable link to the
 * launcher. The two share no state that changes between calls.
 */
#include "api/app_version_service.h"
#include "utils/json_text.h"

#include "config/app_settings.h"
#include "net/http_client.h"
#include "platform/url_launcher.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QtDebug>

#include <optional>

using namespace std::chrono_literals;

namespace {
QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

void versionLog(const QString &line)
{
    qDebug().noquote() << line;
}

// A reply key: absent or null gives the default, another type is a failure.
template<typename T, typename Read>
std::optional<T> optionalKey(const QJsonObject &reply, const char *key, T fallback, QJsonValue::Type type, Read read)
{
    const QJsonValue value = reply.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return fallback;
    // No conversion is tried: "force_update": "true" is a string, so it fails, while
    // "force_update": null has already given the fallback above.
    if (value.type() != type)
        return std::nullopt;
    return read(value);
}

// Splits at the dots, so "1.2.10" gives 1, 2, 10. One bad part fails the whole version:
// "1.2.3-beta", "1..2" and the empty string, which splits into one empty part, all give nullopt.
std::optional<QList<qlonglong>> versionParts(const QString &version)
{
    // Both tests are needed: toLongLong() ignores spaces around a number, which the pattern
    // refuses, and the pattern lets through digits too large for 64 bits, which `ok` catches.
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    QList<qlonglong> parts;
    for (const QString &part : version.split(QLatin1Char('.'))) {
        bool ok = false;
        const qlonglong number = part.toLongLong(&ok);
        if (!integer.match(part).hasMatch() || !ok)
            return std::nullopt;
        parts.append(number);
    }
    return parts;
}
} // namespace

// The answer for every failed check: the latest version repeats the installed one, and the fields
// not set here keep their defaults.
VersionCheckResult VersionCheckResult::noUpdate(const QString &installedVersion)
{
    VersionCheckResult result;
    result.currentVersion = installedVersion;
    result.latestVersion = installedVersion;
    return result;
}

QString VersionCheckResult::toString() const
{
    return QStringLiteral(
        "VersionCheckResult(needsUpdate: %1, isForceUpdate: %2, currentVersion: %3, latestVersion: %4)")
        .arg(boolText(needsUpdate), boolText(isForceUpdate), currentVersion, latestVersion);
}

// The launcher is held by reference and must outlive the service.
AppVersionService::AppVersionService(QUrl apiBase, PackageInfo package, UrlLauncher &launcher)
    : m_apiBase(std::move(apiBase))
    , m_package(std::move(package))
    , m_launcher(launcher)
{ }

AppVersionService &AppVersionService::instance()
{
    // Built at the first call, so the API base is read once and a later change of it does not
    // reach this instance.
    static AppVersionService service(
        AppSettings::instance().apiBase(), PackageInfo::installed(), UrlLauncher::instance());
    return service;
}

QCoro::Task<VersionCheckResult> AppVersionService::checkForUpdate() const
{
    // The copy lives in the coroutine's frame; nothing after the co_await reads a member of the
    // service.
    const PackageInfo package = m_package;
    versionLog(QStringLiteral("🔍 [VERSION] 开始检查应用版本..."));
    versionLog(QStringLiteral("📱 [VERSION] 当前版本: ") + package.version + QStringLiteral(" (") + package.buildNumber
        + QLatin1Char(')'));

    QUrl url = m_apiBase;
    url.setPath(m_apiBase.path() + QStringLiteral("/app/version-check"));
    // The values are percent-encoded because a version such as "1.2.0+5" would otherwise put a
    // bare plus sign, often read as a space, into the query.
    url.setQuery(QStringLiteral("platform=unknown&current_version=")
        + QString::fromLatin1(QUrl::toPercentEncoding(package.version)) + QStringLiteral("&current_build=")
        + QString::fromLatin1(QUrl::toPercentEncoding(package.buildNumber)));

    HttpRequest request;
    request.url = url;
    request.headers
        = { { "Content-Type", "application/json" }, { "User-Agent", ("Palimo/" + package.version).toUtf8() } };
    request.timeout = 10s;
    const HttpResponse response = co_await HttpClient().send(std::move(request));

    if (response.status != 200) {
        if (response.status != 0)
            versionLog(QStringLiteral("❌ [VERSION] 版本检查失败: ") + QString::number(response.status));
        else
            versionLog(QStringLiteral("❌ [VERSION] 版本检查异常: ") + response.errorText);
        co_return VersionCheckResult::noUpdate(package.version);
    }
    if (!response.json.isObject()) {
        versionLog(QStringLiteral("❌ [VERSION] 版本检查异常: ") + QStringLiteral("invalid JSON reply"));
        co_return VersionCheckResult::noUpdate(package.version);
    }

    const QJsonObject reply = response.json.object();
    const auto text = [](const QJsonValue &v) { return v.toString(); };
    const auto latest = optionalKey<QString>(reply, "latest_version", QString(), QJsonValue::String, text);
    const auto force = optionalKey<bool>(
        reply, "force_update", false, QJsonValue::Bool, [](const QJsonValue &v) { return v.toBool(); });
    const auto note = optionalKey<QString>(reply, "update_message", QString(), QJsonValue::String, text);
    const auto link = optionalKey<QString>(reply, "download_url", QString(), QJsonValue::String, text);
    const auto minimum = optionalKey<QString>(reply, "min_supported_version", QString(), QJsonValue::String, text);
    const auto store = optionalKey<QJsonObject>(
        reply, "app_store_config", QJsonObject(), QJsonValue::Object, [](const QJsonValue &v) { return v.toObject(); });
    // One key of the wrong type discards the whole reply, so a result is never built from half of
    // it.
    if (!latest || !force || !note || !link || !minimum || !store) {
        versionLog(QStringLiteral("❌ [VERSION] 版本检查异常: ") + QStringLiteral("unexpected value type in reply"));
        co_return VersionCheckResult::noUpdate(package.version);
    }

    // The build number is only logged, so its type is not checked and it has no part in the
    // comparison.
    const QJsonValue build = reply.value(QStringLiteral("latest_build_number"));
    const QString buildText
        = build.isUndefined() || build.isNull() ? QStringLiteral("null") : build.toVariant().toString();
    versionLog(
        QStringLiteral("🌐 [VERSION] 服务器最新版本: ") + *latest + QStringLiteral(" (") + buildText + QLatin1Char(')'));
    versionLog(QStringLiteral("🔒 [VERSION] 强制升级: ") + boolText(*force));
    versionLog(QStringLiteral("📱 [VERSION] 最低支持版本: ") + *minimum);
    versionLog(QStringLiteral("🏪 [VERSION] 应用商店配置: ") + jsonText(*store));

    // Installed 1.9.0 against latest 1.10.0 and minimum 1.9.5 gives -1 and too old, hence a forced
    // update. A reply without latest_version leaves an empty text, which does not parse and
    // compares as 0: no update.
    const int comparison = _compareVersions(package.version, *latest);
    const bool tooOld = _isVersionTooOld(package.version, *minimum);
    VersionCheckResult result;
    result.needsUpdate = comparison == -1;
    // Set independently of needsUpdate: a reply with force_update true and the installed version
    // as latest gives a forced result that needs no update.
    result.isForceUpdate = *force || tooOld;
    result.currentVersion = package.version;
    result.latestVersion = *latest;
    result.updateNote = *note;
    result.downloadLink = *link;
    result.storeConfig = *store;
    versionLog(QStringLiteral("🔄 [VERSION] 需要更新: ") + boolText(result.needsUpdate));
    versionLog(QStringLiteral("📊 [VERSION] 版本比较结果: ") + QString::number(comparison));
    versionLog(QStringLiteral("📊 [VERSION] 版本过旧检查: ") + boolText(tooOld));
    co_return result;
}

// Returns -1, 0 or 1 for a older than, equal to or newer than b, comparing parts as numbers: "1.9"
// is older than "1.10". A version that does not parse also gives 0, so bad input never calls for
// an update.
int AppVersionService::_compareVersions(const QString &a, const QString &b)
{
    const auto left = versionParts(a);
    const auto right = versionParts(b);
    if (!left || !right) {
        versionLog(
            QStringLiteral("❌ [VERSION] 版本号比较失败: ") + QStringLiteral("invalid version: ") + (left ? b : a));
        return 0;
    }
    const qsizetype length = std::max(left->size(), right->size());
    for (qsizetype i = 0; i < length; ++i) {
        // The shorter version is padded with zeros, which makes "1.2" equal to "1.2.0".
        const qlonglong x = left->value(i, 0);
        const qlonglong y = right->value(i, 0);
        if (x < y)
            return -1;
        if (x > y)
            return 1;
    }
    return 0;
}

bool AppVersionService::_isVersionTooOld(const QString &current, const QString &minimum)
{
    // An empty minimum means no limit; testing it first also keeps the comparison from logging it
    // as an invalid version.
    return !minimum.isEmpty() && _compareVersions(current, minimum) == -1;
}

bool AppVersionService::_openAppStore()
{
    versionLog(QStringLiteral("❌ [VERSION] 不支持的应用商店平台"));
    return false;
}

// The arguments are taken by value so that they stay alive in the coroutine's frame while it is
// suspended.
QCoro::Task<bool> AppVersionService::openUpdatePage(QString downloadLink, QJsonObject storeConfig) const
{
    versionLog(QStringLiteral("🔗 [VERSION] 打开更新页面: ") + downloadLink);
    if (downloadLink.isEmpty()) {
        versionLog(QStringLiteral("🏪 [VERSION] 应用商店配置: ") + jsonText(storeConfig));
        co_return _openAppStore();
    }
    // The link comes from the backend: only a web page is opened, never a
    // local file or another application's scheme.
    const QUrl url(downloadLink, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const bool isWebPage = url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
    UrlLauncher &launcher = m_launcher;
    // The order matters: the launcher is not asked about a link that failed the test above, and it
    // launches only what it said it can.
    if (isWebPage && co_await launcher.canLaunch(url) && co_await launcher.launchExternal(url))
        co_return true;
    versionLog(QStringLiteral("❌ [VERSION] 无法打开下载链接"));
    co_return false;
}
