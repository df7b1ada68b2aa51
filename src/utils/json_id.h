#pragma once

#include <QJsonValue>
#include <QString>

// The text form of an id that the backend or a stored record may hold as a
// string or as a number; empty for any other kind of value.
class JsonId
{
public:
    JsonId() = delete;

    static QString text(const QJsonValue &id)
    {
        if (id.isString())
            return id.toString();
        if (id.isDouble())
            return QString::number(id.toDouble(), 'g', 17);
        return {};
    }
};
