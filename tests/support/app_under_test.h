#pragma once

#include "router/my_app.h"
#include "storage/preferences_store.h"
#include "support/fake_session.h"

#include <QList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

// The real window over a scripted session, with its own preferences store and
// an exit that only records its code. Set the session up before load(): the
// root's router starts from it.
class AppUnderTest
{
public:
    explicit AppUnderTest(std::optional<AppLocale> locale = AppLocale(QStringLiteral("en")));

    QTemporaryDir home;
    PreferencesStore preferences;
    FakeSession session;
    QList<int> exitCodes;
    // Set before load(): the pictures of the QR scanners (the camera when unset).
    std::function<VideoFrameSource *(QObject *owner)> videoSource;
    std::unique_ptr<MyApp> app;
    // The platform's locale as read again after a locale change; empty: not followed.
    std::function<std::optional<AppLocale>()> readLocale;
    // Runs on the root before its window is built: groups, home services.
    std::function<void(MyApp &)> prepare;

    // Builds the root and its window and waits until it is shown.
    bool load();
    QQuickWindow *window() const { return app->window(); }
    // The objectName of the navigator's top page, once no transition runs.
    QString topPage() const;
    int pageCount() const;
    bool navigatorBusy() const;

private:
    std::optional<AppLocale> m_locale;
};
