#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariant>

#include <cmath>

// The text form of an id that the backend or a stored record may hold as a
// string or as a number; empty for any other kind of value. Whole numbers are
// written as integers ("42", never "4.2e+1"), and integers that the JSON
// reader kept as 64-bit values never pass through a double.
class JsonId
{
public:
    JsonId() = delete;

    static QString text(const QJsonValue &id)
    {
        if (id.isString())
            return id.toString();
        if (id.isDouble()) {
            if (id.toVariant().metaType().id() == QMetaType::LongLong)
                return QString::number(id.toInteger());
            const double value = id.toDouble();
            // Whole values within the exactly representable range print as integers.
            if (value == std::trunc(value) && std::abs(value) <= 9007199254740992.0)
                return QString::number(qint64(value));
            return QString::number(value, 'g', 17);
        }
        return {};
    }
};

// The text form of a record's "id".
inline QString idOf(const QJsonObject &record)
{
    return JsonId::text(record.value(QLatin1String("id")));
}
