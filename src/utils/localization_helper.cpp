/*
 * Puts together the remaining-time texts from numbers and fixed units, and takes the transfer
 * words from the given text table. Numbers go in as they come, with no padding and no carry from
 * minutes to hours.
 */
#include "utils/localization_helper.h"

bool LocalizationHelper::isChineseLocale(const AppLocale &locale)
{
    // Only the language code counts, whatever else the locale holds.
    return locale.languageCode() == u"zh";
}

QString LocalizationHelper::hoursMinutesRemaining(int hours, int minutes, const AppLocale &locale)
{
    if (isChineseLocale(locale))
        return QString::number(hours) + QStringLiteral("小时") + QString::number(minutes) + QStringLiteral("分钟");
    // 1 and 5 give "1h 5m"; the Chinese form has no space.
    return QString::number(hours) + QStringLiteral("h ") + QString::number(minutes) + QStringLiteral("m");
}

QString LocalizationHelper::minutesRemaining(int minutes, const AppLocale &locale)
{
    return QString::number(minutes) + (isChineseLocale(locale) ? QStringLiteral("分钟") : QStringLiteral("m"));
}

QString LocalizationHelper::secondsRemaining(int seconds, const AppLocale &locale)
{
    return QString::number(seconds) + (isChineseLocale(locale) ? QStringLiteral("秒") : QStringLiteral("s"));
}

QString LocalizationHelper::downloading(const AppLocalizations &texts)
{
    return texts.downloading();
}

QString LocalizationHelper::uploading(const AppLocalizations &texts)
{
    return texts.uploading();
}
