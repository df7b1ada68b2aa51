/*
 * Turns Qt's callback-based host lookup into a coroutine that resumes on the result or the
 * time-out, whichever comes first.
 */
#include "net/host_resolver.h"

#include <QHostInfo>
#include <QObject>

#include <QCoroSignal>

namespace {
class LookupWaiter : public QObject
{
    Q_OBJECT

signals:
    void finished(const QHostInfo &info);
};
} // namespace

QCoro::Task<HostLookup> SystemHostResolver::lookup(const QString &host, std::chrono::milliseconds timeout)
{
    // Lives in the coroutine frame and is the lookup's context object, so a result arriving after
    // the frame is gone is not delivered.
    LookupWaiter waiter;
    const int id
        = QHostInfo::lookupHost(host, &waiter, [&waiter](const QHostInfo &info) { emit waiter.finished(info); });
    const std::optional<QHostInfo> info = co_await qCoro(&waiter, &LookupWaiter::finished, timeout);
    HostLookup result;
    if (!info) {
        // No value means the time-out won.
        QHostInfo::abortHostLookup(id);
        result.outcome = HostLookup::Outcome::TimedOut;
        co_return result;
    }
    result.outcome = info->error() == QHostInfo::NoError ? HostLookup::Outcome::Resolved : HostLookup::Outcome::Failed;
    result.addresses = info->addresses();
    co_return result;
}

#include "host_resolver.moc"
