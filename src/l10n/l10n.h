#pragma once

#include "l10n/app_locale.h"
#include "l10n/generated/app_localizations.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

// The text table of the current locale, one for the whole application. QML
// reads it as L10n.texts, so every binding that shows a text follows a change
// of locale; C++ reads L10n::instance().texts() each time it needs a text.
class L10n : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(AppLocalizations *texts READ texts NOTIFY textsChanged)

public:
    // Starts with the table of the locale, English when it has none. There is
    // no default constructor, so QML takes the one instance from create().
    explicit L10n(const AppLocale &locale, QObject *parent = nullptr);

    // Starts in English until the application root chooses the locale.
    static L10n &instance();
    static L10n *create(QQmlEngine *, QJSEngine *engine);

    // Never null. Do not keep it past textsChanged: the previous table is released then.
    AppLocalizations *texts() const { return m_texts; }
    const AppLocale &locale() const { return m_locale; }

    // Loads the table of a new locale and tells every reader. The current
    // locale again keeps its table; a locale without a table is refused with a
    // log line (false) and keeps it too.
    bool setLocale(const AppLocale &locale);

signals:
    void textsChanged();

private:
    AppLocale m_locale;
    AppLocalizations *m_texts = nullptr; // owned as a child
};
