#include "platform/platform_locale.h"

#include <QLocale>
#include <QRegularExpression>

std::optional<AppLocale> PlatformLocale::current()
{
    // The first UI language is the platform's own setting (LANGUAGE or the
    // LC_*/LANG value) as a tag; the likely-subtag forms Qt derives follow it.
    const QLocale system = QLocale::system();
    const QStringList languages = system.uiLanguages();
    return parse(languages.isEmpty() ? system.name() : languages.first());
}

std::optional<AppLocale> PlatformLocale::parse(const QString &name)
{
    // Codeset and modifier are not part of the locale's identity.
    QString tag = name.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0).trimmed();
    if (tag.compare(QLatin1String("C"), Qt::CaseInsensitive) == 0
        || tag.compare(QLatin1String("POSIX"), Qt::CaseInsensitive) == 0)
        return std::nullopt;
    tag.replace(QLatin1Char('-'), QLatin1Char('_'));

    static const QRegularExpression form(
        QStringLiteral("^([A-Za-z]{2,3})(?:_([A-Za-z]{4}))?(?:_([A-Za-z]{2}|[0-9]{3}))?(?:_.*)?$"));
    const QRegularExpressionMatch match = form.match(tag);
    if (!match.hasMatch())
        return std::nullopt;
    QString script = match.captured(2).toLower();
    if (!script.isEmpty())
        script[0] = script[0].toUpper();
    return AppLocale(match.captured(1).toLower(), script, match.captured(3).toUpper());
}
