#pragma once

#include "net/host_resolver.h"

#include <QCoroTimer>

// Answers every name with 127.0.0.1 while the network is up and fails it
// otherwise, after an optional delay; nothing is looked up for real.
class FakeResolver : public HostResolver
{
public:
    bool networkUp = true;
    std::chrono::milliseconds delay { 0 };
    int lookups = 0;
    QStringList hosts;
    // Names that fail even while the network is up.
    QStringList unknownHosts;

    QCoro::Task<HostLookup> lookup(const QString &host, std::chrono::milliseconds timeout) override
    {
        Q_UNUSED(timeout)
        ++lookups;
        hosts.append(host);
        const bool up = networkUp && !unknownHosts.contains(host);
        if (delay.count() > 0)
            co_await QCoro::sleepFor(delay);
        HostLookup result;
        result.outcome = up ? HostLookup::Outcome::Resolved : HostLookup::Outcome::Failed;
        if (up)
            result.addresses = { QHostAddress(QHostAddress::LocalHost) };
        co_return result;
    }
};
