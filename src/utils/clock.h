#pragma once

#include <QDateTime>

#include <functional>

// The source of "now" for classes whose behaviour depends on time; tests pass
// a fixed or stepping clock.
using Clock = std::function<QDateTime()>;

inline Clock systemClock()
{
    return [] { return QDateTime::currentDateTime(); };
}
