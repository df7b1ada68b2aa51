/*
 * Qt's own log stream and the direct print calls meet here. The installed handler passes non-fatal
 * messages to globalPrint, which drops untagged text, while errorPrint and copyPasteDebug add
 * their tag themselves and write straight to the console.
 */
#include "config/debug_config.h"

#include "utils/console.h"

#include <QtGlobal>

#include <cstdio>

namespace {
const QString kCopyPasteTag = QStringLiteral("[COPY/PASTE]");
const QString kErrorTag = QStringLiteral("[ERROR]");

void filteredMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Qt aborts after a fatal message: it always reaches stderr, so the
    // process never ends without saying why.
    if (type == QtFatalMsg) {
        std::fputs(qPrintable(message + QLatin1Char('\n')), stderr);
        std::fflush(stderr);
        return;
    }
    if (message.isNull())
        return;
    DebugConfig::globalPrint(message);
}
} // namespace

void DebugConfig::errorPrint(const QString &message)
{
    Console::line(kErrorTag + QLatin1Char(' ') + message);
}

void DebugConfig::copyPasteDebug(const QString &message)
{
    Console::line(kCopyPasteTag + QLatin1Char(' ') + message);
}

void DebugConfig::debugPrint(const QString &message, const QString &module)
{
    // Any other module, the default "GENERAL" included, is dropped without output.
    if (module == QLatin1String("COPY_PASTE"))
        copyPasteDebug(message);
}

void DebugConfig::globalPrint(const QString &message)
{
    // The tag may stand anywhere in the text, but the match is case-sensitive.
    if (message.contains(kCopyPasteTag) || message.contains(kErrorTag))
        Console::line(message);
}

void DebugConfig::installMessageHandler()
{
    qInstallMessageHandler(filteredMessageHandler);
}
