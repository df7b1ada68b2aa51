#pragma once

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

// On the desktop an app link would reach the application on its command
// line, which it does not read: no link ever arrives.
class DesktopAppLinks final : public AppLinks
{
public:
    void listen(std::function<void(const QUrl &)>, std::function<void(const QString &)>) override { }
    QCoro::Task<std::optional<QUrl>> initialLink() override { co_return std::nullopt; }
};
