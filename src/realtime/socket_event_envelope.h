#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

// What the connection manager publishes on its message stream for an incoming
// data event: {type, data, timestamp}, where type is the event's name or its
// rename, data the event's first argument as it came (null without one) and
// timestamp the local time of receipt. The generic event "message" is not
// wrapped: its object, which carries its own type, is published as it is.
class SocketEventEnvelope
{
public:
    SocketEventEnvelope() = delete;

    static QJsonObject make(const QString &type, const QJsonValue &data, const QString &timestamp);

    // The envelope type of a dedicated data event; nullopt for any other name.
    static std::optional<QString> typeOf(QStringView event);
    // The dedicated data events, in the order their handlers are registered.
    static const QStringList &dedicatedEvents();

    // The item to publish for one received event: an envelope for a dedicated
    // event, the payload itself for a "message" whose payload is an object,
    // nullopt for everything else.
    static std::optional<QJsonObject> fromEvent(
        QStringView event, const QJsonArray &arguments, const QString &timestamp);
};
