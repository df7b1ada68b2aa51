#pragma once

#include "l10n/app_locale.h"

#include <QString>

#include <memory>

class QTranslator;

// The GUI toolkit's own words (the text menu's Copy and Select All, the
// buttons of its dialogs) in the language of the text tables, from the
// translations that ship with Qt. One catalogue at a time is installed in the
// application; it is removed again with this object.
class ToolkitTranslations
{
public:
    // The folder of Qt's catalogues; by default the one Qt was installed with.
    explicit ToolkitTranslations(QString directory = defaultDirectory());
    ~ToolkitTranslations();
    ToolkitTranslations(const ToolkitTranslations &) = delete;
    ToolkitTranslations &operator=(const ToolkitTranslations &) = delete;

    static QString defaultDirectory();

    // Installs the catalogue of the locale in place of the previous one.
    // English needs none; a locale whose catalogue is missing keeps the
    // toolkit's English words. Returns whether a catalogue is installed.
    bool load(const AppLocale &locale);

    // The catalogue's name for the locale: "qt_de", "qt_zh_CN" for simplified
    // and "qt_zh_TW" for traditional Chinese; empty for English.
    static QString catalogueName(const AppLocale &locale);

private:
    QString m_directory;
    std::unique_ptr<QTranslator> m_translator;
};
