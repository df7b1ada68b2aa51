#pragma once

#include "l10n/app_locale.h"

#include <QList>

#include <optional>

// Which of the supported locales the application shows for the platform's
// locale. Every step of the decision is written to the console.
class LanguageChoice
{
public:
    LanguageChoice() = delete;

    // An exact match first; then Chinese by script and region (traditional for
    // TW, HK, MO or Hant, else simplified); then the language alone; English
    // when nothing fits or the platform names no locale.
    static AppLocale choose(const std::optional<AppLocale> &platform, const QList<AppLocale> &supported);
};
