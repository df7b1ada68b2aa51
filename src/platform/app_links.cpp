/*
 * Holds the link that launched the application for initialLink() and passes other links to the
 * listener, queueing them until listen() is called.
 */
#include "platform/app_links.h"

DesktopAppLinks &DesktopAppLinks::desktopInstance()
{
    static DesktopAppLinks links;
    return links;
}

AppLinks &AppLinks::instance()
{
    return DesktopAppLinks::desktopInstance();
}

void DesktopAppLinks::setLaunchLinks(const QList<QUrl> &links)
{
    m_initial.reset();
    if (links.isEmpty())
        return;
    m_initial = links.constFirst();
    // With links a, b and c, a becomes the initial link, while b and c are delivered or queued.
    for (qsizetype i = 1; i < links.size(); ++i)
        deliver(links.at(i));
}

void DesktopAppLinks::deliver(const QUrl &link)
{
    if (m_onLink)
        m_onLink(link);
    else
        m_waiting.append(link);
}

void DesktopAppLinks::listen(std::function<void(const QUrl &)> onLink, std::function<void(const QString &)>)
{
    m_onLink = std::move(onLink);
    // The queue is emptied first, as deliver() appends to it again if the handler is empty.
    const QList<QUrl> waiting = std::exchange(m_waiting, {});
    for (const QUrl &link : waiting)
        deliver(link);
}

QCoro::Task<std::optional<QUrl>> DesktopAppLinks::initialLink()
{
    co_return m_initial;
}
