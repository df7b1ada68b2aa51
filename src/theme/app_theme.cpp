/*
 * Answers the font, colour and line height of a named text style from one table, which is built on
 * first use and only read afterwards. The three accessors share one lookup, so an unknown name
 * gives the bodyLarge values from each of them and the parts still match. Names are compared
 * exactly, case included.
 */
#include "theme/app_theme.h"

#include <QHash>

namespace {
struct TextStyle
{
    QColor color;
    int pixelSize;
    int weight;
    qreal letterSpacing;
    qreal lineHeight; // 0: the font's own
};

const QHash<QString, TextStyle> &textStyles()
{
    static const QHash<QString, TextStyle> styles {
        { QStringLiteral("displayLarge"), { AppTheme::textPrimary(), 24, 500, -0.5, 0 } },
        { QStringLiteral("headlineLarge"), { AppTheme::textPrimary(), 18, 500, -0.3, 0 } },
        { QStringLiteral("headlineMedium"), { AppTheme::textPrimary(), 16, 500, -0.2, 0 } },
        { QStringLiteral("titleLarge"), { AppTheme::textPrimary(), 14, 500, -0.1, 0 } },
        { QStringLiteral("titleMedium"), { AppTheme::textPrimary(), 13, 400, 0, 0 } },
        { QStringLiteral("titleSmall"), { AppTheme::textSecondary(), 12, 400, 0, 0 } },
        { QStringLiteral("bodyLarge"), { AppTheme::textPrimary(), 14, 400, 0, 1.4 } },
        { QStringLiteral("bodyMedium"), { AppTheme::textSecondary(), 12, 400, 0, 1.3 } },
        { QStringLiteral("bodySmall"), { AppTheme::textTertiary(), 11, 400, 0, 1.2 } },
        { QStringLiteral("labelLarge"), { AppTheme::textPrimary(), 12, 400, 0.1, 0 } },
        { QStringLiteral("labelMedium"), { AppTheme::textPrimary(), 11, 400, 0.1, 0 } },
        { QStringLiteral("labelSmall"), { AppTheme::textPrimary(), 10, 400, 0.2, 0 } },
        { QStringLiteral("appBarTitle"), { AppTheme::textPrimary(), 16, 500, -0.1, 0 } },
        { QStringLiteral("button"), { Qt::white, 13, 400, 0, 0 } },
    };
    return styles;
}

const TextStyle &styleFor(const QString &name)
{
    const auto &styles = textStyles();
    const auto it = styles.constFind(name);
    // The fallback is dereferenced without a check, so the table must keep its bodyLarge entry;
    // without it an unknown name would dereference the end iterator.
    return it != styles.cend() ? *it : *styles.constFind(QStringLiteral("bodyLarge"));
}
} // namespace

QFont AppTheme::textFont(const QString &style)
{
    const TextStyle &text = styleFor(style);
    QFont font;
    font.setPixelSize(text.pixelSize);
    font.setWeight(QFont::Weight(text.weight));
    // The spacing is in pixels, not a percentage: displayLarge sets its letters half a pixel
    // closer.
    font.setLetterSpacing(QFont::AbsoluteSpacing, text.letterSpacing);
    return font;
}

QColor AppTheme::textColor(const QString &style)
{
    return styleFor(style).color;
}

qreal AppTheme::lineHeight(const QString &style)
{
    const qreal height = styleFor(style).lineHeight;
    // bodyMedium gives 1.3, while button, with 0 in the table, gives 1.0.
    return height > 0 ? height : 1.0;
}
