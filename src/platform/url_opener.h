#pragma once

#include "utils/url_utils.h"

#include <QString>
#include <QUrl>

#include <QCoroTask>

class UrlLauncher;

// Opens a link the way a person expects on a desktop: a link of a well-known
// service (UrlUtils' table) first tries that service's application, by its
// deep link and then its start screen; everything else, and every failure,
// goes to the default browser. Each attempt is logged.
class UrlOpener
{
public:
    UrlOpener() = delete;

    // True when something took the link.
    static QCoro::Task<bool> openUrl(QString text, UrlLauncher &launcher);
    // Through the desktop's launcher.
    static QCoro::Task<bool> openUrl(QString text);

    static QCoro::Task<bool> _launchAppLink(QUrl url, AppLinkInfo app, UrlLauncher &launcher);
};
