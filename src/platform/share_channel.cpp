/*
 * Answers the share channel's methods from two members filled at launch, the shared data and the
 * flag that a share started the process; fetching the data leaves the flag up until finishShare.
 */
#include "platform/share_channel.h"

DesktopShareChannel &DesktopShareChannel::desktopInstance()
{
    static DesktopShareChannel channel;
    return channel;
}

ShareChannel &ShareChannel::instance()
{
    return DesktopShareChannel::desktopInstance();
}

void DesktopShareChannel::setLaunchShare(QVariantMap data)
{
    m_startedByShare = !data.isEmpty();
    m_launchShare = std::move(data);
}

QCoro::Task<ShareChannel::Reply> DesktopShareChannel::invokeMethod(QString method)
{
    if (method == u"isShareIntent")
        co_return Reply { m_startedByShare, {} };
    if (method == u"getSharedData") {
        // The data leaves the member here, so a second getSharedData answers an invalid QVariant.
        const QVariantMap data = std::exchange(m_launchShare, {});
        co_return Reply { data.isEmpty() ? QVariant() : QVariant(data), {} };
    }
    if (method == u"finishShare") {
        m_startedByShare = false;
        m_launchShare.clear();
        co_return Reply {};
    }
    co_return Reply { {},
        QStringLiteral("No implementation found for method %1 on channel %2").arg(method, QLatin1String(kName)) };
}
