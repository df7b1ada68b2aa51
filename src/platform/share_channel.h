#pragma once

#include <QString>
#include <QVariant>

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

// The desktop has no operating-system share that starts the application: the
// process is never started by a share and no shared data is ever waiting.
class DesktopShareChannel final : public ShareChannel
{
public:
    QCoro::Task<Reply> invokeMethod(QString method) override;
};
