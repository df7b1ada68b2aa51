#pragma once

#include <QString>

// The logging filter. Only lines of the debug channel that carry "[COPY/PASTE]"
// or "[ERROR]" reach the console; errorPrint and copyPasteDebug always print.
class DebugConfig
{
public:
    DebugConfig() = delete;

    static void errorPrint(const QString &message);
    static void copyPasteDebug(const QString &message);
    static void debugPrint(const QString &message, const QString &module = QStringLiteral("GENERAL"));
    static void globalPrint(const QString &message);

    // Routes qDebug/qWarning/QML console.* through globalPrint for the life of
    // the process. Called once by main before anything else is built.
    static void installMessageHandler();
};
