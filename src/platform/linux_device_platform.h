#pragma once

#include "platform/device_platform.h"

// Linux: the machine id of systemd/D-Bus (/etc/machine-id), the host name and
// the distribution's name. A development instance name is mixed into the
// machine id and the host name, so that several instances on one machine are
// several devices, each with an identity that stays across restarts.
class LinuxDevicePlatform final : public DevicePlatform
{
public:
    explicit LinuxDevicePlatform(QString developmentInstance = {});

    std::variant<DeviceFacts, QString> readFacts() const override;
    PlatformWords words() const override;
    QLocale locale() const override;

private:
    QString m_developmentInstance;
};
