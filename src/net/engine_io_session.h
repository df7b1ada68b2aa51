#pragma once

#include "net/engine_io_packet.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <utility>

class EngineTransport;

// One Engine.IO session: the handshake over the first transport that works,
// the server's heartbeat, and the message packets in both directions. A
// transport that fails before the open packet hands over to the next one;
// after the open packet the session is bound to its transport.
class EngineIoSession : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QUrl serverRoot;
        QString path = QStringLiteral("/ws");
        // Sent first, in this order, each value percent-encoded.
        QList<std::pair<QString, QString>> query;
        QStringList transports { QStringLiteral("websocket"), QStringLiteral("polling") };
    };

    explicit EngineIoSession(Options options, QObject *parent = nullptr);
    ~EngineIoSession() override;

    void open();
    void sendMessage(QByteArray text);
    // Ends the session from this side; closed() is not reported.
    void close();

    bool isOpen() const { return m_state == State::Open; }
    QString transportName() const;
    const EngineIo::OpenInfo &openInfo() const { return m_openInfo; }

    // The engine's address: the server root, the path with its trailing slash,
    // the given query and then "EIO=4".
    static QUrl engineUrl(const Options &options);
    // The encoding of encodeURIComponent: all but A-Z a-z 0-9 - _ . ! ~ * ' ( ).
    static QByteArray encodeQueryValue(const QString &value);

signals:
    void opened();
    void messageReceived(const QByteArray &text);
    void binaryReceived(const QByteArray &data);
    // At most once; description is safe to log.
    void closed(EngineIo::CloseReason reason, const QString &description);

private:
    enum class State { Idle, Opening, Open, Closed };

    void startTransport();
    void onPacket(const EngineIo::Packet &packet);
    void onTransportFailed(EngineIo::CloseReason reason, const QString &description);
    void finish(EngineIo::CloseReason reason, const QString &description);
    void dropTransport();

    Options m_options;
    QUrl m_url;
    State m_state = State::Idle;
    qsizetype m_nextTransport = 0;
    EngineTransport *m_transport = nullptr;
    EngineIo::OpenInfo m_openInfo;
    QTimer m_pingTimeout;
};
