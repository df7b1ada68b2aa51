/*
 * Runs the application root over the scripted session and reports navigation state by finding the
 * item named rootNavigator and reading its properties; load() has to come first, since window()
 * goes through app.
 */
#include "support/app_under_test.h"

#include "support/quick_items.h"

#include <QTest>

AppUnderTest::AppUnderTest(std::optional<AppLocale> locale)
    : preferences(home.filePath(QStringLiteral("preferences.sqlite")))
    , m_locale(std::move(locale))
{ }

bool AppUnderTest::load()
{
    // These callbacks capture this, so the fixture must outlive app and stay at the same address.
    app = std::make_unique<MyApp>(session,
        MyApp::Platform { [this]() -> PreferencesStore & { return preferences; }, m_locale,
            [this](int code) { exitCodes.append(code); }, readLocale });
    if (prepare)
        prepare(*app);
    return app->load() && QTest::qWaitForWindowExposed(app->window());
}

QString AppUnderTest::topPage() const
{
    QObject *navigator = QuickItems::find(window(), QStringLiteral("rootNavigator"));
    auto *top = navigator ? navigator->property("currentItem").value<QQuickItem *>() : nullptr;
    return top ? top->objectName() : QString();
}

int AppUnderTest::pageCount() const
{
    QObject *navigator = QuickItems::find(window(), QStringLiteral("rootNavigator"));
    // -1 marks a navigator that was not found, which a depth of 0 could not.
    return navigator ? navigator->property("depth").toInt() : -1;
}

bool AppUnderTest::navigatorBusy() const
{
    QObject *navigator = QuickItems::find(window(), QStringLiteral("rootNavigator"));
    return navigator && navigator->property("busy").toBool();
}
