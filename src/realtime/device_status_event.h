#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// Presence items arrive in two shapes: a flat object from the generic
// "message" event carries its keys at the top level, a dedicated event's
// envelope carries them under "data" (and a device-status update, which the
// bridge wraps once more, under "data.data"). Readers take a key from the
// first of these levels that has it.
class DeviceStatusEvent
{
public:
    DeviceStatusEvent() = delete;

    static QJsonValue value(const QJsonObject &item, const QString &key)
    {
        QJsonObject level = item;
        for (int depth = 0; depth < 3; ++depth) {
            const QJsonValue found = level.value(key);
            if (!found.isUndefined() && !found.isNull())
                return found;
            level = level.value(QLatin1String("data")).toObject();
        }
        return QJsonValue(QJsonValue::Undefined);
    }
};
