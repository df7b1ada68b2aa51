#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <QCoroTask>

// The method channel to the operating system's side of sharing: whether this
// process was started by a share, the shared data waiting for it, and the
// request to close a window that a share opened. Every method is called
// without arguments.
class ShareChannel
{
public:
    static constexpr auto kName = "com.palimo.app/share";

    struct Reply
    {
        QVariant value; // invalid when the method answers nothing
        QString error; // set when the call failed, for instance for want of a handler
        bool failed() const { return !error.isEmpty(); }
    };

    virtual ~ShareChannel() = default;
    virtual QCoro::Task<Reply> invokeMethod(QString method) = 0;

    static ShareChannel &instance();
};

// On the desktop a share is the launch itself: files handed to the program on
// its command line ("Open with" in a file manager). A process launched with
// files was started by a share until the share is finished; its files are
// handed out once, so the sender that handles the share is the only one that
// sends them (a return to the foreground asks for shared data too).
class DesktopShareChannel final : public ShareChannel
{
public:
    // The launch's files as share data (LaunchRequest::shareData); empty for none.
    void setLaunchShare(QVariantMap data);

    QCoro::Task<Reply> invokeMethod(QString method) override;

    static DesktopShareChannel &desktopInstance();

private:
    QVariantMap m_launchShare;
    bool m_startedByShare = false;
};
