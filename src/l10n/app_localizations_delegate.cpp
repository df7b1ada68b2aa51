/*
 * Keeps the list of locales that have a text table and builds the table for a given locale. The
 * two sides do not read each other: isSupported() goes by the list, lookupAppLocalizations() by
 * its own language tests, so a new table needs an entry in both.
 */
#include "l10n/app_localizations_delegate.h"

#include <algorithm>

const QList<AppLocale> &AppLocalizationsDelegate::supportedLocales()
{
    static const QList<AppLocale> locales = { AppLocale("de"), AppLocale("en"), AppLocale("es"), AppLocale("fr"),
        AppLocale("ja"), AppLocale("zh"), AppLocale("zh", {}, "CN"), AppLocale("zh", "Hant") };
    return locales;
}

bool AppLocalizationsDelegate::isSupported(const AppLocale &locale)
{
    return std::ranges::any_of(supportedLocales(),
        [&locale](const AppLocale &supported) { return supported.languageCode() == locale.languageCode(); });
}

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const AppLocale &locale, QString *error)
{
    const QString &language = locale.languageCode();
    if (language == u"zh") {
        // Script comes before country: zh_Hant_CN would get the mainland table if these two tests
        // were swapped.
        if (locale.scriptCode() == u"Hant")
            return std::make_unique<AppLocalizationsZhHant>();
        if (locale.countryCode() == u"CN")
            return std::make_unique<AppLocalizationsZhCn>();
        return std::make_unique<AppLocalizationsZh>();
    }
    if (language == u"de")
        return std::make_unique<AppLocalizationsDe>();
    if (language == u"en")
        return std::make_unique<AppLocalizationsEn>();
    if (language == u"es")
        return std::make_unique<AppLocalizationsEs>();
    if (language == u"fr")
        return std::make_unique<AppLocalizationsFr>();
    if (language == u"ja")
        return std::make_unique<AppLocalizationsJa>();

    // *error is written on this path alone; after a success it still holds whatever the caller had
    // in it.
    if (error) {
        *error = QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"") + locale.toString()
            + QStringLiteral("\". This is likely an issue with the tool that generated the text tables; please "
                             "report it together with the configuration that was used.");
    }
    return nullptr;
}
