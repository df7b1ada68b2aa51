#pragma once

#include "platform/device_platform.h"

// Linux: the machine id of systemd/D-Bus (/etc/machine-id), the host name and
// the distribution's name.
class LinuxDevicePlatform final : public DevicePlatform
{
public:
    std::variant<DeviceFacts, QString> readFacts() const override;
    PlatformWords words() const override;
    QLocale locale() const override;
};
