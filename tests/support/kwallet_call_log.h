#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// The calls made on kwalletd5's own interface on the bus at `busAddress`, as
// the bus's monitor (dbus-monitor) sees them pass: what a client asked of it.
class KWalletCallLog
{
public:
    // The programs it needs that this machine lacks (scripts/setup installs them).
    static QStringList missingPrograms();

    explicit KWalletCallLog(QByteArray busAddress);
    ~KWalletCallLog();
    KWalletCallLog(const KWalletCallLog &) = delete;
    KWalletCallLog &operator=(const KWalletCallLog &) = delete;

    // Starts the monitor and waits until it sees calls to kwalletd5, which runs.
    bool start();
    // The methods the connection named `sender` has called on kwalletd5's
    // interface, in order, each call made before this one among them; empty,
    // with a warning, when the monitor could not be followed that far.
    QStringList callsFrom(const QString &sender);

private:
    bool catchUp(int wait);

    struct Call
    {
        QString sender;
        QString interface;
        QString member;
    };

    QByteArray m_busAddress;
    QProcess m_monitor;
    QList<Call> m_calls;
    int m_marks = 0;
};
