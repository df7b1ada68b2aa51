#pragma once

#include "utils/console.h"

#include <QStringList>

// Collects the console's lines while it lives; the console prints again after.
class ConsoleCapture
{
public:
    ConsoleCapture()
    {
        Console::setSink([this](const QString &line) { lines.append(line); });
    }
    ~ConsoleCapture() { Console::setSink({}); }
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;

    QStringList lines;
};
