#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QQmlEngine>

// The application's single light theme: brand colour, neutral greys and the
// sizes every page uses. QML reads it as the singleton AppTheme.
class AppTheme : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(QColor brand READ brand CONSTANT)
    Q_PROPERTY(QColor brandDark READ brandDark CONSTANT)
    Q_PROPERTY(QColor alertRed READ alertRed CONSTANT)
    Q_PROPERTY(QColor noticeGrey READ noticeGrey CONSTANT)
    Q_PROPERTY(QColor errorRed READ errorRed CONSTANT)
    Q_PROPERTY(QColor successGreen READ successGreen CONSTANT)
    Q_PROPERTY(QColor warningOrange READ warningOrange CONSTANT)
    Q_PROPERTY(QColor infoBlue READ infoBlue CONSTANT)
    Q_PROPERTY(QColor textPrimary READ textPrimary CONSTANT)
    Q_PROPERTY(QColor textSecondary READ textSecondary CONSTANT)
    Q_PROPERTY(QColor textTertiary READ textTertiary CONSTANT)
    Q_PROPERTY(QColor border READ border CONSTANT)
    Q_PROPERTY(QColor inputFill READ inputFill CONSTANT)
    Q_PROPERTY(QColor surface READ surface CONSTANT)
    Q_PROPERTY(int toolbarHeight READ toolbarHeight CONSTANT)
    Q_PROPERTY(int cardRadius READ cardRadius CONSTANT)
    Q_PROPERTY(int buttonRadius READ buttonRadius CONSTANT)
    Q_PROPERTY(int themeAnimationMs READ themeAnimationMs CONSTANT)

public:
    using QObject::QObject;

    static QColor brand() { return QColor(0xEC, 0x44, 0x5A); }
    // The lower end of the brand gradient of the splash page.
    static QColor brandDark() { return QColor(0xD6, 0x36, 0x51); }
    static QColor errorRed() { return QColor(0xF4, 0x43, 0x36); }
    // The red of a failed registration's notice on the login page.
    static QColor alertRed() { return QColor(0xEF, 0x44, 0x44); }
    // A notice without a colour of its own.
    static QColor noticeGrey() { return QColor(0x32, 0x32, 0x32); }
    static QColor successGreen() { return QColor(0x10, 0xB9, 0x81); }
    static QColor warningOrange() { return QColor(0xFF, 0x98, 0x00); }
    static QColor infoBlue() { return QColor(0x21, 0x96, 0xF3); }
    static QColor textPrimary() { return QColor(0x11, 0x18, 0x27); }
    static QColor textSecondary() { return QColor(0x6B, 0x72, 0x80); }
    static QColor textTertiary() { return QColor(0x9C, 0xA3, 0xAF); }
    static QColor border() { return QColor(0xE5, 0xE7, 0xEB); }
    static QColor inputFill() { return QColor(0xFA, 0xFA, 0xFA); }
    static QColor surface() { return Qt::white; }
    static int toolbarHeight() { return 48; }
    static int cardRadius() { return 12; }
    static int buttonRadius() { return 8; }
    static int themeAnimationMs() { return 200; }

    // A window narrower than 400 logical pixels is small.
    Q_INVOKABLE static bool isSmallScreen(qreal windowWidth) { return windowWidth < 400; }
    Q_INVOKABLE static qreal getPadding(qreal windowWidth) { return isSmallScreen(windowWidth) ? 16.0 : 24.0; }

    // The theme's text styles by their Material names ("displayLarge" ...
    // "labelSmall"): pixel size, weight, letter spacing and colour.
    Q_INVOKABLE static QFont textFont(const QString &style);
    Q_INVOKABLE static QColor textColor(const QString &style);
    Q_INVOKABLE static qreal lineHeight(const QString &style);
};
