#pragma once

#include "utils/json_id.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// How the parts of a conversation engine read the records and lists they are
// handed: a record's id in its text form, and the objects of a list.
namespace EngineJson {

inline QString idOf(const QJsonObject &record)
{
    return JsonId::text(record.value(QLatin1String("id")));
}

// The objects of a JSON list; anything else in it is passed over.
inline QList<QJsonObject> objectsOf(const QJsonValue &list)
{
    QList<QJsonObject> objects;
    const QJsonArray array = list.toArray();
    objects.reserve(array.size());
    for (const QJsonValue &entry : array) {
        if (entry.isObject())
            objects.append(entry.toObject());
    }
    return objects;
}

} // namespace EngineJson
