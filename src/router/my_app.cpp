/*
 * Builds the application root: it sets the toolkit's names and style, chooses the language, loads
 * the main QML window and creates objects from the platform's hooks. prepareApplication runs
 * before load, because the style must be set before the controls are loaded. load chooses the
 * language first, so the window is created with its texts in place, and then hands the window to
 * the lifecycle observer. A later change of the system locale arrives through the event filter and
 * runs the same language choice again.
 */
#include "router/my_app.h"

#include "l10n/app_localizations_delegate.h"
#include "l10n/l10n.h"
#include "l10n/language_choice.h"
#include "platform/desktop_entry.h"
#include "platform/platform_locale.h"
#include "providers/session_state.h"
#include "storage/preferences_store.h"
#include "utils/console.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickStyle>

MyApp::Platform MyApp::Platform::current()
{
    // The store is reached through a function, so its instance is not requested until someone
    // needs it. The locale is given both as its present value and as a function that reads it
    // again after a change.
    return { []() -> PreferencesStore & { return PreferencesStore::instance(); }, PlatformLocale::current(),
        [](int exitCode) { QCoreApplication::exit(exitCode); }, &PlatformLocale::current };
}

MyApp::MyApp(SessionState &session, Platform platform, QObject *parent)
    : QObject(parent)
    , m_session(session)
    , m_platform(std::move(platform))
    , m_router(session)
{
    connect(&m_lifecycle, &AppLifecycleObserver::stateChanged, this,
        [](AppLifecycleState state) { Console::line(lifecycleLogLine(state)); });
    // The filter is installed only with a readLocale hook, because eventFilter calls that hook
    // without testing it.
    if (m_platform.readLocale && QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
}

MyApp::~MyApp() = default;

void MyApp::prepareApplication()
{
    QGuiApplication::setApplicationName(QStringLiteral("palimo"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Palimo"));
    // The window's class on X11 is the application name, which the desktop
    // entry gives as its StartupWMClass; Wayland names the entry itself.
    QGuiApplication::setDesktopFileName(QLatin1String(DesktopEntry::kId));
    QQuickStyle::setStyle(QStringLiteral("Material"));
}

void MyApp::chooseLanguage()
{
    L10n::instance().setLocale(LanguageChoice::choose(m_platform.locale, AppLocalizationsDelegate::supportedLocales()));
    // The toolkit's own words follow the language of the tables.
    m_toolkitTranslations.load(L10n::instance().locale());
    // Comes last, so that the texts it refreshes find both the tables and the toolkit's
    // translations already switched.
    m_engine.retranslate();
}

bool MyApp::eventFilter(QObject *watched, QEvent *event)
{
    // A filter on the application object also sees events meant for other objects, so the target
    // is checked as well as the type.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::LocaleChange) {
        m_platform.locale = m_platform.readLocale();
        chooseLanguage();
    }
    // The event is passed on, not consumed, so the toolkit still handles the locale change itself.
    return QObject::eventFilter(watched, event);
}

bool MyApp::load()
{
    chooseLanguage();

    // The module lies at the root of the resources; its files import it by name.
    m_engine.addImportPath(QStringLiteral("qrc:/"));
    // Must precede the load, since initial properties are applied while the root object is being
    // created.
    m_engine.setInitialProperties({ { QStringLiteral("app"), QVariant::fromValue(this) } });
    m_engine.load(QUrl(QStringLiteral("qrc:/Palimo/Main.qml")));
    const QList<QObject *> roots = m_engine.rootObjects();
    // A failed load leaves no root objects; a root that is not a QQuickWindow casts to null. Both
    // end as false below.
    m_window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.constFirst());
    if (!m_window)
        return false;
    m_lifecycle.setWindow(m_window);
    return true;
}

QString MyApp::lifecycleLogLine(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::resumed:
        return QStringLiteral("📱 应用从后台恢复");
    case AppLifecycleState::inactive:
        return QStringLiteral("📱 应用失去焦点");
    case AppLifecycleState::hidden:
        return QStringLiteral("📱 应用已隐藏");
    case AppLifecycleState::paused:
        return QStringLiteral("📱 应用进入后台");
    case AppLifecycleState::detached:
        return QStringLiteral("📱 应用即将终止");
    }
    return {};
}

bool MyApp::termsAccepted() const
{
    // A choice that was never stored counts as not accepted.
    return m_platform.preferences().getBool(QLatin1String(TermsAgreementState::kAcceptedKey)).value_or(false);
}

VideoFrameSource *MyApp::createVideoSource(QObject *owner)
{
    // The hook is optional; without one the caller gets null.
    VideoFrameSource *source = m_platform.videoSource ? m_platform.videoSource(owner) : nullptr;
    if (source) // the owner keeps it, not the script that asked
        QQmlEngine::setObjectOwnership(source, QQmlEngine::CppOwnership);
    return source;
}

TermsAgreementState *MyApp::createTermsAgreement()
{
    // Without a known locale the name passed on is empty.
    const QString localeName = m_platform.locale ? m_platform.locale->toString() : QString();
    return new TermsAgreementState(m_platform.preferences(), localeName, m_platform.exitApplication);
}
