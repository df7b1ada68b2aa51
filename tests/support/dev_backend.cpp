/*
 * Runs server.js as a child process and talks to it over HTTP. start() has to succeed first: it
 * reads the port from the child's standard output into m_port, from which the URLs of all control
 * calls are built. Scripting, resetting, listing requests and releasing streams go through get()
 * or post() into one helper. A failed control call is only warned about, and its caller goes on
 * with whatever JSON came back.
 */
#include "support/dev_backend.h"

#include "config/delay_scale.h"
#include "net/http_client.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QTest>
#include <QUrlQuery>
#include <QtDebug>

#include <cmath>

DevBackend::DevBackend(QStringList extraArguments)
    : m_extraArguments(std::move(extraArguments))
{ }

DevBackend::~DevBackend()
{
    stop();
}

bool DevBackend::start()
{
    m_process.setProgram(QStringLiteral(PALIMO_NODE));
    // Port 0 lets the system pick a free one, so backends of parallel tests do not collide; the
    // server then has to print which it got.
    m_process.setArguments(QStringList { QStringLiteral(PALIMO_DEV_BACKEND_DIR "/server.js"), QStringLiteral("--port"),
                               QStringLiteral("0"), QStringLiteral("--data"), m_dataDir.path() }
        + m_extraArguments);
    // Standard error stays apart so that it cannot break up the PORT= line, and is still there to
    // be quoted in the warning below.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setReadChannel(QProcess::StandardOutput);
    m_process.start();
    if (!m_process.waitForStarted(10000)) {
        qWarning("dev-backend did not start: %s", qPrintable(m_process.errorString()));
        return false;
    }
    const QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        // Takes every complete line already buffered and skips those before the port, before the
        // state is checked: output of a process that has just ended still counts.
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            if (line.startsWith("PORT=")) {
                // "PORT=8123" gives 8123. Text that is no number gives 0, which counts as a failed
                // start.
                m_port = quint16(line.mid(5).toUInt());
                return m_port != 0;
            }
        }
        if (m_process.state() != QProcess::Running)
            break;
        m_process.waitForReadyRead(200);
    }
    qWarning("dev-backend gave no port: %s", m_process.readAllStandardError().constData());
    return false;
}

void DevBackend::stop()
{
    // The destructor calls this again after an explicit stop(), and also when start() never ran.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

QUrl DevBackend::serverRoot() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
}

QUrl DevBackend::apiBase() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/api").arg(m_port));
}

std::chrono::milliseconds DevBackend::testRequestLimit()
{
    // With a factor of 0.1 this returns 100000 ms, which the client's scaling brings back to
    // 10000.
    return std::chrono::milliseconds(std::llround(10000 / DelayScale::factor()));
}

namespace {
QJsonValue controlCall(const QUrl &root, const QByteArray &method, const QString &controlPath, const QJsonValue &body)
{
    HttpRequest request;
    request.method = method;
    QUrl url = root;
    // The query is split off because setPath would encode the '?' as part of the path.
    // "/requests?path=x" becomes the path "/__control/requests" and the query "path=x". Without a
    // '?' the index is -1, and left(-1) returns the whole string.
    const qsizetype queryAt = controlPath.indexOf(QLatin1Char('?'));
    url.setPath(QStringLiteral("/__control") + controlPath.left(queryAt));
    if (queryAt >= 0)
        url.setQuery(controlPath.mid(queryAt + 1));
    request.url = url;
    request.timeout = DevBackend::testRequestLimit();
    if (method == "POST") {
        request.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
        request.body = body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                      : QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    }
    // The temporary client lives until the end of this full expression, so it outlasts the wait
    // for its answer.
    const HttpResponse response = QCoro::waitFor(HttpClient().send(std::move(request)));
    if (!response.ok())
        qWarning("dev-backend control %s failed: %s", qPrintable(controlPath), qPrintable(response.errorText));
    if (response.json.isArray())
        return response.json.array();
    return response.json.object();
}
} // namespace

QJsonValue DevBackend::get(const QString &controlPath) const
{
    return controlCall(serverRoot(), "GET", controlPath, {});
}

QJsonValue DevBackend::post(const QString &controlPath, const QJsonValue &body) const
{
    return controlCall(serverRoot(), "POST", controlPath, body);
}

void DevBackend::script(const QJsonObject &script) const
{
    post(QStringLiteral("/script"), script);
}

void DevBackend::reset() const
{
    post(QStringLiteral("/reset"));
}

QStringList DevBackend::socketEventNames(const QStringList &only) const
{
    QStringList names;
    // An answer that is no array, as after a failed call, turns into an empty list here.
    for (const QJsonValue &entry : get(QStringLiteral("/socket/events")).toArray()) {
        const QString name = entry.toObject().value(QLatin1String("event")).toString();
        if (only.isEmpty() || only.contains(name))
            names.append(name);
    }
    return names;
}

int DevBackend::handshakeCount() const
{
    return int(get(QStringLiteral("/socket/handshakes")).toArray().size());
}

bool DevBackend::releaseHeldStreamsUntil(const std::function<bool()> &done, const QString &streamPath) const
{
    qsizetype released = 0;
    return QTest::qWaitFor(
        [&] {
            // Releases only while more requests are recorded than streams were let go. With one
            // request recorded and one stream released, 1 > 1 is false, and nothing is posted
            // until a second request arrives. An empty streamPath releases nothing and only waits
            // for done.
            if (!streamPath.isEmpty() && requests(streamPath).size() > released)
                released += post(QStringLiteral("/streams/release"))[QStringLiteral("released")].toInt();
            return done();
        },
        30000);
}

QJsonArray DevBackend::requests(const QString &path) const
{
    if (path.isEmpty())
        return get(QStringLiteral("/requests")).toArray();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("path"), path);
    return get(QStringLiteral("/requests?") + query.toString(QUrl::FullyEncoded)).toArray();
}
