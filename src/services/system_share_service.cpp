/*
 * Receives app links and passes the text they carry to the registered receiver. Links arrive on
 * two paths, the listener and the query for the start-up link, and both end in the same handler,
 * which ignores foreign schemes and links without text.
 */
#include "services/system_share_service.h"

#include "config/delay_scale.h"
#include "platform/app_links.h"
#include "utils/console.h"

#include <QCoroTimer>
#include <QUrlQuery>

using namespace std::chrono_literals;

SystemShareService::SystemShareService(AppLinks &links)
    : m_links(links)
{ }

SystemShareService &SystemShareService::instance()
{
    static SystemShareService service(AppLinks::instance());
    return service;
}

QCoro::Task<> SystemShareService::initialize()
{
    Console::line(QStringLiteral("🔗 初始化系统分享服务..."));
    // Registered before the wait below, so links that arrive during it are handled. The callback
    // captures this, so the service must outlive the listening.
    m_links.listen(
        [this](const QUrl &link) {
            Console::line(QStringLiteral("📥 收到app链接: ") + link.toString());
            handleAppLink(link);
        },
        [](const QString &error) { Console::line(QStringLiteral("❌ App链接错误: ") + error); });
    co_await QCoro::sleepFor(DelayScale::scaled(300ms));
    if (const std::optional<QUrl> initial = co_await m_links.initialLink()) {
        Console::line(QStringLiteral("📥 收到初始app链接: ") + initial->toString());
        handleAppLink(*initial);
    }
    Console::line(QStringLiteral("✅ 系统分享服务初始化完成"));
}

void SystemShareService::handleAppLink(const QUrl &link)
{
    // QUrl stores the scheme in lower case, so an exact comparison also accepts "PALIMO:".
    if (link.scheme() != QLatin1String("palimo"))
        return;
    const QUrlQuery query(link);
    // Decoding turns "text=a%20b" into "a b"; a plus sign stays a plus sign.
    QString text = query.queryItemValue(QStringLiteral("text"), QUrl::FullyDecoded);
    if (text.isEmpty())
        text = query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded);
    if (text.isEmpty())
        return;
    SharedContent content;
    content.type = SharedContentType::text;
    content.text = text;
    if (onSharedContent)
        onSharedContent(content);
}
