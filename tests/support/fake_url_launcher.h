#pragma once

#include "platform/url_launcher.h"

#include <QSet>
#include <QStringList>

// A launcher that opens nothing: it knows a set of schemes it can take and
// records every address it was asked to open.
class FakeUrlLauncher final : public UrlLauncher
{
public:
    QSet<QString> launchableSchemes { QStringLiteral("http"), QStringLiteral("https") };
    bool launchSucceeds = true;
    QStringList launched;

    QCoro::Task<bool> canLaunch(QUrl url) override { co_return launchableSchemes.contains(url.scheme().toLower()); }
    QCoro::Task<bool> launchExternal(QUrl url) override
    {
        launched.append(url.toString(QUrl::FullyEncoded));
        co_return launchSucceeds;
    }
};
