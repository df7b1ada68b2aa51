#include "utils/app_lifetime.h"

#include <QCoreApplication>
#include <QList>
#include <QPointer>

#include <utility>

namespace {
QList<QPointer<QObject>> &adoptedObjects()
{
    static QList<QPointer<QObject>> objects;
    return objects;
}

void deleteAdoptedObjects()
{
    const QList<QPointer<QObject>> objects = std::exchange(adoptedObjects(), {});
    for (const QPointer<QObject> &object : objects)
        delete object.data();
}
} // namespace

void AppLifetime::adoptObject(QObject *object)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    object->setParent(app);
    // Qt empties its list of post routines as it calls them, so an object
    // adopted after they ran (or under a later application object) registers anew.
    if (adoptedObjects().isEmpty())
        qAddPostRoutine(deleteAdoptedObjects);
    adoptedObjects().append(object);
}

void AppLifetime::release(QObject *object)
{
    adoptedObjects().removeAll(object);
    object->setParent(nullptr);
}
