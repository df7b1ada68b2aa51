// Finding links in text and the table of services that open them in their
// own applications; opening a link is UrlOpener's (platform/url_opener).
#include "utils/url_utils.h"

#include <QRegularExpression>

#include <array>

namespace {
// Rows with the same name belong to one application. domainsOf() gathers them by that text and
// _buildAppDeepLink() picks its rule by the name in lower case, so renaming a row also changes
// which deep link is built.
struct KnownApp
{
    const char *domain; // a host, or in one row a host followed by a path prefix
    const char *name;
    // Ends in "://", because the deep-link rules append straight to it.
    const char *scheme;
};

// A row whose domain contains another application's domain stands before that
// application's rows, and the deep-link rules read the first and second rows
// of an application in this order.
constexpr std::array<KnownApp, 57> kKnownApps { {
    { "weixin.qq.com", "微信", "weixin://" },
    { "wx.qq.com", "微信", "weixin://" },
    { "taobao.com", "淘宝", "taobao://" },
    { "tb.cn", "淘宝", "taobao://" },
    { "jd.com", "京东", "openapp.jdmobile://" },
    { "douyin.com", "抖音", "snssdk1128://" },
    { "iesdouyin.com", "抖音", "snssdk1128://" },
    { "kuaishou.com", "快手", "kwai://" },
    { "weibo.com", "微博", "sinaweibo://" },
    { "qq.com", "QQ", "mqq://" },
    { "zhihu.com", "知乎", "zhihu://" },
    { "bilibili.com", "B站", "bilibili://" },
    { "youtube.com", "YouTube", "youtube://" },
    { "youtu.be", "YouTube", "youtube://" },
    { "instagram.com", "Instagram", "instagram://" },
    { "facebook.com", "Facebook", "fb://" },
    { "fb.com", "Facebook", "fb://" },
    { "twitter.com", "Twitter/X", "twitter://" },
    { "tiktok.com", "TikTok", "snssdk1233://" },
    { "linkedin.com", "LinkedIn", "linkedin://" },
    { "wa.me", "WhatsApp", "whatsapp://" },
    { "whatsapp.com", "WhatsApp", "whatsapp://" },
    { "t.me", "Telegram", "tg://" },
    { "telegram.org", "Telegram", "tg://" },
    { "discord.com", "Discord", "discord://" },
    { "discord.gg", "Discord", "discord://" },
    { "reddit.com", "Reddit", "reddit://" },
    { "snapchat.com", "Snapchat", "snapchat://" },
    { "pinterest.com", "Pinterest", "pinterest://" },
    { "spotify.com", "Spotify", "spotify://" },
    { "open.spotify.com", "Spotify", "spotify://" },
    { "music.apple.com", "Apple Music", "music://" },
    { "netflix.com", "Netflix", "nflx://" },
    { "amazon.com", "Amazon", "amazon://" },
    { "amazon.cn", "Amazon", "amazon://" },
    { "amazon.co.jp", "Amazon", "amazon://" },
    { "amazon.co.uk", "Amazon", "amazon://" },
    { "amazon.de", "Amazon", "amazon://" },
    { "amazon.fr", "Amazon", "amazon://" },
    { "ebay.com", "eBay", "ebay://" },
    { "paypal.com", "PayPal", "paypal://" },
    { "maps.google.com", "Google Maps", "comgooglemaps://" },
    { "goo.gl/maps", "Google Maps", "comgooglemaps://" },
    { "drive.google.com", "Google Drive", "googledrive://" },
    { "dropbox.com", "Dropbox", "dbapi-1://" },
    { "onedrive.live.com", "OneDrive", "ms-onedrive://" },
    { "1drv.ms", "OneDrive", "ms-onedrive://" },
    { "github.com", "GitHub", "github://" },
    { "stackoverflow.com", "Stack Overflow", "stackoverflow://" },
    { "medium.com", "Medium", "medium://" },
    { "twitch.tv", "Twitch", "twitch://" },
    { "vimeo.com", "Vimeo", "vimeo://" },
    { "zoom.us", "Zoom", "zoomus://" },
    { "skype.com", "Skype", "skype://" },
    { "slack.com", "Slack", "slack://" },
    { "teams.microsoft.com", "Microsoft Teams", "msteams://" },
    { "x.com", "Twitter/X", "twitter://" },
} };

// JavaScript's \s, which also covers the Unicode spaces.
const QString kNotSpace = QStringLiteral(
    "[^\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}]");

const QRegularExpression &linkPattern()
{
    // Letters are spelt in both cases rather than matched caselessly, so that
    // no non-ASCII character can fold into the ASCII classes.
    static const QRegularExpression pattern(
        QStringLiteral("(?:(?:[hH][tT][tT][pP][sS]?|[fF][tT][pP])://)?(?:[wW][wW][wW]\\.)?"
                       "[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?"
                       "(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*"
                       "(?::[0-9]{1,5})?(?:/")
        + kNotSpace + QStringLiteral("*)?"));
    return pattern;
}

bool hostMatches(const QString &host, const QString &domain)
{
    // The leading dot makes this a match on whole labels: "m.qq.com" belongs to "qq.com",
    // "notqq.com" does not. Both sides must already be in lower case.
    return host == domain || host.endsWith(QLatin1Char('.') + domain);
}

// Matched on the parsed address: the host is the domain or one of its
// subdomains, and a row with a path also needs the path to begin with it.
bool rowMatches(const QUrl &url, const KnownApp &row)
{
    const QString domain = QString::fromUtf8(row.domain);
    const qsizetype slash = domain.indexOf(QLatin1Char('/'));
    const QString host = url.host().toLower();
    if (slash < 0)
        return hostMatches(host, domain);
    // "goo.gl/maps" splits at index 6 into host "goo.gl" and path prefix "/maps"; the prefix keeps
    // its slash because url.path() begins with one.
    return hostMatches(host, domain.left(slash)) && url.path().toLower().startsWith(domain.mid(slash));
}

// Keeps the table's order, on which the deep-link rules rely: "YouTube" gives "youtube.com" first
// and "youtu.be" second.
QStringList domainsOf(const QString &name)
{
    QStringList domains;
    for (const KnownApp &row : kKnownApps) {
        if (QString::fromUtf8(row.name) == name)
            domains.append(QString::fromUtf8(row.domain));
    }
    return domains;
}

// The first capture of the pattern in the text, or an empty text.
QString firstCapture(const QString &text, const QString &pattern)
{
    const auto match = QRegularExpression(pattern).match(text);
    return match.hasMatch() ? match.captured(1) : QString();
}

QString encodeComponent(const QString &text)
{
    // Leaves the same characters unescaped as JavaScript's encodeURIComponent. Slashes, colons and
    // ampersands are escaped, so a whole address fits into one query parameter.
    return QString::fromLatin1(QUrl::toPercentEncoding(text, "!~*'()"));
}

// The host of an address with a scheme, exactly as the text spells it: after
// "://" and any user part, up to the port, path, query or fragment.
QString writtenHost(const QString &address)
{
    const qsizetype schemeEnd = address.indexOf(QLatin1String("://"));
    if (schemeEnd < 0)
        return {};
    QStringView authority = QStringView(address).mid(schemeEnd + 3);
    const qsizetype authorityEnd = authority.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
    if (authorityEnd >= 0)
        authority = authority.left(authorityEnd);
    // The user part has to go before the colon search, since "user:password@" holds a colon of its
    // own.
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        authority = authority.mid(at + 1);
    // An IPv6 host has colons inside its brackets, so it is cut at the "]" instead of at the first
    // colon. Without a closing bracket the length is -1 + 1 = 0 and the result is empty.
    if (authority.startsWith(QLatin1Char('[')))
        return authority.left(authority.indexOf(QLatin1Char(']')) + 1).toString();
    const qsizetype colon = authority.indexOf(QLatin1Char(':'));
    return (colon >= 0 ? authority.left(colon) : authority).toString();
}
} // namespace

QString UrlMatch::toString() const
{
    return QStringLiteral("UrlMatch(url: %1, start: %2, end: %3, originalText: %4)")
        .arg(url)
        .arg(start)
        .arg(end)
        .arg(originalText);
}

QList<UrlMatch> UrlUtils::findUrls(const QString &text)
{
    QList<UrlMatch> matches;
    auto it = linkPattern().globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        const QString original = match.captured(0);
        if (!_isValidUrl(original))
            continue;
        matches.append(
            UrlMatch { _normalizeUrl(original), int(match.capturedStart(0)), int(match.capturedEnd(0)), original });
    }
    return matches;
}

QString UrlUtils::_normalizeUrl(const QString &text)
{
    static const QRegularExpression schemePattern(
        QStringLiteral("^(?:https?://|ftp://)"), QRegularExpression::CaseInsensitiveOption);
    if (schemePattern.match(text).hasMatch())
        return text;
    // Without a scheme QUrl would take "qt.io" for a relative path and report no host, so both the
    // check and the opening of a link depend on this prefix.
    return QStringLiteral("https://") + text;
}

bool UrlUtils::_isValidUrl(const QString &text)
{
    // Strict mode refuses malformed addresses that the default, tolerant mode would repair, so
    // what passes here is well formed as written.
    const QUrl url(_normalizeUrl(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.authority().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("ftp"))
        return false;
    // The host as written: the parser reads a bare number as an IPv4 address
    // ("3" becomes 0.0.0.3), and a number alone is no link.
    const QString host = writtenHost(_normalizeUrl(text));
    // A dot is what tells a host from an ordinary word; "localhost" is the one name let through
    // without it.
    return host.size() >= 2 && (host.contains(QLatin1Char('.')) || host.contains(QLatin1String("localhost")));
}

// Expects an address with a scheme, as _normalizeUrl() gives it; a bare "qt.io" has no host for
// QUrl and yields nullopt.
std::optional<AppLinkInfo> UrlUtils::_getAppLinkInfo(const QString &urlText)
{
    const QUrl url(urlText);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    // The first matching row wins. "mp.weixin.qq.com" also ends in ".qq.com", but the
    // "weixin.qq.com" row is reached earlier and decides.
    for (const KnownApp &row : kKnownApps) {
        if (rowMatches(url, row))
            return AppLinkInfo { QString::fromUtf8(row.name), QString::fromUtf8(row.scheme) };
    }
    return std::nullopt;
}

// Picks the part of the address that the application needs by a rule for its name, and appends it
// to the scheme. An application without a rule, or an address its rule does not fit, gets the web
// address back unchanged, so the result is not always a deep link.
QString UrlUtils::_buildAppDeepLink(const QUrl &url, const AppLinkInfo &app)
{
    // Fully encoded, so the captured parts go into the deep link still percent-encoded and need no
    // further escaping.
    const QString text = url.toString(QUrl::FullyEncoded);
    const QString rule = app.name.toLower();
    const QStringList domains = domainsOf(app.name);
    const QString first = QRegularExpression::escape(domains.value(0));
    const QString second = QRegularExpression::escape(domains.value(1));
    QString value;

    if (rule == QLatin1String("youtube")) {
        value = firstCapture(text, QStringLiteral("(?:%1/watch\\?v=|%2/)([a-zA-Z0-9_-]+)").arg(first, second));
        if (!value.isEmpty())
            return app.baseScheme + QStringLiteral("watch?v=") + value;
    } else if (rule == QLatin1String("instagram")) {
        value = firstCapture(text, first + QStringLiteral("/([^/]+)"));
        if (!value.isEmpty())
            return app.baseScheme + QStringLiteral("user?username=") + value;
    } else if (rule == QLatin1String("twitter/x")) {
        value = firstCapture(text, first + QStringLiteral("/([^/]+)"));
        if (!value.isEmpty())
            return app.baseScheme + QStringLiteral("user?screen_name=") + value;
    } else if (rule == QLatin1String("spotify")) {
        const auto match = QRegularExpression(first + QStringLiteral("/([^/]+)/([a-zA-Z0-9]+)")).match(text);
        if (match.hasMatch()) {
            const QString schemeName = app.baseScheme.section(QLatin1Char(':'), 0, 0);
            return schemeName + QLatin1Char(':') + match.captured(1) + QLatin1Char(':') + match.captured(2);
        }
    } else if (rule == QLatin1String("whatsapp")) {
        value = firstCapture(text, first + QStringLiteral("/(\\d+)"));
        if (!value.isEmpty())
            return app.baseScheme + QStringLiteral("send?phone=") + value;
    } else if (rule == QLatin1String("telegram")) {
        value = firstCapture(text, first + QStringLiteral("/([^/]+)"));
        if (!value.isEmpty())
            return app.baseScheme + QStringLiteral("resolve?domain=") + value;
    } else if (rule == QLatin1String("google maps")) {
        // The whole address becomes the search text, so this rule cannot fail to match. Unescaped,
        // an "&" in it would end the parameter early.
        return app.baseScheme + QStringLiteral("?q=") + encodeComponent(text);
    } else if (rule == QLatin1String("github")) {
        return app.baseScheme + QStringLiteral("open?url=") + encodeComponent(text);
    }
    return text;
}
