#pragma once

#include <QLocale>
#include <QString>

#include <variant>

// What this machine says about itself, the raw material of the local device id.
struct DeviceFacts
{
    QString machineId; // empty when the system keeps none
    QString computerName;
    QString productName;
};

// The words with which this build names its platform in the device's
// description and in its identity records.
struct PlatformWords
{
    QString osName; // lower case: prefix of the raw name and the history's "platform"
    QString deviceType; // the description's "type"
    QString platform; // the description's "platform"
    QString model; // the description's "model"
};

// The device-information facility of the operating system. The application
// uses the one of the platform it runs on; tests pass their own.
class DevicePlatform
{
public:
    virtual ~DevicePlatform() = default;

    // The facts, or the reason they could not be read.
    virtual std::variant<DeviceFacts, QString> readFacts() const = 0;
    virtual PlatformWords words() const = 0;
    virtual QLocale locale() const = 0;

    // The implementation for the platform this build runs on.
    static const DevicePlatform &system();
};
