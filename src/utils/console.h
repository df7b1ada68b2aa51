#pragma once

#include <QString>

#include <functional>

// The plain console channel: every line written here reaches standard output,
// unfiltered. The filtered debug channel (qDebug and QML console.*) ends up here
// too, but only after DebugConfig has let a line through.
class Console
{
public:
    static void line(const QString &text);

    // Tests capture the console by installing a sink; an empty function restores stdout.
    using Sink = std::function<void(const QString &)>;
    static void setSink(Sink sink);
};
