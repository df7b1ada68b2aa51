#pragma once

#include "l10n/app_locale.h"
#include "l10n/generated/app_localizations.h"

#include <QList>

#include <memory>

// Which text tables exist, and which one a locale gets.
class AppLocalizationsDelegate
{
public:
    AppLocalizationsDelegate() = delete;

    // The locales that have a table, in the order the application root matches
    // the platform's locale against them: de, en, es, fr, ja, zh, zh_CN, zh_Hant.
    static const QList<AppLocale> &supportedLocales();

    // True when a table exists for the locale's language; script and country are not looked at.
    static bool isSupported(const AppLocale &locale);
};

// A new table for the locale. Chinese with the script "Hant" is traditional
// whatever the country; Chinese from "CN" is the mainland table; otherwise the
// language alone decides, so "zh_TW" gets plain Chinese and "en_GB" English.
// A language without a table gives nullptr, with the reason in *error.
std::unique_ptr<AppLocalizations> lookupAppLocalizations(const AppLocale &locale, QString *error = nullptr);
