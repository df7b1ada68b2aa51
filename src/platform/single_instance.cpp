#include "platform/single_instance.h"

#include "utils/console.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace {
constexpr int kConnectMs = 1000;
constexpr int kAnswerMs = 5000;
const QByteArray kAccepted = QByteArrayLiteral("ok\n");
const QByteArray kRefused = QByteArrayLiteral("refused\n");
} // namespace

SingleInstance::SingleInstance(QString serverName, QObject *parent)
    : QObject(parent)
    , m_serverName(std::move(serverName))
{ }

SingleInstance::~SingleInstance() = default;

QString SingleInstance::serverNameFor(const QString &appDataDir)
{
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        runtime = QDir::tempPath();
    const QByteArray key = QCryptographicHash::hash(QDir::cleanPath(appDataDir).toUtf8(), QCryptographicHash::Sha1);
    return QDir(runtime).filePath(QStringLiteral("palimo-") + QString::fromLatin1(key.toHex().left(16)));
}

SingleInstance::Role SingleInstance::claimOrForward(const LaunchRequest &request)
{
    // Two launches at the same moment: the lock lets one of them decide first,
    // so neither removes the socket that the other has just opened.
    QLockFile lock(m_serverName + QStringLiteral(".lock"));
    lock.setStaleLockTime(10000);
    if (!lock.tryLock(kAnswerMs))
        Console::line(QStringLiteral("⚠️ 无法锁定单实例: ") + lock.fileName());

    QLocalSocket probe;
    probe.connectToServer(m_serverName);
    if (probe.waitForConnected(kConnectMs)) {
        probe.abort();
        return forward(request);
    }

    // Nobody answers: what is left there belongs to an instance that is gone.
    QLocalServer::removeServer(m_serverName);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_serverName)) {
        Console::line(QStringLiteral("⚠️ 单实例监听失败: ") + m_server->errorString());
        return Role::Primary;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    return Role::Primary;
}

SingleInstance::Role SingleInstance::forward(const LaunchRequest &request) const
{
    QLocalSocket socket;
    socket.connectToServer(m_serverName);
    if (!socket.waitForConnected(kConnectMs))
        return Role::Failed;
    socket.write(request.encode() + '\n');
    if (!socket.waitForBytesWritten(kAnswerMs))
        return Role::Failed;
    QByteArray answer;
    while (!answer.contains('\n') && socket.waitForReadyRead(kAnswerMs))
        answer += socket.readAll();
    socket.disconnectFromServer();
    return answer == kAccepted ? Role::Forwarded : Role::Failed;
}

void SingleInstance::acceptConnections()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        // The socket buffers no more than one message: past the bound the
        // sender waits, and the connection closes once it has been answered.
        socket->setReadBufferSize(kMessageLimit + 1);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { takeMessage(socket); });
    }
}

void SingleInstance::takeMessage(QLocalSocket *socket)
{
    if (socket->property("answered").toBool())
        return;
    std::optional<LaunchRequest> request;
    if (socket->canReadLine())
        request = LaunchRequest::decode(socket->readLine(kMessageLimit + 1).trimmed());
    else if (socket->bytesAvailable() <= kMessageLimit)
        return; // the rest of the line is on its way
    socket->setProperty("answered", true);
    socket->write(request ? kAccepted : kRefused);
    socket->disconnectFromServer();
    if (request)
        emit requestReceived(*request);
    else
        Console::line(QStringLiteral("⚠️ 拒绝了无法解析或过大的启动请求"));
}
