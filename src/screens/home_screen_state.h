#pragma once

#include "api/chat_service.h"
#include "platform/app_lifecycle.h"
#include "screens/home_services.h"
#include "share/system_share_service.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <memory>
#include <optional>

class GroupProvider;
class MyApp;
class NoticeCenter;
class SessionState;

// The home window's behaviour apart from its layout: the work after the first
// frame (following the groups, the status refresher, the receiver of shared
// content), the return to the foreground, the sending of shared content to the
// current group, and the conversation filter state it hands down to the pane.
// It lives as long as the page; everything it started stops with it.
class HomeScreenState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(MyApp *app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(QVariant filterParams READ filterParams NOTIFY filterChanged)
    Q_PROPERTY(bool showFilterPanel READ showFilterPanel NOTIFY filterChanged)

public:
    static constexpr std::chrono::seconds kResumeRefreshDelay { 2 };
    static constexpr std::chrono::milliseconds kTermsRefreshDelay { 500 };
    static constexpr std::chrono::seconds kGroupReloadDelay { 2 };

    explicit HomeScreenState(QObject *parent = nullptr);
    ~HomeScreenState() override;

    MyApp *app() const { return m_app; }
    void setApp(MyApp *app);

    QVariant filterParams() const { return m_filterParams; }
    bool showFilterPanel() const { return m_showFilterPanel; }

    // The work after the first frame; once per window. Emits termsRequested
    // when the terms of use are not accepted yet.
    Q_INVOKABLE void afterFirstFrame();
    // The terms dialog was accepted: 500 ms later the forced refresh.
    Q_INVOKABLE void termsAccepted();
    Q_INVOKABLE void updateFilterParams(const QVariant &params);
    Q_INVOKABLE void closeFilterPanel();

    // The device-count line of a group row, from the holder's list: "text",
    // and "showIcon" when the group is listed.
    Q_INVOKABLE static QVariantMap deviceCountLine(const QVariantList &groups, const QVariant &groupId);
    // "image", "video", "audio", "document" or "file" by the path's extension.
    static QString fileTypeFromPath(const QString &path);

    void didChangeAppLifecycleState(AppLifecycleState state);
    QCoro::Task<> handleAppResumed();
    void forceRefreshAllStates();
    QCoro::Task<> handleSharedContent(SharedContent content);
    // True while the 2 s refresh after a return to the foreground is armed.
    bool resumeRefreshPending() const { return m_resumeTimer.isActive(); }

signals:
    void appChanged();
    void filterChanged();
    void termsRequested();

private:
    void onGroupChanged();
    void onUserInteraction();
    void setupSystemShareListener();
    QCoro::Task<> sendSharedContent(SharedContent content, QJsonObject group);
    void showMessage(const QString &text);
    void setFilter(QVariant params, bool showPanel);

    QPointer<MyApp> m_app;
    QPointer<GroupProvider> m_groups;
    QPointer<SessionState> m_session;
    QPointer<NoticeCenter> m_notices;
    HomeServices m_services;
    std::optional<ChatService> m_chatService;
    QVariant m_filterParams;
    bool m_showFilterPanel = false;
    bool m_started = false;
    QTimer m_resumeTimer;
    QTimer m_termsRefreshTimer;
    QMetaObject::Connection m_groupListener;
    QMetaObject::Connection m_lifecycleListener;
};
