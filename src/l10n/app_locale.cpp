/*
 * Deprecated codes are replaced once, in the constructor's initialisers, so the getters, the
 * defaulted equality and toString() all work on the stored current spelling. The lookups are
 * case-sensitive and return an unlisted code unchanged, so "iw" becomes "he" but "IW" stays "IW".
 */
#include "l10n/app_locale.h"

#include <QHash>
#include <QStringList>

namespace {

// The deprecated ISO 639 and ISO 3166 codes that still reach us from older
// platforms, with the codes that replaced them.
QString currentLanguageCode(const QString &code)
{
    static const QHash<QString, QString> replaced
        = { { "in", "id" }, { "iw", "he" }, { "ji", "yi" }, { "jw", "jv" }, { "mo", "ro" } };
    return replaced.value(code, code);
}

QString currentCountryCode(const QString &code)
{
    static const QHash<QString, QString> replaced
        = { { "BU", "MM" }, { "DD", "DE" }, { "FX", "FR" }, { "TP", "TL" }, { "YD", "YE" }, { "ZR", "CD" } };
    return replaced.value(code, code);
}

} // namespace

AppLocale::AppLocale(const QString &languageCode, const QString &scriptCode, const QString &countryCode)
    : m_languageCode(currentLanguageCode(languageCode))
    , m_scriptCode(scriptCode)
    , m_countryCode(currentCountryCode(countryCode))
{ }

QString AppLocale::toString() const
{
    // The language takes the first place even when it is empty, so a country alone reads "_CN".
    QStringList codes { m_languageCode };
    if (!m_scriptCode.isEmpty())
        codes.append(m_scriptCode);
    if (!m_countryCode.isEmpty())
        codes.append(m_countryCode);
    return codes.join(QLatin1Char('_'));
}
