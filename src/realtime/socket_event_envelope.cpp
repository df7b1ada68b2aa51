/*
 * Maps a received socket event to the one JSON object to publish, using a fixed table of names and
 * types. Both the lookup and the list of dedicated events read that table, so a listed name is one
 * that fromEvent can wrap.
 */
#include "realtime/socket_event_envelope.h"

#include <array>
#include <utility>

namespace {
// Event name and envelope type, in registration order.
constexpr std::array<std::pair<QStringView, QStringView>, 15> kDedicatedEvents { {
    { u"group_devices_status", u"group_devices_status" },
    { u"online_devices", u"online_devices" },
    { u"device_status_update", u"device_status_update" },
    { u"new_message", u"new_private_message" },
    { u"new_group_message", u"new_group_message" },
    { u"file_message_received", u"new_private_message" },
    { u"group_file_message", u"new_group_message" },
    { u"device_joined_group", u"device_joined_group" },
    { u"device_left_group", u"device_left_group" },
    { u"message_sent", u"message_sent_confirmation" },
    { u"message_status_updated", u"message_status_updated" },
    { u"recent_messages", u"recent_messages" },
    { u"offline_messages", u"offline_messages" },
    { u"group_messages_synced", u"group_messages_synced" },
    { u"private_messages_synced", u"private_messages_synced" },
} };
} // namespace

QJsonObject SocketEventEnvelope::make(const QString &type, const QJsonValue &data, const QString &timestamp)
{
    // QJsonObject drops a key whose value is undefined; turning it into null keeps "data" present.
    return QJsonObject {
        { QStringLiteral("type"), type },
        { QStringLiteral("data"), data.isUndefined() ? QJsonValue(QJsonValue::Null) : data },
        { QStringLiteral("timestamp"), timestamp },
    };
}

std::optional<QString> SocketEventEnvelope::typeOf(QStringView event)
{
    // The match is exact and case-sensitive. Types are not unique: "new_message" and
    // "file_message_received" both give "new_private_message", so the type alone does not tell
    // them apart.
    for (const auto &[name, type] : kDedicatedEvents) {
        if (name == event)
            return type.toString();
    }
    return std::nullopt;
}

const QStringList &SocketEventEnvelope::dedicatedEvents()
{
    // Built on the first call and kept, so the returned reference stays valid.
    static const QStringList events = [] {
        QStringList names;
        for (const auto &entry : kDedicatedEvents)
            names.append(entry.first.toString());
        return names;
    }();
    return events;
}

std::optional<QJsonObject> SocketEventEnvelope::fromEvent(
    QStringView event, const QJsonArray &arguments, const QString &timestamp)
{
    // Arguments after the first are ignored.
    const QJsonValue payload = arguments.isEmpty() ? QJsonValue(QJsonValue::Null) : arguments.first();
    // "message" is not in the table, so it is handled before the lookup; the timestamp goes unused
    // here.
    if (event == u"message") {
        if (!payload.isObject())
            return std::nullopt;
        return payload.toObject();
    }
    const auto type = typeOf(event);
    if (!type)
        return std::nullopt;
    return make(*type, payload, timestamp);
}
