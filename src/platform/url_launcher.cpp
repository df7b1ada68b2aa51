/*
 * Tells whether the desktop has a handler for an address and passes addresses on to it.
 * canLaunch() knows four schemes by itself and asks xdg-mime about others; launchExternal() does
 * not consult it. Its result rests on the text from DesktopOpener, where an empty one means the
 * address was taken.
 */
#include "platform/url_launcher.h"

#include "platform/desktop_opener.h"
#include "utils/console.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <QCoroProcess>

UrlLauncher &UrlLauncher::instance()
{
    static DesktopUrlLauncher launcher;
    return launcher;
}

QCoro::Task<bool> DesktopUrlLauncher::canLaunch(QUrl url)
{
    if (!url.isValid() || url.scheme().isEmpty())
        co_return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto")
        || scheme == QLatin1String("file"))
        co_return true;

    // A scheme is a name, checked before it reaches the command line.
    static const QRegularExpression schemePattern(QStringLiteral("^[a-z][a-z0-9+.-]*$"));
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    // Without xdg-mime there is nobody to ask, so the scheme counts as having no handler.
    if (xdgMime.isEmpty() || !schemePattern.match(scheme).hasMatch())
        co_return false;

    QProcess process;
    process.start(
        xdgMime, { QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/") + scheme });
    co_await qCoro(process).waitForFinished(std::chrono::seconds(3));
    // A normal exit is not enough: empty output names no handler.
    co_return process.exitStatus() == QProcess::NormalExit &&process.exitCode() == 0
        && !process.readAllStandardOutput().trimmed().isEmpty();
}

QCoro::Task<bool> DesktopUrlLauncher::launchExternal(QUrl url)
{
    const QString refusal = co_await DesktopOpener::open(url);
    if (!refusal.isEmpty())
        Console::line(QStringLiteral("打开链接失败: ") + refusal);
    co_return refusal.isEmpty();
}
