/*
 * Swaps the one installed Qt catalogue when the locale changes. load() removes the old translator,
 * derives a file name from the locale and installs the new one; m_translator is set exactly while
 * a catalogue is installed, and the destructor relies on that.
 */
#include "l10n/toolkit_translations.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLibraryInfo>
#include <QTranslator>

ToolkitTranslations::ToolkitTranslations(QString directory)
    : m_directory(std::move(directory))
{ }

ToolkitTranslations::~ToolkitTranslations()
{
    if (m_translator)
        QCoreApplication::removeTranslator(m_translator.get());
}

QString ToolkitTranslations::defaultDirectory()
{
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

QString ToolkitTranslations::catalogueName(const AppLocale &locale)
{
    const QString &language = locale.languageCode();
    if (language.isEmpty() || language == u"en")
        return {};
    if (language == u"zh")
        return locale.scriptCode() == u"Hant" ? QStringLiteral("qt_zh_TW") : QStringLiteral("qt_zh_CN");
    return QStringLiteral("qt_") + language;
}

bool ToolkitTranslations::load(const AppLocale &locale)
{
    // The old catalogue goes before the new name is known, so English or a failed load does not
    // leave the previous language's words in place.
    if (m_translator) {
        QCoreApplication::removeTranslator(m_translator.get());
        m_translator.reset();
    }
    const QString name = catalogueName(locale);
    if (name.isEmpty())
        return false;
    auto translator = std::make_unique<QTranslator>();
    // The catalogue names those of Qt's modules, which load from the same folder.
    if (!translator->load(name, m_directory)) {
        qWarning().noquote() << "Qt translations not found:" << name << "in" << m_directory;
        return false;
    }
    // The application keeps only a pointer to the translator and does not own it, so m_translator
    // must hold it until removeTranslator().
    QCoreApplication::installTranslator(translator.get());
    m_translator = std::move(translator);
    return true;
}
