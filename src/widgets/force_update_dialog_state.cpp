/*
 * Keeps the update dialog's state in three flags, shown, opening and showing an error, and raises
 * changed() when an action alters them. Buttons and the back action lead to close() or to
 * runUpdate(), which waits for the update page and then closes, stays or shows the error. Closing
 * is final, as no path sets the shown flag again; finished() comes later, from the dialog's
 * destruction.
 */
#include "widgets/force_update_dialog_state.h"

#include "utils/lifetime_guard.h"

#include <QKeySequence>
#include <QtDebug>

ForceUpdateDialogState::ForceUpdateDialogState(
    VersionCheckResult result, std::function<void()> retryCallback, const AppVersionService &versions, QObject *parent)
    : QObject(parent)
    , m_result(std::move(result))
    , m_retryCallback(std::move(retryCallback))
    , m_versions(versions)
{ }

void ForceUpdateDialogState::attachDialog(QObject *dialog)
{
    // The dialog is being torn down: nothing of it may be told any more.
    connect(dialog, &QObject::destroyed, this, [this] {
        m_shown = false;
        emit finished();
    });
}

void ForceUpdateDialogState::later()
{
    if (!forced())
        close();
}

void ForceUpdateDialogState::retry()
{
    if (!m_shown)
        return;
    // Closing first clears the shown flag, so a second tap cannot run the callback twice.
    close();
    if (m_retryCallback)
        m_retryCallback();
}

void ForceUpdateDialogState::updateNow()
{
    if (m_shown && !m_opening)
        runUpdate();
}

QVariantList ForceUpdateDialogState::backKeys()
{
    QVariantList keys;
    for (const QKeySequence::StandardKey key : { QKeySequence::Cancel, QKeySequence::Back }) {
        for (const QKeySequence &binding : QKeySequence::keyBindings(key))
            keys.append(binding.toString(QKeySequence::PortableText));
    }
    return keys;
}

void ForceUpdateDialogState::back()
{
    // The error dialog lies on top and takes the back action first, even when the update is
    // forced.
    if (m_showingError)
        dismissError();
    else if (!forced() && !m_opening)
        close();
}

void ForceUpdateDialogState::dismissError()
{
    if (!m_showingError)
        return;
    m_showingError = false;
    emit changed();
}

void ForceUpdateDialogState::retryUpdate()
{
    dismissError();
    updateNow();
}

QCoro::Task<> ForceUpdateDialogState::runUpdate()
{
    // Set before the wait, so updateNow() ignores further taps while the page is being opened.
    m_opening = true;
    emit changed();

    const LifetimeGuard self(this);
    const bool opened = co_await m_versions.openUpdatePage(m_result.downloadLink, m_result.storeConfig);
    // The guard must be tested first, as the flag belongs to the object. A dialog closed during
    // the wait stays as close() left it.
    if (!self || !self->m_shown)
        co_return;

    m_opening = false;
    if (opened && forced()) {
        qDebug().noquote() << QStringLiteral("✅ [VERSION] 已打开应用商店，强制升级对话框保持显示");
        emit changed();
    } else if (opened) {
        close();
    } else {
        m_showingError = true;
        emit changed();
    }
}

void ForceUpdateDialogState::close()
{
    if (!m_shown)
        return;
    m_shown = false;
    m_opening = false;
    m_showingError = false;
    emit changed();
    emit closed();
}
