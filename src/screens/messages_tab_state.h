#pragma once

#include "api/chat_service.h"
#include "screens/home_services.h"
#include "utils/broadcast_stream.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <chrono>
#include <optional>

class GroupProvider;
class MyApp;
class SessionState;

// The message pane: the conversation of the current group as the record the
// conversation screen takes, the key that gives each group its own screen,
// and a throttled background prefetch of the latest message of the group and
// of each of its devices, started by the pane's creation and by the channel's
// events.
class MessagesTabState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(MyApp *app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(bool hasGroup READ hasGroup NOTIFY conversationChanged)
    Q_PROPERTY(QString chatKey READ chatKey NOTIFY chatKeyChanged)
    Q_PROPERTY(QVariantMap conversation READ conversation NOTIFY conversationChanged)

public:
    static constexpr std::chrono::seconds kPrefetchInterval { 10 };
    static constexpr int kPrefetchBatchSize = 3;
    static constexpr std::chrono::milliseconds kPrefetchBatchPause { 200 };
    static constexpr std::chrono::seconds kDeviceFetchRunning { 30 };
    static constexpr std::chrono::seconds kDeviceEntryFresh { 300 };

    explicit MessagesTabState(QObject *parent = nullptr);
    ~MessagesTabState() override;

    MyApp *app() const { return m_app; }
    void setApp(MyApp *app);

    bool hasGroup() const { return !m_chatKey.isEmpty(); }
    // "chat_" + the current group's id; empty without a current group.
    QString chatKey() const { return m_chatKey; }
    QVariantMap conversation() const { return m_conversation; }

    // The group form of the record the conversation screen takes, built at `now`.
    static QJsonObject buildConversationRecord(const QJsonObject &group, const QDateTime &now);
    static QString groupAvatar(const QJsonArray &devices);

    QCoro::Task<> loadConversations();
    // The latest-message entries of the prefetch, by device id.
    const QHash<QString, QJsonObject> &latestMessages() const { return m_latestMessages; }

signals:
    void appChanged();
    void chatKeyChanged();
    void conversationChanged();

private:
    void rebuild();
    void subscribe();
    QCoro::Task<> loadDeviceConversation(QString deviceId, QString deviceName);

    QPointer<MyApp> m_app;
    QPointer<GroupProvider> m_groups;
    QPointer<SessionState> m_session;
    HomeServices m_services;
    std::optional<ChatService> m_chatService;
    QString m_chatKey;
    QVariantMap m_conversation;
    std::optional<QDateTime> m_lastPrefetch;
    QHash<QString, QJsonObject> m_latestMessages;
    QHash<QString, QDateTime> m_lastDeviceFetch;
    QMetaObject::Connection m_groupListener;
    BroadcastStream<QJsonObject>::Subscription m_deviceStatusSubscription;
    BroadcastStream<QJsonObject>::Subscription m_chatSubscription;
    BroadcastStream<QJsonObject>::Subscription m_groupChangeSubscription;
};
