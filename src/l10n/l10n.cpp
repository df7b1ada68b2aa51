#include "l10n/l10n.h"

#include "config/debug_config.h"
#include "l10n/app_localizations_delegate.h"

#include <QJSEngine>

L10n::L10n(const AppLocale &locale, QObject *parent)
    : QObject(parent)
    , m_locale(QStringLiteral("en"))
{
    m_texts = lookupAppLocalizations(m_locale).release();
    m_texts->setParent(this);
    setLocale(locale);
}

L10n &L10n::instance()
{
    static L10n l10n(AppLocale(QStringLiteral("en")));
    return l10n;
}

L10n *L10n::create(QQmlEngine *, QJSEngine *engine)
{
    L10n *l10n = &instance();
    // Every engine shares the one instance; none of them may delete it.
    engine->setObjectOwnership(l10n, QJSEngine::CppOwnership);
    return l10n;
}

bool L10n::setLocale(const AppLocale &locale)
{
    if (locale == m_locale)
        return true;
    QString error;
    std::unique_ptr<AppLocalizations> texts = lookupAppLocalizations(locale, &error);
    if (!texts) {
        DebugConfig::errorPrint(QStringLiteral("[L10N] 无法加载语言表: ") + error);
        return false;
    }
    // QML may still be evaluating a binding on the old table; let it go at the next turn.
    m_texts->deleteLater();
    m_texts = texts.release();
    m_texts->setParent(this);
    m_locale = locale;
    emit textsChanged();
    return true;
}
