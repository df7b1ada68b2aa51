#pragma once

#include <QString>

// The keys of a group record and of its devices, as both providers read them.
namespace GroupRecordKeys {
inline const QString kId = QStringLiteral("id");
inline const QString kDevices = QStringLiteral("devices");
inline const QString kIsOnline = QStringLiteral("isOnline");
inline const QString kIsCurrentDevice = QStringLiteral("isCurrentDevice");
} // namespace GroupRecordKeys
