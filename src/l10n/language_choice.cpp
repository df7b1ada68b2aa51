/*
 * Picks one supported locale by trying ever looser matches, returning at the first that fits. The
 * result is a copy of an entry in the supported list, except for the English fallback, which is
 * built here whether or not the list holds it. The order of the list matters, since each search
 * takes the first entry that fits.
 */
#include "l10n/language_choice.h"

#include "utils/console.h"

#include <QStringList>

namespace {
QString codeText(const QString &code)
{
    return code.isEmpty() ? QStringLiteral("null") : code;
}

QString listText(const QList<AppLocale> &locales)
{
    QStringList names;
    for (const AppLocale &locale : locales)
        names.append(locale.toString());
    return QLatin1Char('[') + names.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// The result points into `locales`, so it is valid only while that list lives unchanged; choose()
// copies the entry before returning.
template<typename Predicate> const AppLocale *firstWhere(const QList<AppLocale> &locales, Predicate predicate)
{
    for (const AppLocale &locale : locales) {
        if (predicate(locale))
            return &locale;
    }
    return nullptr;
}

AppLocale english()
{
    Console::line(QStringLiteral("🌍 使用默认英语"));
    return AppLocale(QStringLiteral("en"));
}
} // namespace

AppLocale LanguageChoice::choose(const std::optional<AppLocale> &platform, const QList<AppLocale> &supported)
{
    if (!platform)
        return english();

    Console::line(QStringLiteral("🌍 系统检测到的locale: ") + platform->toString());
    Console::line(QStringLiteral("🌍 系统语言代码: ") + codeText(platform->languageCode()));
    Console::line(QStringLiteral("🌍 系统地区代码: ") + codeText(platform->countryCode()));
    Console::line(QStringLiteral("🌍 系统脚本代码: ") + codeText(platform->scriptCode()));
    Console::line(QStringLiteral("🌍 支持的语言列表: ") + listText(supported));

    if (const AppLocale *exact = firstWhere(supported, [&](const AppLocale &l) { return l == *platform; })) {
        Console::line(QStringLiteral("🌍 精确匹配找到: ") + exact->toString());
        return *exact;
    }

    const QString &language = platform->languageCode();
    if (language == u"zh") {
        const QString &country = platform->countryCode();
        // The region alone is enough: zh_HK without a script counts as traditional. Hant is enough
        // too, so zh_Hant_CN is traditional despite its region.
        const bool traditional
            = country == u"TW" || country == u"HK" || country == u"MO" || platform->scriptCode() == u"Hant";
        if (traditional) {
            // When the list has no Hant entry, control leaves this block and the language match
            // below takes the first "zh" entry.
            if (const AppLocale *hant = firstWhere(supported,
                    [](const AppLocale &l) { return l.languageCode() == u"zh" && l.scriptCode() == u"Hant"; })) {
                Console::line(QStringLiteral("🌍 选择繁体中文: ") + hant->toString());
                return *hant;
            }
        } else if (const AppLocale *hans = firstWhere(supported,
                       [](const AppLocale &l) { return l.languageCode() == u"zh" && l.scriptCode().isEmpty(); })) {
            // zh_SG ends here with the first script-less Chinese entry; from the list zh, zh_CN,
            // zh_Hant that is plain zh.
            Console::line(QStringLiteral("🌍 选择简体中文: ") + hans->toString());
            return *hans;
        }
    }

    if (const AppLocale *sameLanguage
        = firstWhere(supported, [&](const AppLocale &l) { return l.languageCode() == language; })) {
        Console::line(QStringLiteral("🌍 语言代码匹配: ") + sameLanguage->toString());
        return *sameLanguage;
    }
    return english();
}
