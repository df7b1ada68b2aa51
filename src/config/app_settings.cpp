/*
 * Supplies the addresses and probe hosts the program runs with. The constructor fills in defaults,
 * and fromFile() replaces them key by key with values that pass a check, so one bad entry costs
 * only itself. The shared instance is read on first use and is constant from then on.
 */
#include "config/app_settings.h"

#include "config/debug_config.h"
#include "platform/paths.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
// Accepts only http and https addresses with a host. A value that is no string reads as empty and
// so gives the fallback, as does "example.com", which has no scheme.
QUrl webUrl(const QJsonValue &value, const QUrl &fallback)
{
    const QUrl url(value.toString(), QUrl::StrictMode);
    const bool usable = url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
    return usable ? url : fallback;
}

// Entries that are blank or no strings are dropped and the rest trimmed: [" a ", 5, ""] gives just
// "a". A value that is no list gives an empty result. The number of hosts is not checked.
QStringList hostList(const QJsonValue &value)
{
    QStringList hosts;
    for (const QJsonValue &host : value.toArray()) {
        if (host.isString() && !host.toString().trimmed().isEmpty())
            hosts.append(host.toString().trimmed());
    }
    return hosts;
}
} // namespace

AppSettings::AppSettings()
    : m_serverRoot(defaultServerRoot())
    , m_probeHosts({ QStringLiteral("one.one.one.one"), QStringLiteral("1.1.1.1"), QStringLiteral("dns.google"),
          QStringLiteral("8.8.8.8") })
    , m_connectionProbeHosts(
          { QStringLiteral("one.one.one.one"), QStringLiteral("dns.google"), QStringLiteral("1.1.1.1") })
    , m_websiteUrl(QStringLiteral("https://palimo.app/"))
    , m_privacyPolicyUrl(QStringLiteral("https://palimo.app/privacy"))
    , m_termsOfUseUrl(QStringLiteral("https://palimo.app/terms"))
{ }

QUrl AppSettings::defaultServerRoot()
{
    return QUrl(QStringLiteral("http://127.0.0.1:8900"));
}

void AppSettings::setServerRoot(const QUrl &root)
{
    QUrl cleaned = root.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::StripTrailingSlash);
    m_serverRoot = cleaned;
}

QUrl AppSettings::apiBase() const
{
    QUrl base = m_serverRoot;
    // Appends to the path instead of replacing it, so a server below "/base" has its API at
    // "/base/api".
    base.setPath(m_serverRoot.path() + QStringLiteral("/api"));
    return base;
}

AppSettings AppSettings::fromFile(const QString &path)
{
    AppSettings settings;
    QFile file(path);
    // A missing or unopenable file silently means defaults; one that opens but holds no JSON
    // object is reported below.
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return settings;

    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (!document.isObject()) {
        DebugConfig::errorPrint(QStringLiteral("设置文件无法解析，使用默认设置: ") + path);
        return settings;
    }
    const QJsonObject object = document.object();
    // The current value is passed as the fallback, so a missing or unusable address leaves the
    // default standing.
    settings.setServerRoot(webUrl(object.value(QStringLiteral("serverRoot")), settings.m_serverRoot));
    settings.m_websiteUrl = webUrl(object.value(QStringLiteral("websiteUrl")), settings.m_websiteUrl);
    settings.m_privacyPolicyUrl = webUrl(object.value(QStringLiteral("privacyPolicyUrl")), settings.m_privacyPolicyUrl);
    settings.m_termsOfUseUrl = webUrl(object.value(QStringLiteral("termsOfUseUrl")), settings.m_termsOfUseUrl);

    settings.m_developmentInstance = object.value(QStringLiteral("developmentInstance")).toString().trimmed();

    // An empty list counts as not given and keeps the default hosts.
    if (const QStringList hosts = hostList(object.value(QStringLiteral("probeHosts"))); !hosts.isEmpty())
        settings.m_probeHosts = hosts;
    if (const QStringList hosts = hostList(object.value(QStringLiteral("connectionProbeHosts"))); !hosts.isEmpty())
        settings.m_connectionProbeHosts = hosts;
    return settings;
}

const AppSettings &AppSettings::instance()
{
    // Changes to the file take effect only at the next start.
    static const AppSettings settings = fromFile(Paths::instance().settingsFile());
    return settings;
}
