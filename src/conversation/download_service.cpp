/*
 * Takes each URL from a request through the queue, a running attempt and the cache commit, and
 * reports every step as a signal. An Entry per URL holds the state; enqueue puts the URL in
 * m_queue, and processQueue starts attempts while m_running leaves a slot. A pipeline's end goes
 * to onFinished, which hands the part file to commit or the error to attemptFailed; the latter
 * waits for a retry or gives up. Every way out of Running must give back its slot in m_running,
 * which stopAttempt or a successful commit does, and processQueue must follow to use it. A
 * periodic check ends attempts that have gone quiet.
 */
#include "conversation/download_service.h"

#include "config/app_settings.h"
#include "config/delay_scale.h"
#include "conversation/download_pipeline.h"
#include "conversation/file_url.h"
#include "storage/local_storage_service.h"
#include "storage/preferences_store.h"
#include "storage/stored_credentials.h"
#include "utils/app_lifetime.h"
#include "utils/console.h"
#include "utils/lifetime_guard.h"

#include <QCoroSignal>

#include <algorithm>

namespace {
using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr milliseconds kRetryDelay = 5s;
constexpr milliseconds kRestartDelay = 2s;
constexpr milliseconds kCheckInterval = 30s;
constexpr milliseconds kConnectTimeout = 60s;
constexpr milliseconds kMinute = 60s;
constexpr qint64 kRestartMinutes = 2;
constexpr qint64 kFailMinutes = 5;
constexpr qint64 kWatchdogMinutes = 10;

bool fetchable(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}
} // namespace

DownloadService::DownloadService(std::function<QUrl()> serverRoot, TokenSource token, FileCache &cache, QObject *parent)
    : QObject(parent)
    , m_serverRoot(std::move(serverRoot))
    , m_token(std::move(token))
    , m_cache(cache)
{
    // The timer is only set up here. enqueue and scheduleQueue start it when there is work, and
    // runChecks stops it once every entry is Idle.
    m_checks.setInterval(DelayScale::scaled(kCheckInterval));
    connect(&m_checks, &QTimer::timeout, this, &DownloadService::runChecks);
}

DownloadService::~DownloadService()
{
    // Releases the pipelines and abandons their part files without emitting anything, since
    // stopAttempt leaves announcements to its callers.
    for (const std::shared_ptr<Entry> &each : std::as_const(m_entries))
        stopAttempt(*each);
}

DownloadService &DownloadService::instance()
{
    // Built on the first call. The server root and the token are passed as functions and asked
    // again for each attempt, so a changed setting or login applies from the next attempt on.
    static DownloadService *service
        = AppLifetime::adopt(new DownloadService([] { return AppSettings::instance().serverRoot(); },
            [] { return StoredCredentials(PreferencesStore::instance()).authToken(); },
            LocalStorageService::instance().fileCache()));
    return *service;
}

bool DownloadService::shouldRetry(const TransferError &error, int retryCount)
{
    if (retryCount >= kMaxRetries)
        return false;
    // Storage errors and unusable addresses would fail the same way again, so they end at once.
    // Among HTTP answers a 404 is final while a 503 is tried again.
    switch (error.kind()) {
    case TransferError::Kind::Timeout:
    case TransferError::Kind::Network:
    case TransferError::Kind::WrongBody:
        return true;
    case TransferError::Kind::HttpStatus:
        return error.httpStatus() == 500 || error.httpStatus() == 502 || error.httpStatus() == 503;
    case TransferError::Kind::Storage:
    case TransferError::Kind::Cancelled:
    case TransferError::Kind::UnsupportedAddress:
    case TransferError::Kind::Stuck:
        return false;
    }
    return false;
}

DownloadService::Entry *DownloadService::find(const QString &url) const
{
    const auto it = m_entries.constFind(url);
    return it == m_entries.constEnd() ? nullptr : it->get();
}

// Finds or creates the URL's entry and merges in what the caller knows: an empty name, a missing
// size or a negative one leaves the earlier value. Entries sit behind shared pointers, so a
// reference stays valid when the hash grows, though not when the entry is removed.
DownloadService::Entry &DownloadService::entry(
    const QString &url, const QString &fileName, std::optional<qint64> fileSize)
{
    std::shared_ptr<Entry> &slot = m_entries[url];
    if (!slot) {
        slot = std::make_shared<Entry>();
        slot->url = url;
    }
    if (!fileName.isEmpty())
        slot->fileName = fileName;
    if (fileSize && *fileSize >= 0)
        slot->fileSize = fileSize;
    return *slot;
}

DownloadService::State DownloadService::state(const QString &url) const
{
    // An unknown URL counts as Idle, and so does a stored one, because commit removes its entry.
    const Entry *found = find(url);
    return found ? found->state : State::Idle;
}

int DownloadService::retryCount(const QString &url) const
{
    const Entry *found = find(url);
    return found ? found->retries : 0;
}

std::optional<QDateTime> DownloadService::lastFailureTime(const QString &url) const
{
    const Entry *found = find(url);
    return found ? found->failureTime : std::nullopt;
}

QString DownloadService::lastError(const QString &url) const
{
    const Entry *found = find(url);
    return found ? found->lastError : QString();
}

std::optional<DownloadService::Progress> DownloadService::progress(const QString &url) const
{
    const Entry *found = find(url);
    return found && found->state == State::Running ? found->progress : std::nullopt;
}

std::optional<std::chrono::milliseconds> DownloadService::attemptAge(const QString &url) const
{
    const Entry *found = find(url);
    if (!found || found->state != State::Running)
        return std::nullopt;
    // Counted from the start of the attempt, including the time its part file takes to be
    // committed.
    return std::chrono::milliseconds(found->sinceStart.elapsed());
}

void DownloadService::setState(Entry &entry, State state)
{
    entry.state = state;
    emit stateChanged(entry.url);
}

// Does not touch the retry count: after a final failure with 3 retries used, a new request gets
// one attempt and no automatic retry. retryByUser sets the count back first.
void DownloadService::request(const QString &url, const QString &fileName, std::optional<qint64> fileSize)
{
    Entry &wanted = entry(url, fileName, fileSize);
    if (wanted.state == State::Idle)
        enqueue(wanted, false);
}

void DownloadService::retryByUser(const QString &url, const QString &fileName, std::optional<qint64> fileSize)
{
    Entry &wanted = entry(url, fileName, fileSize);
    wanted.retries = 0;
    wanted.lastError.clear();
    if (wanted.state == State::Idle)
        enqueue(wanted, false);
}

// The state is set to Idle without a signal, so listeners see only the new Queued state and a
// coroutine waiting in finished() keeps waiting for the new attempt. The URL must leave the queue
// first, or enqueue would list it twice.
void DownloadService::restart(const QString &url, const QString &fileName, std::optional<qint64> fileSize)
{
    Entry &wanted = entry(url, fileName, fileSize);
    stopAttempt(wanted);
    wanted.pending.reset();
    m_queue.removeAll(url);
    wanted.retries = 0;
    wanted.lastError.clear();
    wanted.failureTime.reset();
    wanted.state = State::Idle;
    enqueue(wanted, false);
}

// The entry stays, Idle, with its retry count and last error. Cancelling an Idle or unknown URL
// does nothing and emits nothing.
void DownloadService::cancel(const QString &url)
{
    Entry *found = find(url);
    if (!found || found->state == State::Idle)
        return;
    stopAttempt(*found);
    found->pending.reset();
    if (m_queue.removeAll(url) > 0)
        emit queueChanged();
    setState(*found, State::Idle);
    emit cancelled(url);
    processQueue();
}

void DownloadService::resetAll()
{
    // The URLs are copied first because the signals go out after the map is cleared; a listener
    // that asks for the state then gets Idle, and waiters in finished() wake up.
    const QStringList urls = m_entries.keys();
    for (const std::shared_ptr<Entry> &each : std::as_const(m_entries))
        stopAttempt(*each);
    m_entries.clear();
    m_queue.clear();
    m_running = 0;
    m_checks.stop();
    for (const QString &url : urls)
        emit stateChanged(url);
    emit queueChanged();
}

QCoro::Task<std::optional<QString>> DownloadService::finished(QString url)
{
    const LifetimeGuard self(this);
    // stateChanged fires for every URL, so each wake-up checks this one again. The service may be
    // destroyed during the wait, hence the guard before any member is used. A pending retry still
    // counts as active, so the wait spans all attempts.
    while (self && isActive(url))
        co_await qCoro(this, &DownloadService::stateChanged);
    if (!self)
        co_return std::nullopt;
    co_return co_await m_cache.getFileFromCache(url);
}

// The URL must not be in the queue already. Retries and restarts go to the front, ahead of
// downloads that have not had a turn; new requests go to the end.
void DownloadService::enqueue(Entry &entry, bool first)
{
    if (first)
        m_queue.prepend(entry.url);
    else
        m_queue.append(entry.url);
    // Must come before processQueue, which skips any URL whose entry is not Queued.
    setState(entry, State::Queued);
    if (!m_checks.isActive())
        m_checks.start();
    emit queueChanged();
    processQueue();
}

void DownloadService::processQueue()
{
    bool taken = false;
    // Both conditions are read afresh each round because startAttempt can fail at once and call
    // this method again through attemptFailed, changing the count and the queue.
    while (m_running < kMaxRunning && !m_queue.isEmpty()) {
        Entry *next = find(m_queue.takeFirst());
        taken = true;
        if (next && next->state == State::Queued)
            startAttempt(*next);
    }
    if (taken)
        emit queueChanged();
}

void DownloadService::startAttempt(Entry &entry)
{
    // Slot and Running state are taken before the checks below, so that an early failure passes
    // through attemptFailed and stopAttempt gives back exactly what was taken.
    ++m_running;
    // Starting and stopping both raise the number: an attempt started as 1 becomes 2 when stopped,
    // and the next one runs as 3. Callbacks that remember 1 no longer match.
    const quint64 generation = ++entry.generation;
    entry.state = State::Running;
    entry.progress.reset();
    entry.sinceBytes.start();
    entry.sinceStart.start();
    emit stateChanged(entry.url);

    const QUrl url(entry.url);
    if (!fetchable(url)) {
        attemptFailed(entry, TransferError::unsupportedAddress());
        return;
    }
    entry.reservation = m_cache.reserveDownload(entry.fileName);
    if (!entry.reservation) {
        attemptFailed(entry, TransferError::storage());
        return;
    }
    DownloadPipeline::Request request { url, {}, entry.reservation->partPath, entry.fileName, entry.fileSize };
    // The token goes only to the configured server's own origin; a file hosted elsewhere is
    // fetched without it.
    if (FileUrl::sameOrigin(url, m_serverRoot())) {
        if (const std::optional<QString> token = m_token())
            request.authorization = StoredCredentials::bearer(*token);
    }
    auto *pipeline = new DownloadPipeline(std::move(request), this);
    entry.pipeline = pipeline;
    const QString key = entry.url;
    // Looks the entry up by URL on every signal instead of keeping a reference, which would dangle
    // once the entry is removed.
    const auto current = [this, key, generation]() -> Entry * {
        Entry *found = find(key);
        return found && found->generation == generation && found->state == State::Running ? found : nullptr;
    };
    connect(pipeline, &DownloadPipeline::progressed, this,
        [this, current](qint64 received, qint64 total, const TransferSample &sample) {
            if (Entry *found = current()) {
                found->progress = Progress { received, total, sample };
                emit progressed(found->url, *found->progress);
            }
        });
    connect(pipeline, &DownloadPipeline::finished, this,
        [this, current](const std::optional<TransferError> &error, qint64 received) {
            if (Entry *found = current())
                onFinished(*found, error, received);
        });
    pipeline->start();
}

void DownloadService::onFinished(Entry &entry, const std::optional<TransferError> &error, qint64 received)
{
    if (error) {
        attemptFailed(entry, *error);
        return;
    }
    // The part is whole and closed; only its rename is left.
    std::exchange(entry.pipeline, nullptr)->release();
    // Restarts the idle clock for the commit, during which there is no pipeline to ask. The entry
    // stays Running and keeps its slot until the commit ends.
    entry.sinceBytes.start();
    // Moved out of the entry, so that a stopAttempt during the commit cannot abandon the part file
    // being renamed.
    CacheReservation reservation = *std::exchange(entry.reservation, std::nullopt);
    commit(entry.url, entry.generation, std::move(reservation), received);
}

// The URL and reservation are taken by value because they must outlive the suspension, while the
// entry may be gone when it resumes. The entry is therefore looked up again afterwards.
QCoro::Task<> DownloadService::commit(QString url, quint64 generation, CacheReservation reservation, qint64 size)
{
    const LifetimeGuard self(this);
    const QString fileName = find(url) ? find(url)->fileName : QString();
    const std::optional<QString> path = co_await m_cache.commitDownload(url, std::move(reservation), fileName, size);
    if (!self)
        co_return;
    Entry *found = find(url);
    // Cancelled or reset meanwhile: the file is stored all the same, nothing else changes.
    if (!found || found->generation != generation || found->state != State::Running)
        co_return;
    if (!path) {
        attemptFailed(*found, TransferError::storage());
        co_return;
    }
    --m_running;
    // Removed before the signals, so listeners already see the URL as Idle and the retry history
    // is gone.
    m_entries.remove(url);
    emit stateChanged(url);
    emit stored(url, *path);
    processQueue();
}

// Can be called in any state: the slot is given back only if the entry was Running, so a second
// call does not count twice. It emits nothing and does not start the next download; callers do
// both.
void DownloadService::stopAttempt(Entry &entry)
{
    ++entry.generation;
    if (DownloadPipeline *pipeline = std::exchange(entry.pipeline, nullptr)) {
        // Disconnected before release, so nothing the old pipeline still sends reaches this
        // service.
        disconnect(pipeline, nullptr, this, nullptr);
        pipeline->release();
    }
    if (entry.reservation)
        FileCache::abandonDownload(*std::exchange(entry.reservation, std::nullopt));
    entry.progress.reset();
    if (entry.state == State::Running) {
        m_running = qMax(0, m_running - 1);
        entry.state = State::Idle;
    }
}

// With a passing error, retries 0, 1 and 2 each lead to another attempt and 3 is final, so a
// download gets at most four attempts in a row. Restarts by runChecks draw on the same count.
void DownloadService::attemptFailed(Entry &entry, const TransferError &error)
{
    stopAttempt(entry);
    entry.lastError = error.text();
    const int used = entry.retries;
    if (shouldRetry(error, used)) {
        entry.retries = used + 1;
        entry.failureTime = QDateTime::currentDateTime();
        setState(entry, State::RetryPending);
        scheduleQueue(entry, kRetryDelay);
        emit retryScheduled(entry.url, used + 1, error);
    } else {
        failFinally(entry, error, entry.lastError);
    }
    processQueue();
}

void DownloadService::failFinally(Entry &entry, const TransferError &error, const QString &reason)
{
    const QString url = entry.url;
    setState(entry, State::Idle);
    emit failed(url, error, reason);
}

void DownloadService::scheduleQueue(Entry &entry, milliseconds delay)
{
    // The entry owns the timer: replacing it, resetting it or removing the entry calls off the
    // wait.
    entry.pending = std::make_unique<QTimer>();
    entry.pending->setSingleShot(true);
    const QString key = entry.url;
    connect(entry.pending.get(), &QTimer::timeout, this, [this, key] {
        Entry *found = find(key);
        if (!found || found->state != State::RetryPending)
            return;
        // The timer is still emitting its timeout here, so it is handed to the event loop for
        // deletion instead of being destroyed on the spot.
        found->pending.release()->deleteLater();
        enqueue(*found, true);
    });
    entry.pending->start(DelayScale::scaled(delay));
    if (!m_checks.isActive())
        m_checks.start();
}

void DownloadService::runChecks()
{
    const qint64 minute = DelayScale::scaled(kMinute).count();
    const qint64 connectTimeout = DelayScale::scaled(kConnectTimeout).count();
    QStringList dropped;
    QStringList silentConnects;
    QStringList restarts;
    QStringList stuck;
    // URLs are only collected in this loop, because acting on them changes m_entries and emits
    // signals whose listeners may change it too.
    for (const std::shared_ptr<Entry> &each : std::as_const(m_entries)) {
        if (each->state != State::Running)
            continue;
        // Ages count from the last bytes received, so a download that keeps
        // receiving is never taken for a stuck one.
        const qint64 idle = each->pipeline ? each->pipeline->idleMs() : each->sinceBytes.elapsed();
        const qint64 received = each->pipeline ? each->pipeline->received() : 0;
        // Whole minutes, rounded down: 299 s gives 4 and can still restart, 300 s gives 5 and
        // fails. qMax avoids a division by zero if scaling shrinks the minute to nothing.
        const qint64 minutes = idle / qMax<qint64>(1, minute);
        // The order decides, longest silence first. With unscaled times, an attempt without a byte
        // for 75 s is a connect time-out; at 130 s it restarts if retries are left and fails if 3
        // are used.
        if (minutes >= kWatchdogMinutes)
            dropped.append(each->url);
        else if (each->pipeline && received == 0 && idle >= connectTimeout && minutes < kRestartMinutes)
            silentConnects.append(each->url);
        else if (minutes >= kFailMinutes || (minutes >= kRestartMinutes && each->retries >= kMaxRetries))
            stuck.append(each->url);
        else if (minutes >= kRestartMinutes)
            restarts.append(each->url);
    }
    for (const QString &url : std::as_const(dropped)) {
        if (Entry *found = find(url)) {
            const QString fileName = found->fileName;
            stopAttempt(*found);
            m_entries.remove(url);
            emit stateChanged(url);
            emit timedOut(url, fileName);
        }
    }
    for (const QString &url : std::as_const(silentConnects)) {
        // Checked again because listeners of the signals sent above may have cancelled or
        // restarted this URL.
        if (Entry *found = find(url); found && found->state == State::Running)
            attemptFailed(*found, TransferError::timeout());
    }
    for (const QString &url : std::as_const(stuck)) {
        if (Entry *found = find(url)) {
            stopAttempt(*found);
            const std::shared_ptr<Entry> keep = m_entries.take(url);
            emit stateChanged(url);
            emit failed(url, TransferError::stuck(), TransferError::stuck().text());
        }
    }
    if (!stuck.isEmpty())
        emit stuckCleaned(int(stuck.size()));
    for (const QString &url : std::as_const(restarts)) {
        if (Entry *found = find(url); found && found->state == State::Running) {
            Console::line(QStringLiteral("下载无进展，重新开始: ") + found->fileName);
            stopAttempt(*found);
            ++found->retries;
            setState(*found, State::RetryPending);
            scheduleQueue(*found, kRestartDelay);
        }
    }
    // Dropped and stuck downloads gave back their slots without starting a successor, so the queue
    // is served here.
    processQueue();
    const bool anyActive = std::any_of(m_entries.cbegin(), m_entries.cend(),
        [](const std::shared_ptr<Entry> &each) { return each->state != State::Idle; });
    if (!anyActive)
        m_checks.stop();
}
