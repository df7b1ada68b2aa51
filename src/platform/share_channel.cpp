#include "platform/share_channel.h"

ShareChannel &ShareChannel::instance()
{
    static DesktopShareChannel channel;
    return channel;
}

QCoro::Task<ShareChannel::Reply> DesktopShareChannel::invokeMethod(QString method)
{
    if (method == u"isShareIntent")
        co_return Reply { false, {} };
    if (method == u"getSharedData" || method == u"finishShare")
        co_return Reply {};
    co_return Reply { {},
        QStringLiteral("No implementation found for method %1 on channel %2").arg(method, QLatin1String(kName)) };
}
