#pragma once

#include "realtime/websocket_manager.h"
#include "utils/broadcast_stream.h"
#include "utils/clock.h"

#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <optional>

// The state behind the connection chip: what it shows for the connection's
// state, and the manual actions of its tap and debug menu. Device-status
// refreshes are throttled: 30 s apart, a 1 s busy window, and a budget of 12
// for the chip's life.
class ConnectionStatusState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color NOTIFY stateChanged)
    Q_PROPERTY(QString label READ label NOTIFY stateChanged)
    Q_PROPERTY(bool pulsing READ pulsing NOTIFY stateChanged)
    Q_PROPERTY(qreal restingScale READ restingScale NOTIFY stateChanged)

public:
    static constexpr int kMaxDeviceStatusRefreshes = 12;

    // The application's connection and clock.
    explicit ConnectionStatusState(QObject *parent = nullptr);
    ConnectionStatusState(WebSocketManager &manager, Clock clock, QObject *parent = nullptr);

    ConnectionState connectionState() const { return m_connectionState; }
    QColor color() const;
    QString label() const;
    // Connecting and reconnecting pulse the dot between 0.8 and 1.0 of its size.
    bool pulsing() const;
    // The dot's size while it does not pulse.
    qreal restingScale() const;
    // The dot's size at a position of the pulse (0 to 1).
    static qreal pulseScale(qreal position);

    bool isRefreshingDeviceStatus() const { return m_isRefreshingDeviceStatus; }
    int deviceStatusRefreshCount() const { return m_deviceStatusRefreshCount; }

    // The chip's tap and the debug menu's rows; the network diagnostic has no
    // page to open.
    Q_INVOKABLE void tap() { refreshConnection(); }
    Q_INVOKABLE void startForceReconnect() { forceReconnect(); }
    Q_INVOKABLE void forceRefreshDeviceStatus();
    Q_INVOKABLE void forceSyncMessages();
    Q_INVOKABLE void openNetworkDiagnostics() { }
    Q_INVOKABLE void startConnectionTest() { performConnectionTest(); }

    QCoro::Task<> refreshConnection();
    // Runs to its end also when the chip goes during it: the manual
    // disconnect must not be left without its reconnect.
    QCoro::Task<> forceReconnect();
    // The connection test's result lines; connectionTestFinished carries them too.
    QCoro::Task<QStringList> performConnectionTest();
    // Like forceRefreshDeviceStatus, but the refresh sent does not become the
    // recorded time of the last one.
    void manualRefreshDeviceStatus();

signals:
    void stateChanged();
    void connectionTestStarted();
    void connectionTestFinished(const QStringList &lines);

private:
    void setConnectionState(ConnectionState state);
    QString timestamp() const;

    WebSocketManager &m_manager;
    Clock m_clock;
    ConnectionState m_connectionState = ConnectionState::disconnected;
    std::optional<QDateTime> m_lastDeviceStatusRefresh;
    bool m_isRefreshingDeviceStatus = false;
    int m_deviceStatusRefreshCount = 0;
    QTimer m_followUpTimer;
    QTimer m_busyTimer;
    BroadcastStream<ConnectionState>::Subscription m_stateSubscription;
};
