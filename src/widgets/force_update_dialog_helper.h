#pragma once

#include "api/app_version_service.h"

#include <QCoroTask>

#include <functional>

class RootNavigator;

// Shows the update dialog on the window's navigator.
class ForceUpdateDialogHelper
{
public:
    ForceUpdateDialogHelper() = delete;

    // Completes when the dialog has closed and gone, at once when the
    // navigator cannot show it. The dialog's "retry" closes it and then runs retryCallback.
    static QCoro::Task<> show(RootNavigator &navigator, std::function<void()> retryCallback, VersionCheckResult result,
        const AppVersionService &versions = AppVersionService::instance());
};
