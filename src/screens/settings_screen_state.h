#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

class NoticeCenter;
class SessionState;
class UrlLauncher;

// What the settings page shows besides fixed texts: this device's rows from
// the session, with their fallbacks, and the opening of the maker's pages.
class SettingsScreenState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(SessionState *session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(NoticeCenter *notices READ notices WRITE setNotices NOTIFY noticesChanged)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY deviceChanged)
    Q_PROPERTY(QString deviceType READ deviceType NOTIFY deviceChanged)
    Q_PROPERTY(QString shortDeviceId READ shortDeviceId NOTIFY deviceChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)

public:
    struct Links
    {
        QUrl website;
        QUrl privacyPolicy;
        QUrl termsOfUse;
    };

    // The application's launcher and the addresses of its settings.
    explicit SettingsScreenState(QObject *parent = nullptr);
    SettingsScreenState(UrlLauncher &launcher, Links links, QObject *parent = nullptr);

    SessionState *session() const { return m_session; }
    void setSession(SessionState *session);
    NoticeCenter *notices() const { return m_notices; }
    void setNotices(NoticeCenter *notices);

    QString deviceName() const;
    QString deviceType() const;
    QString shortDeviceId() const;
    // The version the page names, whatever the installed package reports.
    static QString versionText() { return QStringLiteral("1.0.0"); }

    Q_INVOKABLE void launchWebsite();
    Q_INVOKABLE void launchPrivacyPolicy();
    Q_INVOKABLE void launchTermsOfUse();

    // Finishes when the launcher has answered; the three actions above start
    // it. An address that nothing opened is told with the row's notice.
    enum class Link { website, privacyPolicy, termsOfUse };
    QCoro::Task<> launch(Link link);

signals:
    void sessionChanged();
    void noticesChanged();
    void deviceChanged();

private:
    QVariantMap deviceInfo() const;

    UrlLauncher &m_launcher;
    Links m_links;
    QPointer<SessionState> m_session;
    QPointer<NoticeCenter> m_notices;
};
