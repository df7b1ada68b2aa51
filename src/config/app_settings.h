#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// The application's settings, read once from settings.json in the config
// directory and never written by the application. Every key is optional:
//   serverRoot         backend root address ("http://127.0.0.1:8900")
//   probeHosts         four names or IPv4 addresses for the network check
//   connectionProbeHosts  three names or addresses for the socket connection's own network check
//   websiteUrl, privacyPolicyUrl, termsOfUseUrl   the maker's pages
//   developmentInstance  the name of one of several instances on one machine
//                      (written by scripts/run NAME; absent in an installation),
//                      which gives each of them a device identity of its own
class AppSettings
{
public:
    AppSettings();

    static AppSettings fromFile(const QString &path);
    static const AppSettings &instance();

    const QUrl &serverRoot() const { return m_serverRoot; }
    // The REST API lies below the server root.
    QUrl apiBase() const;
    const QStringList &probeHosts() const { return m_probeHosts; }
    const QStringList &connectionProbeHosts() const { return m_connectionProbeHosts; }
    const QUrl &websiteUrl() const { return m_websiteUrl; }
    const QUrl &privacyPolicyUrl() const { return m_privacyPolicyUrl; }
    const QUrl &termsOfUseUrl() const { return m_termsOfUseUrl; }
    // Empty in a normal installation.
    const QString &developmentInstance() const { return m_developmentInstance; }

    void setServerRoot(const QUrl &root);
    void setProbeHosts(const QStringList &hosts) { m_probeHosts = hosts; }
    void setConnectionProbeHosts(const QStringList &hosts) { m_connectionProbeHosts = hosts; }

    static QUrl defaultServerRoot();

private:
    QUrl m_serverRoot;
    QStringList m_probeHosts;
    QStringList m_connectionProbeHosts;
    QUrl m_websiteUrl;
    QUrl m_privacyPolicyUrl;
    QUrl m_termsOfUseUrl;
    QString m_developmentInstance;
};
