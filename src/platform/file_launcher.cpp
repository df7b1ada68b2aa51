/*
 * Both requests first check that the path exists, then hand the file over and return the answer as
 * text. Opening goes straight to DesktopOpener, while revealing tries the file manager over D-Bus
 * and turns to DesktopOpener only when that call fails.
 */
#include "platform/file_launcher.h"

#include "platform/desktop_opener.h"
#include "utils/console.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFileInfo>
#include <QUrl>

#include <QCoroSignal>

namespace {
constexpr int kFileManagerWaitMs = 3000;

QString missingFile(const QString &path)
{
    // Only the last part of the path enters the message: "/home/a/b.txt" gives "file not found:
    // b.txt".
    return QStringLiteral("file not found: ") + QFileInfo(path).fileName();
}
} // namespace

FileLauncher &FileLauncher::instance()
{
    static DesktopFileLauncher launcher;
    return launcher;
}

QCoro::Task<QString> DesktopFileLauncher::openFile(QString path)
{
    if (path.isEmpty() || !QFileInfo::exists(path))
        co_return missingFile(path);
    // Made absolute first, because DesktopOpener::open refuses a local address whose path is
    // relative.
    co_return co_await DesktopOpener::open(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
}

QCoro::Task<QString> DesktopFileLauncher::revealFile(QString path)
{
    if (path.isEmpty() || !QFileInfo::exists(path))
        co_return missingFile(path);
    const QFileInfo file(path);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
            QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1"),
            QStringLiteral("ShowItems"));
        call << QStringList { QUrl::fromLocalFile(file.absoluteFilePath()).toString(QUrl::FullyEncoded) } << QString();
        // The wait is bounded: no reply within kFileManagerWaitMs arrives as an error, just as a
        // missing service does, and leads to the folder below.
        QDBusPendingCallWatcher answer(bus.asyncCall(call, kFileManagerWaitMs));
        co_await qCoro(&answer, &QDBusPendingCallWatcher::finished);
        if (!answer.isError())
            co_return QString();
        Console::line(QStringLiteral("文件管理器未响应, 改为打开所在文件夹: ") + answer.error().message());
    }
    co_return co_await DesktopOpener::open(QUrl::fromLocalFile(file.absolutePath()));
}
