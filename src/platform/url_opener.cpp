// Opening a link through a UrlLauncher: a well-known service's application
// first, else the default browser.
#include "platform/url_opener.h"

#include "platform/url_launcher.h"
#include "utils/console.h"

namespace {
QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
} // namespace

// Tries the deep link built for this URL, then the application's base scheme. A try counts only
// when canLaunch() and launchExternal() both say yes, so a deep link that was refused still falls
// through to the base scheme, which no longer carries the link's target. False leaves the browser
// to the caller.
QCoro::Task<bool> UrlOpener::_launchAppLink(QUrl url, AppLinkInfo app, UrlLauncher &launcher)
{
    const QString deepLink = UrlUtils::_buildAppDeepLink(url, app);
    if (!deepLink.isEmpty()) {
        const QUrl deepUrl(deepLink);
        if (co_await launcher.canLaunch(deepUrl)) {
            Console::line(QStringLiteral("尝试使用深度链接启动") + app.name + QStringLiteral(": ") + deepLink);
            if (co_await launcher.launchExternal(deepUrl)) {
                Console::line(QStringLiteral("成功启动") + app.name + QStringLiteral("应用"));
                co_return true;
            }
        }
    }
    const QUrl baseUrl(app.baseScheme);
    if (co_await launcher.canLaunch(baseUrl)) {
        Console::line(QStringLiteral("尝试使用基础scheme启动") + app.name + QStringLiteral(": ") + app.baseScheme);
        if (co_await launcher.launchExternal(baseUrl)) {
            Console::line(QStringLiteral("成功启动") + app.name + QStringLiteral("应用"));
            co_return true;
        }
    }
    Console::line(app.name + QStringLiteral("应用启动失败，将使用浏览器打开"));
    co_return false;
}

QCoro::Task<bool> UrlOpener::openUrl(QString text)
{
    co_return co_await openUrl(std::move(text), UrlLauncher::instance());
}

QCoro::Task<bool> UrlOpener::openUrl(QString text, UrlLauncher &launcher)
{
    const QString normalized = UrlUtils::_normalizeUrl(text);
    // StrictMode makes malformed text invalid where QUrl would otherwise repair it, so such text
    // ends at the check below and reaches no launcher.
    const QUrl url(normalized, QUrl::StrictMode);
    Console::line(QStringLiteral("尝试打开URL: ") + normalized);
    if (!url.isValid()) {
        Console::line(QStringLiteral("打开URL失败: ") + url.errorString());
        Console::line(QStringLiteral("浏览器兜底打开也失败: ") + url.errorString());
        co_return false;
    }

    // A link without a table entry goes straight to the browser step.
    if (const auto app = UrlUtils::_getAppLinkInfo(normalized)) {
        Console::line(QStringLiteral("检测到") + app->name + QStringLiteral("链接，尝试直接调起应用..."));
        if (co_await _launchAppLink(url, *app, launcher))
            co_return true;
        Console::line(QStringLiteral("APP启动失败，使用浏览器打开..."));
    }

    Console::line(QStringLiteral("使用浏览器打开URL..."));
    // canLaunch() is not asked here, because nothing is left to fall back on: the launcher's own
    // answer becomes the result.
    const bool opened = co_await launcher.launchExternal(url);
    Console::line(QStringLiteral("浏览器打开结果: ") + boolText(opened));
    co_return opened;
}
