/*
 * Hands back whatever facts and locale a test last assigned to the public fields, so the machine
 * can change between two calls.
 */
#pragma once

#include "platform/device_platform.h"
#include "platform/linux_device_platform.h"

// A machine whose facts and locale a test sets; it speaks with Linux's words.
class FakeDevicePlatform final : public DevicePlatform
{
public:
    std::variant<DeviceFacts, QString> facts = DeviceFacts { QStringLiteral("0123456789abcdef0123456789abcdef"),
        QStringLiteral("host"), QStringLiteral("Debian GNU/Linux 12 (bookworm)") };
    QLocale currentLocale { QLocale::English, QLocale::UnitedStates };

    std::variant<DeviceFacts, QString> readFacts() const override { return facts; }
    PlatformWords words() const override { return LinuxDevicePlatform().words(); }
    QLocale locale() const override { return currentLocale; }

    // Throws std::bad_variant_access once a test has put a QString into `facts`: meant for
    // changing single fields.
    DeviceFacts &deviceFacts() { return std::get<DeviceFacts>(facts); }
};
