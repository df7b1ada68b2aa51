/*
 * Supplies the settings page with texts about this device and opens its three web pages. The
 * device texts are computed from the session's device info on each read, so deviceChanged, sent on
 * a change of session, session data or language, is what makes the page read them again. The link
 * actions share launch, which logs a failure and shows the notice that belongs to the link.
 */
#include "screens/settings_screen_state.h"

#include "config/app_settings.h"
#include "config/debug_config.h"
#include "l10n/l10n.h"
#include "platform/url_launcher.h"
#include "providers/session_state.h"
#include "utils/lifetime_guard.h"
#include "widgets/notice_center.h"

namespace {
// The value of a key as text; empty when the key is missing or null.
QString textOf(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    return value.isValid() && !value.isNull() ? value.toString() : QString();
}
} // namespace

// The addresses are read from the settings once, here; a later change there does not reach this
// object.
SettingsScreenState::SettingsScreenState(QObject *parent)
    : SettingsScreenState(UrlLauncher::instance(),
        Links { AppSettings::instance().websiteUrl(), AppSettings::instance().privacyPolicyUrl(),
            AppSettings::instance().termsOfUseUrl() },
        parent)
{ }

SettingsScreenState::SettingsScreenState(UrlLauncher &launcher, Links links, QObject *parent)
    : QObject(parent)
    , m_launcher(launcher)
    , m_links(std::move(links))
{
    // The fallback texts are localized, so a change of language changes the device rows too.
    connect(&L10n::instance(), &L10n::textsChanged, this, &SettingsScreenState::deviceChanged);
}

void SettingsScreenState::setSession(SessionState *session)
{
    if (m_session == session)
        return;
    // Drops the connection to the former session, which would otherwise keep triggering updates
    // for data no longer shown.
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
    m_session = session;
    if (m_session)
        connect(m_session, &SessionState::changed, this, &SettingsScreenState::deviceChanged);
    emit sessionChanged();
    emit deviceChanged();
}

void SettingsScreenState::setNotices(NoticeCenter *notices)
{
    if (m_notices == notices)
        return;
    m_notices = notices;
    emit noticesChanged();
}

QVariantMap SettingsScreenState::deviceInfo() const
{
    return m_session ? m_session->deviceInfo() : QVariantMap();
}

QString SettingsScreenState::deviceName() const
{
    const QString name = textOf(deviceInfo(), QStringLiteral("name"));
    return name.isEmpty() ? L10n::instance().texts()->unknownDevice() : name;
}

// Only the platform has a fallback here; a missing model goes to the text as an empty string.
QString SettingsScreenState::deviceType() const
{
    const QVariantMap info = deviceInfo();
    const QString platform = textOf(info, QStringLiteral("platform"));
    AppLocalizations *texts = L10n::instance().texts();
    return texts->devicePlatform(
        platform.isEmpty() ? texts->unknown() : platform, textOf(info, QStringLiteral("model")));
}

QString SettingsScreenState::shortDeviceId() const
{
    const QString id = textOf(deviceInfo(), QStringLiteral("deviceId"));
    // An id of "a1b2c3d4e5f6" is shown as "a1b2c3d4"; one shorter than eight characters is shown
    // whole.
    return id.isEmpty() ? L10n::instance().texts()->unknown() : id.left(8);
}

void SettingsScreenState::launchWebsite()
{
    launch(Link::website);
}

void SettingsScreenState::launchPrivacyPolicy()
{
    launch(Link::privacyPolicy);
}

void SettingsScreenState::launchTermsOfUse()
{
    launch(Link::termsOfUse);
}

QCoro::Task<> SettingsScreenState::launch(Link link)
{
    const LifetimeGuard self(this);
    const QUrl url = link == Link::website ? m_links.website
        : link == Link::privacyPolicy      ? m_links.privacyPolicy
                                           : m_links.termsOfUse;
    QString failure;
    // An empty address is invalid and one without a scheme is relative; both skip the launcher and
    // go straight to the log and the notice.
    if (!url.isValid() || url.isRelative()) {
        failure = QStringLiteral("Invalid argument(s): No host specified in URI ") + url.toString();
    } else {
        // Either answer leads to the same handing over: the desktop's browser
        // is both the external application and the default handling.
        UrlLauncher &launcher = m_launcher;
        co_await launcher.canLaunch(url);
        if (!self)
            co_return;
        // Reached only while the object lives. After this wait a success ends quietly, and so does
        // a failure whose page is gone.
        const bool opened = co_await launcher.launchExternal(url);
        if (!self || opened)
            co_return;
        failure = QStringLiteral("no application opened ") + url.toString();
    }
    // Indexed by the value of Link, so the order must follow the enum: termsOfUse is 2 and takes
    // the third text. A new link needs an entry here and a branch in both choices of this method.
    static const char *const prefixes[]
        = { "Could not launch website: ", "Could not launch privacy policy: ", "Could not launch terms of use: " };
    DebugConfig::debugPrint(QLatin1String(prefixes[int(link)]) + failure);
    // The notice center may be unset or have been destroyed during the waits; the log line has
    // been written by then in either case.
    if (!m_notices)
        co_return;
    const AppLocalizations *texts = L10n::instance().texts();
    m_notices->showError(link == Link::website ? texts->cannotOpenLink()
            : link == Link::privacyPolicy      ? texts->cannotOpenPrivacyPolicy()
                                               : texts->cannotOpenTermsOfUse());
}
