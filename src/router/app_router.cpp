/*
 * Turns a location into the stack of pages the window shows, and changes that stack when the
 * session leads elsewhere. An explicit go strips the location to its path and follows redirects; a
 * session change instead compares the new landing path with the previous one. Both end in show,
 * which replaces location and pages together and then signals. redirect and match are static and
 * depend only on their arguments.
 */
#include "router/app_router.h"

#include "providers/session_state.h"
#include "utils/console.h"

#include <QVariantMap>

namespace {
const QString kSplash = QStringLiteral("/");
const QString kLogin = QStringLiteral("/login");
const QString kHome = QStringLiteral("/home");

QString pathOf(const QString &location)
{
    qsizetype end = location.indexOf(QLatin1Char('?'));
    const qsizetype fragment = location.indexOf(QLatin1Char('#'));
    // The earlier mark wins: in "/home/scan#a?b=1" the "#" at 10 comes before the "?" at 12, so
    // the path is "/home/scan".
    if (fragment >= 0 && (end < 0 || fragment < end))
        end = fragment;
    const QString path = end < 0 ? location : location.left(end);
    return path.isEmpty() ? kSplash : path;
}
} // namespace

AppRouter::AppRouter(SessionState &session, QObject *parent)
    : QObject(parent)
    , m_session(session)
{
    connect(&session, &SessionState::changed, this, &AppRouter::onSessionChanged);
    // m_landing is still empty at this point, so landing() cannot return it and derives the path
    // from the session.
    m_landing = landing();
    show(m_landing);
}

QVariantList AppRouter::pageList() const
{
    QVariantList list;
    for (const RoutePage &page : m_pages)
        list.append(QVariantMap { { QStringLiteral("page"), page.page }, { QStringLiteral("path"), page.path },
            { QStringLiteral("groupId"), page.groupId } });
    return list;
}

void AppRouter::go(const QString &location)
{
    QString path = pathOf(location);
    // A redirect leads to a route that needs none, so one more look suffices;
    // the bound guards against a loop all the same.
    for (int hops = 0; hops < 5; ++hops) {
        // Logged out, "/home/scan" becomes "/login" on the first pass; the second finds no
        // redirect and stops.
        const auto target = redirect(path, m_session.isLoading(), m_session.isLoggedIn());
        if (!target || *target == path)
            break;
        path = *target;
    }
    show(path);
}

std::optional<QString> AppRouter::redirect(const QString &path, bool isLoading, bool isLoggedIn)
{
    if (isLoading)
        return std::nullopt;
    // Paths unknown to the router are not redirected for a logged-in user; match answers them with
    // the error page.
    if (isLoggedIn)
        return path == kSplash || path == kLogin ? std::optional(kHome) : std::nullopt;
    return path == kLogin ? std::nullopt : std::optional(kLogin);
}

QList<AppRouter::RoutePage> AppRouter::match(const QString &path)
{
    if (path == kSplash)
        return { { SplashPage, path, {} } };
    if (path == kLogin)
        return { { LoginPage, path, {} } };
    if (path == kHome)
        return { { HomePage, path, {} } };

    const RoutePage home { HomePage, kHome, {} };
    if (path == kHome + QStringLiteral("/scan"))
        return { home, { QrScanPage, path, {} } };
    const QString deviceGroupPrefix = kHome + QStringLiteral("/device-group/");
    if (path.startsWith(deviceGroupPrefix)) {
        const QString groupId = path.mid(deviceGroupPrefix.size());
        // "/home/device-group/7" gives group "7"; an empty id or one with a further segment, as in
        // "7/x", falls through to the error page.
        if (!groupId.isEmpty() && !groupId.contains(QLatin1Char('/')))
            return { home, { DeviceGroupPage, path, groupId } };
    }
    return { { PathErrorPage, path, {} } };
}

void AppRouter::onSessionChanged()
{
    // Compared with the last landing, not with the current location: a user on "/home/scan" still
    // has the landing "/home" and stays there.
    const QString target = landing();
    if (target == m_landing)
        return;
    m_landing = target;
    show(target);
}

QString AppRouter::landing() const
{
    // The session also loads while a logged-in device works on its groups
    // (leaving one): that keeps the user where they are, so the page that
    // asked sees its outcome.
    if (m_session.isLoading() && m_session.isLoggedIn() && !m_landing.isEmpty())
        return m_landing;
    return redirect(kSplash, m_session.isLoading(), m_session.isLoggedIn()).value_or(kSplash);
}

void AppRouter::show(const QString &path)
{
    m_location = path;
    m_pages = match(path);
    // match returns at least one page for every path, so the list has a last element.
    if (m_pages.constLast().page == QrScanPage)
        Console::line(QStringLiteral("Build scanning page"));
    emit pagesReplaced();
}
