#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <optional>

// The operating system's app links ("palimo:" addresses handed to the
// application): the one that started it, and those that arrive later.
class AppLinks
{
public:
    virtual ~AppLinks() = default;
    virtual void listen(std::function<void(const QUrl &)> onLink, std::function<void(const QString &)> onError) = 0;
    virtual QCoro::Task<std::optional<QUrl>> initialLink() = 0;

    static AppLinks &instance();
};

// On the desktop a link reaches the application on its command line: the
// launch's first link started it, its other links and those that later
// launches forward to the running instance arrive while it runs.
class DesktopAppLinks final : public AppLinks
{
public:
    void setLaunchLinks(const QList<QUrl> &links);
    // A link that reached the running application; kept until someone listens.
    void deliver(const QUrl &link);

    void listen(std::function<void(const QUrl &)> onLink, std::function<void(const QString &)> onError) override;
    QCoro::Task<std::optional<QUrl>> initialLink() override;

    static DesktopAppLinks &desktopInstance();

private:
    std::optional<QUrl> m_initial;
    QList<QUrl> m_waiting;
    std::function<void(const QUrl &)> m_onLink;
};
