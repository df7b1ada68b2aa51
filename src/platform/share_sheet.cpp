/*
 * Holds the one request that the sheet shows and keeps the caller of share() waiting for as long
 * as the sheet is open. share() checks the request, stores it and waits for closed(); close()
 * empties the state and emits that signal, which ends the wait. The other invokable methods work
 * on the stored request and do nothing once it is gone.
 */
#include "platform/share_sheet.h"

#include "l10n/generated/app_localizations.h"
#include "platform/file_launcher.h"
#include "utils/lifetime_guard.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJSEngine>
#include <QQmlEngine>

#include <QCoroSignal>

ShareSheet &ShareSheet::instance()
{
    return DesktopShareSheet::desktopInstance();
}

DesktopShareSheet::DesktopShareSheet(FileLauncher &files, QObject *parent)
    : QObject(parent)
    , m_files(files)
{ }

DesktopShareSheet &DesktopShareSheet::desktopInstance()
{
    static DesktopShareSheet sheet(FileLauncher::instance());
    return sheet;
}

DesktopShareSheet *DesktopShareSheet::create(QQmlEngine *, QJSEngine *engine)
{
    DesktopShareSheet *sheet = &desktopInstance();
    // The instance is a function-local static, so the QML engine must not take ownership and
    // delete it.
    engine->setObjectOwnership(sheet, QJSEngine::CppOwnership);
    return sheet;
}

QStringList DesktopShareSheet::fileNames() const
{
    QStringList names;
    for (const QString &path : m_request.files)
        names.append(QFileInfo(path).fileName());
    return names;
}

QCoro::Task<std::optional<FailureText>> DesktopShareSheet::share(ShareRequest request)
{
    for (const QString &path : std::as_const(request.files)) {
        if (!QFileInfo(path).isFile())
            co_return FailureText(QStringLiteral("文件不存在"), &AppLocalizations::fileNotExists)
                .withDetail(FailureText::asIs(QFileInfo(path).fileName()));
    }
    if (request.files.isEmpty() && request.text.isEmpty())
        co_return FailureText(QStringLiteral("没有可分享的内容"), &AppLocalizations::noContentToShare);
    // A sheet still open gives way to the new one.
    close();
    m_request = std::move(request);
    m_open = true;
    emit requestChanged();
    // The signal comes from close(), called by the dialog or by a newer share(), so a request that
    // was replaced also ends without a failure.
    co_await qCoro(this, &DesktopShareSheet::closed);
    co_return std::nullopt;
}

void DesktopShareSheet::copyToClipboard()
{
    if (!m_open)
        return;
    QStringList paths;
    for (const QString &path : std::as_const(m_request.files))
        paths.append(QFileInfo(path).absoluteFilePath());
    // A text wins over the files; without one the absolute paths go out, one per line.
    const QString text = m_request.text.isEmpty() ? paths.join(QLatin1Char('\n')) : m_request.text;
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

void DesktopShareSheet::openFolder()
{
    if (m_open && !m_request.files.isEmpty())
        showInFileManager(m_request.files.first());
}

QCoro::Task<> DesktopShareSheet::showInFileManager(QString path)
{
    const LifetimeGuard self(this);
    const QString refusal = co_await m_files.revealFile(path);
    if (self && !refusal.isEmpty())
        emit folderNotOpened();
}

void DesktopShareSheet::close()
{
    if (!m_open)
        return;
    // The state is cleared before the signals, so a slot finds the sheet already closed and its
    // own close() returns at once.
    m_open = false;
    m_request = {};
    emit requestChanged();
    emit closed();
}
