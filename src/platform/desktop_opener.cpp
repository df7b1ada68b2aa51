#include "platform/desktop_opener.h"

#include "config/delay_scale.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryFile>

#include <QCoroProcess>

#include <optional>
#include <utility>

namespace {
// The longest part of the opener's own message that is kept for the notice.
constexpr qsizetype kMessageLimit = 300;

// The last line the opener wrote to its standard error, as its reason.
QString lastLine(const QByteArray &output)
{
    const QList<QByteArray> lines = output.trimmed().split('\n');
    return QString::fromLocal8Bit(lines.last().trimmed()).left(kMessageLimit);
}

// The opener on the PATH with the arguments that come before the address.
std::optional<std::pair<QString, QStringList>> findOpener()
{
    if (QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open")); !xdgOpen.isEmpty())
        return std::pair { xdgOpen, QStringList() };
    if (QString gio = QStandardPaths::findExecutable(QStringLiteral("gio")); !gio.isEmpty())
        return std::pair { gio, QStringList { QStringLiteral("open") } };
    return std::nullopt;
}
} // namespace

QCoro::Task<QString> DesktopOpener::open(QUrl url)
{
    const auto opener = findOpener();
    if (!opener)
        co_return QStringLiteral("no opener (xdg-open or gio) is installed");
    if (!url.isValid() || (url.isLocalFile() && !QFileInfo(url.toLocalFile()).isAbsolute()))
        co_return QStringLiteral("invalid address: ") + url.toString();
    // An absolute path or a URL with its scheme: never taken for an option.
    const QString address = url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded);
    const QString name = QFileInfo(opener->first).fileName();

    // Its complaints go to a file, not a pipe: an opener that goes on to
    // the application it started hands that application its standard error,
    // and a pipe closed with this program (or at this call's end) would end
    // that application at its next warning.
    QTemporaryFile complaints;
    if (!complaints.open())
        co_return name + QStringLiteral(": ") + complaints.errorString();
    // Owned by the application, so that an opener still waiting on the
    // application it started is ended with this program at the latest; what
    // it started goes on.
    QPointer<QProcess> process = new QProcess(QCoreApplication::instance());
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(complaints.fileName());
    process->start(opener->first, opener->second + QStringList { address });
    if (!co_await qCoro(process.get()).waitForStarted()) {
        const QString failure = process ? process->errorString() : QString();
        if (process)
            process->deleteLater();
        co_return name + QStringLiteral(": ") + failure;
    }
    co_await qCoro(process.get()).waitForFinished(DelayScale::scaled(kAnswerWait));
    if (!process)
        co_return name + QStringLiteral(": ended with the application");
    if (process->state() != QProcess::NotRunning) {
        // Still running: it went on to the application, and goes once it ends.
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        co_return QString();
    }
    process->deleteLater();
    if (process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0)
        co_return QString();
    const QString reason = lastLine(complaints.readAll());
    if (!reason.isEmpty())
        co_return reason;
    co_return process->exitStatus() == QProcess::NormalExit
        ? name + QStringLiteral(": exit status ") + QString::number(process->exitCode())
        : name + QStringLiteral(": crashed");
}
