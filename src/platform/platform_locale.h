#pragma once

#include "l10n/app_locale.h"

#include <QString>

#include <optional>

// The locale that the user's session names, in the codes the platform gives.
// QLocale fills in a likely script on its own ("zh_CN" reads as zh_Hans_CN);
// these functions keep to what the platform actually says, so zh_CN stays
// zh_CN and still matches the mainland table exactly.
class PlatformLocale
{
public:
    PlatformLocale() = delete;

    // The session's locale; none when it names no language (the "C" locale).
    static std::optional<AppLocale> current();

    // Reads a locale name in the POSIX form ("zh_CN.UTF-8", "sr_RS@latin")
    // or as a BCP 47 tag ("zh-Hant-TW"). "C", "POSIX" and text that does not
    // start with a language code give none.
    static std::optional<AppLocale> parse(const QString &name);
};
