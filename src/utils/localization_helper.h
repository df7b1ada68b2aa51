#pragma once

#include "l10n/app_locale.h"
#include "l10n/l10n.h"

#include <QString>

// The words of the transfer-progress line. The remaining-time units are fixed
// strings chosen by whether the window shows a Chinese table (simplified units
// for every Chinese table), not entries of the text tables. Every operation
// reads the application's current table unless given one.
class LocalizationHelper
{
public:
    LocalizationHelper() = delete;

    static bool isChineseLocale(const AppLocale &locale = L10n::instance().locale());
    static QString hoursMinutesRemaining(int hours, int minutes, const AppLocale &locale = L10n::instance().locale());
    static QString minutesRemaining(int minutes, const AppLocale &locale = L10n::instance().locale());
    static QString secondsRemaining(int seconds, const AppLocale &locale = L10n::instance().locale());
    static QString downloading(const AppLocalizations &texts = *L10n::instance().texts());
    static QString uploading(const AppLocalizations &texts = *L10n::instance().texts());
};
