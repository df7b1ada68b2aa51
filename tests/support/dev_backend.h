#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>
#include <functional>

// The local backend, started on a free 127.0.0.1 port with a fresh data folder,
// and its control API. Calls block in a local event loop until answered.
class DevBackend
{
public:
    explicit DevBackend(QStringList extraArguments = {});
    ~DevBackend();
    DevBackend(const DevBackend &) = delete;
    DevBackend &operator=(const DevBackend &) = delete;

    // Starts the server and waits for its port; false (with a warning) on failure.
    bool start();
    void stop();

    quint16 port() const { return m_port; }
    QUrl serverRoot() const;
    QUrl apiBase() const;
    QString dataDir() const { return m_dataDir.path(); }

    // The limit of a request the test makes on its own behalf (the control API,
    // registering a device): 10 s of real time. The HTTP client scales every
    // limit by the test's delay factor, so this one is given unscaled.
    static std::chrono::milliseconds testRequestLimit();

    // Control API, below "/__control".
    QJsonValue get(const QString &controlPath) const;
    QJsonValue post(const QString &controlPath, const QJsonValue &body = QJsonObject()) const;

    // A scripted reply: {"method"?, "path", "status", "body" | "rawBody", "headers", "delayMs", "hang",
    // "trickleMs" (the body one byte at a time), "times"}, or {"path", "stream": {"chunkBytes", "intervalMs",
    // "held"}}: a 200 whose body never ends; its recorded request then carries "streamedBytes" and, once the
    // client closed it, "streamClosedAt". A held stream sends its first bytes only, and the rest after
    // post("/streams/release").
    // post("/holds", {"method"?, "path", "times"?}) holds the matching requests, bodies unread, before they
    // are scripted or handled, until post("/holds/release", {"path"?}) (which answers "released": how many). A
    // request whose client leaves before its body has been read is never handled; its record carries "abandoned".
    void script(const QJsonObject &script) const;
    // Waits until done (false when 30 s passed first), letting each held endless
    // body at streamPath come once its request has arrived. Qt's network
    // thread gets a GET's read bound only after the request has started there;
    // these control calls go through that thread behind it, so a body let go
    // after its request arrived meets the bound (the README tells why).
    bool releaseHeldStreamsUntil(const std::function<bool()> &done, const QString &streamPath) const;
    void reset() const;
    // Recorded requests (optionally of one path): method, path, rawQuery, headers, body.
    QJsonArray requests(const QString &path = {}) const;
    // Names of the events clients sent on Socket.IO, in order; only those named in `only` when given.
    QStringList socketEventNames(const QStringList &only = {}) const;
    int handshakeCount() const;

private:
    QStringList m_extraArguments;
    QTemporaryDir m_dataDir;
    QProcess m_process;
    quint16 m_port = 0;
};
