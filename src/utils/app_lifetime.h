#pragma once

class QObject;

// The app-wide objects (the services behind each instance()) belong to the
// application object and end while it is still whole: from its post routines,
// in the order they were adopted, not as its children. Qt clears its
// application pointer before it deletes its children, and a network thread
// that one of them owns can be delivering an event just then, reading that
// pointer as it is cleared. Without an application object this does nothing.
namespace AppLifetime {
void adoptObject(QObject *object);
// Adopts `object` and answers it, so that an instance() makes its object in one expression.
template<typename T> T *adopt(T *object)
{
    adoptObject(object);
    return object;
}
// Gives an adopted object back: the application no longer deletes it.
void release(QObject *object);
} // namespace AppLifetime
