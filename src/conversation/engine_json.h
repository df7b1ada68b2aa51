#pragma once

#include "utils/json_id.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// How the parts of a conversation engine read the lists they are handed; a
// record's id in its text form is idOf (utils/json_id.h).
namespace EngineJson {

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
