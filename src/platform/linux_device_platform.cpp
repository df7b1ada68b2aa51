#include "platform/linux_device_platform.h"

#include <QSysInfo>

std::variant<DeviceFacts, QString> LinuxDevicePlatform::readFacts() const
{
    return DeviceFacts { QString::fromLatin1(QSysInfo::machineUniqueId()), QSysInfo::machineHostName(),
        QSysInfo::prettyProductName() };
}

PlatformWords LinuxDevicePlatform::words() const
{
    // "Linux电脑" is the type word the device list already knows for Linux machines.
    return PlatformWords { QStringLiteral("linux"), QStringLiteral("Linux电脑"), QStringLiteral("Linux"),
        QStringLiteral("PC") };
}

QLocale LinuxDevicePlatform::locale() const
{
    return QLocale::system();
}

const DevicePlatform &DevicePlatform::system()
{
    static const LinuxDevicePlatform platform;
    return platform;
}
