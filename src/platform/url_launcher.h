#pragma once

#include <QUrl>

#include <QCoroTask>

// Opens addresses in other applications: the default browser for web links,
// the registered handler for an application's own URL scheme.
class UrlLauncher
{
public:
    virtual ~UrlLauncher() = default;

    // Whether some application would take the address.
    virtual QCoro::Task<bool> canLaunch(QUrl url) = 0;
    // Hands the address to that application; true when it was taken.
    virtual QCoro::Task<bool> launchExternal(QUrl url) = 0;

    static UrlLauncher &instance();
};

// The desktop's launcher: web and mail addresses always have a handler; any
// other scheme has one when xdg-mime names a default for it. An address is
// taken when the desktop's opener says so.
class DesktopUrlLauncher final : public UrlLauncher
{
public:
    QCoro::Task<bool> canLaunch(QUrl url) override;
    QCoro::Task<bool> launchExternal(QUrl url) override;
};
