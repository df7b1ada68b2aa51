#pragma once

#include <QString>

// A locale as the text tables are chosen by: a language code with an optional
// script code and an optional country code; an empty code is an absent one.
// Deprecated codes read as their current ones ("iw" is "he", "DD" is "DE"), so
// every comparison sees one spelling.
class AppLocale
{
public:
    explicit AppLocale(const QString &languageCode, const QString &scriptCode = {}, const QString &countryCode = {});

    const QString &languageCode() const { return m_languageCode; }
    const QString &scriptCode() const { return m_scriptCode; }
    const QString &countryCode() const { return m_countryCode; }

    // The codes that are present, joined by "_": "zh", "pt_BR", "zh_Hant_CN".
    QString toString() const;

    friend bool operator==(const AppLocale &, const AppLocale &) = default;

private:
    QString m_languageCode;
    QString m_scriptCode;
    QString m_countryCode;
};
