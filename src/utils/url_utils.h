#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

// One link found in a text; indexes count UTF-16 code units, end is exclusive.
struct UrlMatch
{
    QString url; // normalised, with a scheme: the value to open
    int start = 0;
    int end = 0;
    QString originalText; // as written: the value to display

    QString toString() const;
    bool operator==(const UrlMatch &) const = default;
};

// The application that has its own way of opening a link.
struct AppLinkInfo
{
    QString name; // display name, also selects the deep-link rule
    QString baseScheme; // opens the application's start screen
};

// Finds web links in free text, and knows the well-known services whose own
// application can open a link and the deep link it takes there (UrlOpener
// opens them).
class UrlUtils
{
public:
    UrlUtils() = delete;

    static QList<UrlMatch> findUrls(const QString &text);

    static QString _normalizeUrl(const QString &text);
    static bool _isValidUrl(const QString &text);
    static std::optional<AppLinkInfo> _getAppLinkInfo(const QString &urlText);
    static QString _buildAppDeepLink(const QUrl &url, const AppLinkInfo &app);
};
