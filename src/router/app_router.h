#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

class SessionState;

// The application's routes and where the session sends the user: the splash
// page while the session loads, the login page without a session, the home
// window with one. The window's navigator shows pages(); it is replaced only
// when the route changes, so a notification of the session that leads where
// the user already is (an online flag, a renamed device) keeps every page
// opened above it.
class AppRouter : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The router belongs to the application root")
    Q_PROPERTY(QString location READ location NOTIFY pagesReplaced)
    Q_PROPERTY(QVariantList pages READ pageList NOTIFY pagesReplaced)

public:
    enum Page { SplashPage, LoginPage, HomePage, DeviceGroupPage, QrScanPage, PathErrorPage };
    Q_ENUM(Page)

    // One page of the navigator: a child route's page lies above its parent's.
    struct RoutePage
    {
        Page page;
        QString path;
        QString groupId; // of the device-group page
    };

    explicit AppRouter(SessionState &session, QObject *parent = nullptr);

    const QString &location() const { return m_location; }
    const QList<RoutePage> &pages() const { return m_pages; }
    QVariantList pageList() const;

    // Shows the route of a location ("/home/scan", "/home/device-group/7?x=1"),
    // after the redirect.
    Q_INVOKABLE void go(const QString &location);

    // Where a path is sent for this session; none when it may be shown.
    static std::optional<QString> redirect(const QString &path, bool isLoading, bool isLoggedIn);
    // The pages of a path; the error page for a path that no route holds.
    static QList<RoutePage> match(const QString &path);

signals:
    void pagesReplaced();

private:
    void onSessionChanged();
    // Where the session leads a router that starts afresh at "/".
    QString landing() const;
    void show(const QString &path);

    SessionState &m_session;
    QString m_landing;
    QString m_location;
    QList<RoutePage> m_pages;
};
