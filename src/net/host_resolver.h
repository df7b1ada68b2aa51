#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

#include <QCoroTask>

#include <chrono>

struct HostLookup
{
    enum class Outcome { Resolved, Failed, TimedOut };

    Outcome outcome = Outcome::Failed;
    QList<QHostAddress> addresses;

    // The checks take only the first address, and only when it is a real one.
    bool firstAddressUsable() const { return !addresses.isEmpty() && !addresses.first().isNull(); }
};

// Name resolution with a time-out. The connection manager's network and
// server checks go through it, so tests can answer without any lookup.
class HostResolver
{
public:
    virtual ~HostResolver() = default;
    // The time-out is used as given; callers scale it.
    virtual QCoro::Task<HostLookup> lookup(const QString &host, std::chrono::milliseconds timeout) = 0;
};

// The system's resolver (QHostInfo), any address family.
class SystemHostResolver : public HostResolver
{
public:
    QCoro::Task<HostLookup> lookup(const QString &host, std::chrono::milliseconds timeout) override;
};
