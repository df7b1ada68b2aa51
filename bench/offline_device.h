#pragma once

// One device's storage and channel without a server (every request goes to a
// closed loopback port), and the stored conversation the conversation
// benchmarks open.

#include "api/chat_service.h"
#include "api/device_auth_service.h"
#include "conversation/conversation_engine.h"
#include "platform/linux_device_platform.h"
#include "platform/paths.h"
#include "realtime/websocket_manager.h"
#include "realtime/websocket_service.h"
#include "storage/local_storage_service.h"
#include "storage/preferences_store.h"
#include "support/fake_host_resolver.h"

#include <QDateTime>
#include <QDir>
#include <QJsonObject>
#include <QTimeZone>

namespace OfflineDevice {

constexpr qint64 kEpoch = 1700000000000LL;
inline const QString kConversation = QStringLiteral("group_grp_bench");
inline const QString kGroup = QStringLiteral("grp_bench");

inline QString timeOf(int i)
{
    return QDateTime::fromMSecsSinceEpoch(kEpoch + i * 1000LL, QTimeZone::utc()).toString(Qt::ISODateWithMs);
}

// A text record of the conversation in its stored form.
inline QJsonObject textMessage(int i)
{
    return QJsonObject { { "id", QStringLiteral("msg_%1").arg(kEpoch + i) },
        { "text",
            QStringLiteral("Message %1: a line of ordinary chat text, 中文也有一些, with a link https://example.com/x")
                .arg(i) },
        { "timestamp", timeOf(i) }, { "isMe", i % 3 == 0 }, { "status", "sent" },
        { "sourceDeviceId", "dev_3f2504e04f8941d3" } };
}

// The record made an image whose downloaded copy is `path`.
inline QJsonObject withImage(QJsonObject message, int i, const QString &path)
{
    message.insert("fileType", "image");
    message.insert("fileName", QStringLiteral("photo_%1.jpg").arg(i));
    message.insert("fileUrl", QStringLiteral("/api/files/download/%1").arg(i));
    message.insert("fileSize", 123456 + i);
    message.insert("filePath", path);
    message.insert("downloadCompleted", true);
    return message;
}

// Where the copy of image message `i` lies in the cache folder.
inline QString imagePath(const QString &cacheDir, int i)
{
    return cacheDir + QStringLiteral("/photo_%1_1700000000000.jpg").arg(i);
}

// The mixed conversation: every fifth message an image.
inline QJsonObject storedMessage(int i, const QString &cacheDir)
{
    return i % 5 == 0 ? withImage(textMessage(i), i, imagePath(cacheDir, i)) : textMessage(i);
}

// The device's folders below `folder`: the preferences and the storage root.
struct Device
{
    explicit Device(const QString &folder)
        : folder(folder)
    {
        preferences.setString("server_device_data", R"({"id":"dev_me"})");
        QDir().mkpath(cacheDir());
    }

    QString folder;
    PreferencesStore preferences { folder + "/prefs.sqlite" };
    LinuxDevicePlatform platform;
    FakeResolver resolver;
    DeviceAuthService auth { QUrl("http://127.0.0.1:9/api"), preferences, platform };
    WebSocketManager manager { QUrl("http://127.0.0.1:9"), preferences, resolver, { "a", "b", "c" } };
    WebSocketService socket { manager, auth };

    QString root() const { return folder + "/root"; }
    QString cacheDir() const { return root() + "/files_cache"; }
    Paths paths() const { return Paths::underRoot(root()); }

    ConversationEngine::Services engineServices(LocalStorageService &storage)
    {
        return ConversationEngine::Services { storage, socket, manager.onConnectionStateChanged(), preferences,
            ChatService(QUrl("http://127.0.0.1:9/api"), preferences), QUrl("http://127.0.0.1:9") };
    }
    std::unique_ptr<ConversationEngine> engine(LocalStorageService &storage)
    {
        return std::make_unique<ConversationEngine>(
            ConversationTarget { kConversation, true, kGroup, {} }, engineServices(storage));
    }
    // Stores `messages` as the conversation, whole, through a store of its own.
    void store(const QList<QJsonObject> &messages)
    {
        LocalStorageService storage(paths(), preferences);
        QCoro::waitFor(storage.saveChatMessages(kConversation, messages));
        QCoro::waitFor(storage.flush());
    }
};

} // namespace OfflineDevice
