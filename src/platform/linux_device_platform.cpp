/*
 * Supplies the machine's identity, names and locale from Qt's system queries. The development
 * instance name, fixed at construction, alters only the facts.
 */
#include "platform/linux_device_platform.h"

#include "config/app_settings.h"

#include <QSysInfo>

LinuxDevicePlatform::LinuxDevicePlatform(QString developmentInstance)
    : m_developmentInstance(std::move(developmentInstance))
{ }

std::variant<DeviceFacts, QString> LinuxDevicePlatform::readFacts() const
{
    DeviceFacts facts { QString::fromLatin1(QSysInfo::machineUniqueId()), QSysInfo::machineHostName(),
        QSysInfo::prettyProductName() };
    if (!m_developmentInstance.isEmpty()) {
        // An empty id stays empty: the instance name alone would not tell machines apart. With
        // instance "b", id "abc" becomes "abc/b" and host "pc" becomes "pc (b)".
        if (!facts.machineId.isEmpty())
            facts.machineId += QLatin1Char('/') + m_developmentInstance;
        facts.computerName += QStringLiteral(" (") + m_developmentInstance + QLatin1Char(')');
    }
    return facts;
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
    // Built on the first call, so the instance name is read from the settings once.
    static const LinuxDevicePlatform platform(AppSettings::instance().developmentInstance());
    return platform;
}
