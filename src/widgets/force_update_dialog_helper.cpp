/*
 * Opens the update dialog and suspends until it has been destroyed. The coroutine's frame owns the
 * state, so the pointer given to QML stays valid until finished() resumes it.
 */
#include "widgets/force_update_dialog_helper.h"

#include "router/root_navigator.h"
#include "widgets/force_update_dialog_state.h"

#include <QCoroSignal>

QCoro::Task<> ForceUpdateDialogHelper::show(RootNavigator &navigator, std::function<void()> retryCallback,
    VersionCheckResult result, const AppVersionService &versions)
{
    // The state outlives its dialog, whose bindings read it until it has gone.
    ForceUpdateDialogState state(std::move(result), std::move(retryCallback), versions);
    QObject *dialog = navigator.openPopup(QStringLiteral("widgets/ForceUpdateDialog.qml"),
        { { QStringLiteral("updateState"), QVariant::fromValue(&state) } });
    if (!dialog)
        co_return;
    // Connected before the wait, since finished() comes from the dialog's destruction.
    state.attachDialog(dialog);
    co_await qCoro(&state, &ForceUpdateDialogState::finished);
}
