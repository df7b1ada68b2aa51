#pragma once

#include "utils/json_id.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>

// The ids of message records in their order, as tests compare lists.
inline QStringList idsOf(const QList<QJsonObject> &records)
{
    QStringList ids;
    for (const QJsonObject &record : records)
        ids.append(JsonId::text(record.value(QLatin1String("id"))));
    return ids;
}
