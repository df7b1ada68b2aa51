#pragma once

#include "platform/launch_request.h"

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One running instance per user and data directory. The first launch listens
// on a local socket; a later launch hands its request (files, links, or
// nothing, which brings the window forward) to it and ends.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    enum class Role {
        Primary, // this process is the instance and now listens
        Forwarded, // the running instance took the request
        Failed, // an instance runs but did not take the request
    };

    explicit SingleInstance(QString serverName, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Below the user's runtime directory, one per application data directory.
    static QString serverNameFor(const QString &appDataDir);

    // Hands the request to the running instance, or becomes the instance.
    // Blocking, with short limits: it runs before the event loop.
    Role claimOrForward(const LaunchRequest &request);

    // A message is one line of at most this many bytes (with at most
    // LaunchRequest's counts of files and links); anything more is refused.
    static constexpr qint64 kMessageLimit = 1 << 20;

signals:
    // A later launch's request has reached this instance.
    void requestReceived(const LaunchRequest &request);

private:
    Role forward(const LaunchRequest &request) const;
    void acceptConnections();
    // Answers a connection's first line, or refuses it once past the bound.
    void takeMessage(QLocalSocket *socket);

    QString m_serverName;
    QLocalServer *m_server = nullptr;
};
