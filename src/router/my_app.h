#pragma once

#include "l10n/app_locale.h"
#include "l10n/toolkit_translations.h"
#include "platform/app_lifecycle.h"
#include "providers/group_provider.h"
#include "router/app_router.h"
#include "router/root_navigator.h"
#include "screens/home_services.h"
#include "storage/session_token_store.h"
#include "widgets/notice_center.h"
#include "widgets/terms_agreement_state.h"
#include "widgets/video_frame_source.h"

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

class PreferencesStore;
class SessionState;

// The application root: the window with its navigator, the router that
// follows the session, the notices, the language of the texts and a console
// line for every change of the lifecycle. The window reads it as its required
// property "app".
class MyApp : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application root is built by main")
    Q_PROPERTY(SessionState *session READ session CONSTANT)
    Q_PROPERTY(AppRouter *router READ router CONSTANT)
    Q_PROPERTY(NoticeCenter *notices READ notices CONSTANT)
    Q_PROPERTY(RootNavigator *navigator READ navigator CONSTANT)
    // The app-wide group holder; none in a root built without one.
    Q_PROPERTY(GroupProvider *groups READ groups CONSTANT)
    // Where the session's token is read from: the splash page says when the
    // secret store keeps it waiting. None in a root built without one.
    Q_PROPERTY(SessionTokenStore *sessionTokens READ sessionTokens CONSTANT)

public:
    // What the root takes from the platform; tests give their own.
    struct Platform
    {
        std::function<PreferencesStore &()> preferences;
        std::optional<AppLocale> locale;
        TermsAgreementState::ExitFunction exitApplication;
        // Reads the platform's locale again when it changes while the
        // application runs; without it the locale stays as it began.
        std::function<std::optional<AppLocale>()> readLocale = {};
        // The pictures of the QR scanners, owned by `owner`; none (the
        // default) leaves each scanner on the camera.
        std::function<VideoFrameSource *(QObject *owner)> videoSource = {};

        // The user's preferences store, the session's locale, and an exit
        // that ends the event loop with the code.
        static Platform current();
    };

    MyApp(SessionState &session, Platform platform, QObject *parent = nullptr);
    ~MyApp() override;

    // The process-wide settings of the GUI toolkit: names and the Material style.
    static void prepareApplication();

    // Chooses the language and builds the window; false when it cannot be built.
    bool load();
    QQuickWindow *window() const { return m_window; }
    QQmlApplicationEngine &engine() { return m_engine; }

    SessionState *session() const { return &m_session; }
    AppRouter *router() { return &m_router; }
    NoticeCenter *notices() { return &m_notices; }
    RootNavigator *navigator() { return &m_navigator; }
    GroupProvider *groups() const { return m_groups; }
    // Before load(): the holder the pages bind to.
    void setGroups(GroupProvider *groups) { m_groups = groups; }
    SessionTokenStore *sessionTokens() const { return m_sessionTokens; }
    // Before load(): the store the session's token is read from.
    void setSessionTokens(SessionTokenStore *tokens) { m_sessionTokens = tokens; }
    // Before load(): the services of the home window; without them it shows
    // the session and the groups only.
    void setHomeServices(HomeServices services) { m_homeServices = std::move(services); }
    const HomeServices &homeServices() const { return m_homeServices; }
    // The window's lifecycle, for those who act on it besides the log.
    AppLifecycleObserver &lifecycle() { return m_lifecycle; }

    static QString lifecycleLogLine(AppLifecycleState state);

    // Whether the user has accepted the terms of use on this machine.
    Q_INVOKABLE bool termsAccepted() const;
    // The frame source of a new QR scanner, owned by `owner`; null for the camera.
    Q_INVOKABLE VideoFrameSource *createVideoSource(QObject *owner);
    // A new agreement for the terms dialog; the caller owns it.
    Q_INVOKABLE TermsAgreementState *createTermsAgreement();

protected:
    // Follows a change of the platform's locale (QEvent::LocaleChange to the application).
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void chooseLanguage();

    SessionState &m_session;
    Platform m_platform;
    AppRouter m_router;
    NoticeCenter m_notices;
    RootNavigator m_navigator;
    AppLifecycleObserver m_lifecycle;
    QPointer<QQuickWindow> m_window;
    QPointer<GroupProvider> m_groups;
    QPointer<SessionTokenStore> m_sessionTokens;
    HomeServices m_homeServices;
    ToolkitTranslations m_toolkitTranslations;
    // Last, so that it goes first: the window's bindings read the members above.
    QQmlApplicationEngine m_engine;
};
